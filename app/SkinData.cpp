#include "app/SkinData.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QEvent>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStyle>
#include <QWidget>

#include <optional>
#include <vector>

namespace {

// The program's own look until a skin file is chosen: the studio skin, compiled in.
const QString BuiltInSkin = QStringLiteral(":/tessaro/skins/default.skn");
const QString MarkName = QString::fromLatin1(TSkinData::MarkProperty);

// A fault in a skin file, at an offset into its text.
struct SheetFault {
    qsizetype offset;
    QString what;
};

bool IsIdentStart(QChar c) {
    return c.isLetter() || c == u'_' || c == u'-';
}
bool IsIdentChar(QChar c) {
    return c.isLetterOrNumber() || c == u'_' || c == u'-';
}
bool IsSpace(QChar c) {
    return c == u' ' || c == u'\t' || c == u'\n' || c == u'\r' || c == u'\f';
}

// Whether the text holds the prefix of the declarations that set a widget's properties, in any
// case, with the backslashes Qt drops from names taken out.
bool HoldsPropertyName(QStringView text) {
    QString plain = text.toString();
    plain.remove(u'\\');
    return plain.contains(QStringLiteral("qproperty"), Qt::CaseInsensitive);
}

// Checks a style sheet's rules and rewrites their selectors so that each reaches only widgets
// that carry the engine's mark. Works on the text with its comments blanked out.
class SheetReader {
public:
    // Relative image paths in the sheet are taken from the folder given.
    SheetReader(QString text, QString folder)
        : text_(std::move(text)), folder_(std::move(folder)) {}

    // A rule as it will be applied, and where it begins in the file.
    struct Rule {
        qsizetype offset;
        QString text;
    };

    std::vector<Rule> Read() {
        BlankComments();
        std::vector<Rule> rules;
        qsizetype pos = 0;
        for (;;) {
            pos = SkipSpace(pos);
            if (pos >= text_.size())
                break;
            const QChar c = text_[pos];
            if (c == u'@')
                throw SheetFault{pos, QStringLiteral("@-rules are not allowed in a skin")};
            if (c == u'{' || c == u'}' || c == u';')
                throw SheetFault{pos, QStringLiteral("'%1' where a selector should be").arg(c)};
            const qsizetype open = SelectorEnd(pos);
            const qsizetype close = BlockEnd(open + 1);
            rules.push_back({pos, Selectors(pos, open) + QStringLiteral(" {") +
                                      Declarations(open + 1, close) + QStringLiteral("}\n")});
            pos = close + 1;
        }
        if (rules.empty())
            throw SheetFault{0, QStringLiteral("no style rules")};
        return rules;
    }

    int LineAt(qsizetype offset) const {
        return 1 + static_cast<int>(text_.left(offset).count(u'\n'));
    }

private:
    // Replaces every comment by spaces (keeping its line breaks) and checks that strings close
    // on their line.
    void BlankComments() {
        qsizetype pos = 0;
        while (pos < text_.size()) {
            const QChar c = text_[pos];
            if (c == u'"' || c == u'\'') {
                pos = StringEnd(pos) + 1;
            } else if (c == u'/' && pos + 1 < text_.size() && text_[pos + 1] == u'*') {
                const qsizetype end = text_.indexOf(QStringLiteral("*/"), pos + 2);
                if (end < 0)
                    throw SheetFault{pos, QStringLiteral("a comment that does not end")};
                for (qsizetype i = pos; i < end + 2; ++i) {
                    if (text_[i] != u'\n')
                        text_[i] = u' ';
                }
                pos = end + 2;
            } else {
                ++pos;
            }
        }
    }

    // The offset of the quote that closes the string opening at pos.
    qsizetype StringEnd(qsizetype pos) const {
        const QChar quote = text_[pos];
        for (qsizetype i = pos + 1; i < text_.size(); ++i) {
            if (text_[i] == u'\\') {
                ++i;
            } else if (text_[i] == quote) {
                return i;
            } else if (text_[i] == u'\n') {
                break;
            }
        }
        throw SheetFault{pos, QStringLiteral("a string that does not end on its line")};
    }

    qsizetype SkipSpace(qsizetype pos) const {
        while (pos < text_.size() && IsSpace(text_[pos]))
            ++pos;
        return pos;
    }

    // The offset of the '{' that ends the selectors starting at pos.
    qsizetype SelectorEnd(qsizetype pos) const {
        for (; pos < text_.size(); ++pos) {
            const QChar c = text_[pos];
            if (c == u'"' || c == u'\'')
                pos = StringEnd(pos);
            else if (c == u'{')
                return pos;
            else if (c == u'}' || c == u';')
                throw SheetFault{pos, QStringLiteral("'%1' before the rule's '{'").arg(c)};
        }
        throw SheetFault{pos, QStringLiteral("selectors without a rule")};
    }

    // The offset of the '}' that closes the rule's block starting at pos.
    qsizetype BlockEnd(qsizetype pos) const {
        for (; pos < text_.size(); ++pos) {
            const QChar c = text_[pos];
            if (c == u'"' || c == u'\'')
                pos = StringEnd(pos);
            else if (c == u'}')
                return pos;
            else if (c == u'{')
                throw SheetFault{pos, QStringLiteral("'{' inside a rule (a '}' is missing)")};
        }
        throw SheetFault{pos, QStringLiteral("a rule without its closing '}'")};
    }

    // The selector list between begin and end, each selector limited to marked widgets.
    QString Selectors(qsizetype begin, qsizetype end) const {
        QString out;
        qsizetype start = begin;
        int brackets = 0;
        for (qsizetype pos = begin; pos <= end; ++pos) {
            const QChar c = pos < end ? text_[pos] : QChar(u',');
            if (c == u'"' || c == u'\'') {
                pos = StringEnd(pos);
            } else if (c == u'[') {
                ++brackets;
            } else if (c == u']') {
                --brackets;
            } else if (c == u',' && (brackets == 0 || pos == end)) {
                if (!out.isEmpty())
                    out += u", ";
                out += Selector(start, pos);
                start = pos + 1;
            }
        }
        return out;
    }

    // One selector: compound selectors joined by descendant (space) or child (">") combinators.
    // The condition [skin] goes into the last compound, before its states and sub-controls.
    QString Selector(qsizetype begin, qsizetype end) const {
        qsizetype pos = SkipSpace(begin);
        const qsizetype first = pos;
        qsizetype insertAt = -1;
        for (;;) {
            insertAt = Compound(pos, end);
            pos = SkipSpaceTo(pos, end);
            if (pos == end)
                break;
            if (text_[pos] == u'>') {
                pos = SkipSpaceTo(pos + 1, end);
            } else if (!IsSpace(text_[pos - 1])) {
                throw SheetFault{pos, QStringLiteral("'%1' in a selector").arg(text_[pos])};
            }
        }
        qsizetype last = end;
        while (last > first && IsSpace(text_[last - 1]))
            --last;
        return text_.mid(first, insertAt - first) + QStringLiteral("[%1]").arg(MarkName) +
               text_.mid(insertAt, last - insertAt);
    }

    qsizetype SkipSpaceTo(qsizetype pos, qsizetype end) const {
        while (pos < end && IsSpace(text_[pos]))
            ++pos;
        return pos;
    }

    // Reads a compound selector at pos (type or "*", then ids, classes, attributes, states and
    // sub-controls) and returns where its states begin (or its end).
    qsizetype Compound(qsizetype& pos, qsizetype end) const {
        const qsizetype start = pos;
        qsizetype states = -1;
        if (pos < end && text_[pos] == u'*')
            ++pos;
        else if (pos < end && IsIdentStart(text_[pos]))
            pos = Ident(pos, end);
        while (pos < end) {
            const QChar c = text_[pos];
            if (c == u'#' || c == u'.') {
                pos = Ident(pos + 1, end);
            } else if (c == u'[') {
                pos = Attribute(pos + 1, end);
            } else if (c == u':') {
                if (states < 0)
                    states = pos;
                ++pos;
                if (pos < end && (text_[pos] == u':' || text_[pos] == u'!'))
                    ++pos;
                pos = Ident(pos, end);
            } else {
                break;
            }
        }
        if (pos == start)
            throw SheetFault{pos, pos < end ? QStringLiteral("'%1' in a selector").arg(text_[pos])
                                            : QStringLiteral("an empty selector")};
        return states < 0 ? pos : states;
    }

    qsizetype Ident(qsizetype pos, qsizetype end) const {
        if (pos >= end || !IsIdentStart(text_[pos]))
            throw SheetFault{pos, QStringLiteral("a name missing in a selector")};
        while (pos < end && IsIdentChar(text_[pos]))
            ++pos;
        return pos;
    }

    // [name], [name=value], [name~=value] or [name|=value], from after its '['.
    qsizetype Attribute(qsizetype pos, qsizetype end) const {
        pos = Ident(SkipSpaceTo(pos, end), end);
        pos = SkipSpaceTo(pos, end);
        if (pos < end && (text_[pos] == u'~' || text_[pos] == u'|'))
            ++pos;
        if (pos < end && text_[pos] == u'=') {
            pos = SkipSpaceTo(pos + 1, end);
            if (pos < end && (text_[pos] == u'"' || text_[pos] == u'\''))
                pos = StringEnd(pos) + 1;
            else
                pos = Ident(pos, end);
            pos = SkipSpaceTo(pos, end);
        }
        if (pos >= end || text_[pos] != u']')
            throw SheetFault{pos, QStringLiteral("an attribute selector without its ']'")};
        return pos + 1;
    }

    // The declarations between begin and end, checked: "name: value" separated by ';'. Only
    // those that style are kept (see Styles), with their images resolved.
    QString Declarations(qsizetype begin, qsizetype end) const {
        QString out;
        qsizetype start = begin;
        int parens = 0;
        for (qsizetype pos = begin; pos <= end; ++pos) {
            const QChar c = pos < end ? text_[pos] : QChar(u';');
            if (c == u'"' || c == u'\'') {
                pos = StringEnd(pos);
            } else if (c == u'(') {
                ++parens;
            } else if (c == u')') {
                if (--parens < 0)
                    throw SheetFault{pos, QStringLiteral("a ')' without its '('")};
            } else if (c == u';' && (parens == 0 || pos == end)) {
                if (parens != 0)
                    throw SheetFault{pos, QStringLiteral("a '(' without its ')'")};
                Declaration(start, pos);
                if (Styles(start, pos)) {
                    std::optional<QString> resolved = ResolveImages(start, pos);
                    if (resolved)
                        out += *resolved + (pos < end ? QStringLiteral(";") : QString());
                }
                start = pos + 1;
            }
        }
        return out;
    }

    // Whether the declaration only styles. A skin never changes what a control holds or does:
    // "qproperty-" declarations would set the controls' properties (enable them, move a slider,
    // tick a box, and the program would store that). Qt drops backslashes from names, and a value
    // it reads differently than this reader might hide such a name, so every declaration that
    // holds the word anywhere goes.
    bool Styles(qsizetype begin, qsizetype end) const {
        return !HoldsPropertyName(QStringView(text_).mid(begin, end - begin));
    }

    // The declarations with every url(PATH) resolved against the skin's folder and checked to
    // name a file there, so that a skin never shows with an image missing. A skin reads images
    // from its own folder only: nullopt, the declaration dropped, when PATH is absolute, climbs
    // out with "..", names a resource or a scheme (":"), or resolves through a link to a file
    // outside the folder.
    std::optional<QString> ResolveImages(qsizetype begin, qsizetype end) const {
        QString out;
        qsizetype copied = begin;
        for (qsizetype pos = begin; pos < end; ++pos) {
            const QChar c = text_[pos];
            if (c == u'"' || c == u'\'') {
                pos = StringEnd(pos);
                continue;
            }
            if (!(c == u'u' || c == u'U') || (pos > begin && IsIdentChar(text_[pos - 1])) ||
                QStringView(text_).mid(pos, 4).compare(u"url(", Qt::CaseInsensitive) != 0)
                continue;
            const qsizetype arg = SkipSpaceTo(pos + 4, end);
            QString path;
            qsizetype close;
            if (arg < end && (text_[arg] == u'"' || text_[arg] == u'\'')) {
                const qsizetype quote = StringEnd(arg);
                path = text_.mid(arg + 1, quote - arg - 1);
                close = SkipSpaceTo(quote + 1, end);
            } else {
                close = text_.indexOf(u')', arg);
                path = text_.mid(arg, close - arg).trimmed();
            }
            if (close < 0 || close >= end || text_[close] != u')')
                throw SheetFault{pos, QStringLiteral("a url( without its ')'")};
            if (path.isEmpty() || path.contains(u'"') || path.contains(u'\\'))
                throw SheetFault{pos, QStringLiteral("an image path that cannot be used")};
            if (path.startsWith(u'/') || path.contains(u':') ||
                path.split(u'/').contains(QStringLiteral("..")))
                return std::nullopt;
            const QString file = QDir::cleanPath(QDir(folder_).filePath(path));
            if (!QFileInfo(file).isFile())
                throw SheetFault{pos, QStringLiteral("the image %1 is not there").arg(path)};
            if (!InFolder(file))
                return std::nullopt;
            out += text_.mid(copied, pos - copied) + QStringLiteral("url(\"%1\")").arg(file);
            copied = close + 1;
            pos = close;
        }
        return out + text_.mid(copied, end - copied);
    }

    // Whether the file, with every link resolved, lies in the skin's folder (or below it). The
    // built-in skin's folder holds compiled-in resources, which have no links.
    bool InFolder(const QString& file) const {
        if (folder_.startsWith(u':'))
            return true;
        const QString folder = QFileInfo(folder_).canonicalFilePath();
        const QString real = QFileInfo(file).canonicalFilePath();
        return !folder.isEmpty() && real.startsWith(folder + u'/');
    }

    void Declaration(qsizetype begin, qsizetype end) const {
        qsizetype pos = SkipSpaceTo(begin, end);
        if (pos == end)
            return; // an empty declaration, as after the last ';'
        const qsizetype nameEnd = Ident(pos, end);
        pos = SkipSpaceTo(nameEnd, end);
        if (pos == end || text_[pos] != u':')
            throw SheetFault{pos, QStringLiteral("a declaration without ':' after its name")};
        if (SkipSpaceTo(pos + 1, end) == end)
            throw SheetFault{pos, QStringLiteral("a declaration without a value")};
    }

    QString text_;
    QString folder_;
};

// Whether Qt takes the sheet as a whole: a rule added at its end reaches a probe widget only when
// Qt parsed everything before it.
bool QtAccepts(const QString& sheet) {
    QWidget probe;
    probe.setObjectName(QStringLiteral("tessaro_skin_probe"));
    probe.setStyleSheet(
        sheet + QStringLiteral("\n#tessaro_skin_probe { qproperty-toolTip: \"accepted\"; }"));
    probe.ensurePolished();
    return probe.toolTip() == QStringLiteral("accepted");
}

// Reads and checks a skin file; returns the sheet to apply, limited to marked widgets.
QString LoadSheet(const std::string& path) {
    const QString name = QString::fromStdString(path);
    const auto fail = [&path](const std::string& what) {
        return ESkinError("Skin file " + path + ": " + what);
    };
    const QFileInfo info(name);
    if (!info.exists())
        throw fail("not found");
    if (!info.isFile())
        throw fail("not a file");
    QFile file(name);
    if (!file.open(QIODevice::ReadOnly))
        throw fail("cannot be read: " + file.errorString().toStdString());
    const QByteArray bytes = file.read(TSkinData::MaxFileSize + 1);
    if (file.error() != QFileDevice::NoError)
        throw fail("cannot be read: " + file.errorString().toStdString());
    if (bytes.size() > TSkinData::MaxFileSize)
        throw fail("larger than a skin can be");

    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(bytes);
    if (decoder.hasError() || text.contains(QChar(u'\0')))
        throw fail("not UTF-8 text");
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    if (text.trimmed().isEmpty())
        throw fail("empty");

    SheetReader reader(text, info.absolutePath());
    QString sheet;
    try {
        const std::vector<SheetReader::Rule> rules = reader.Read();
        for (const SheetReader::Rule& rule : rules) {
            // Declarations that set properties are gone by now; a selector naming the word
            // is refused rather than trusted.
            if (HoldsPropertyName(rule.text))
                throw SheetFault{rule.offset, QStringLiteral("a rule that sets properties")};
            sheet += rule.text;
        }
        if (!QtAccepts(sheet)) {
            // Qt refuses a sheet as a whole; the first rule it refuses alone tells where.
            for (const SheetReader::Rule& rule : rules) {
                if (!QtAccepts(rule.text))
                    throw SheetFault{rule.offset, QStringLiteral("a rule Qt does not accept")};
            }
            sheet.clear();
        }
    } catch (const SheetFault& fault) {
        throw fail("line " + std::to_string(reader.LineAt(fault.offset)) + ": " +
                   fault.what.toStdString());
    }
    if (sheet.isEmpty())
        throw fail("not a style sheet Qt accepts");
    return sheet;
}

// Top-level windows other than pop-ups and tool tips: they carry the window background.
bool IsWindow(const QWidget* widget) {
    if (!widget->isWindow())
        return false;
    const Qt::WindowType type = widget->windowType();
    return type != Qt::Popup && type != Qt::ToolTip;
}

// A part of its parent control: a widget Qt builds inside it, a pop-up it opens, and what such a
// pop-up holds.
bool IsPartOfParent(const QWidget* widget) {
    if (widget->objectName().startsWith(QStringLiteral("qt_")))
        return true;
    const QWidget* window = widget->window();
    return window->windowType() == Qt::Popup || window->windowType() == Qt::ToolTip;
}

// A control tagged plain, or a part of one.
bool IsPlain(const QWidget* widget) {
    for (; widget; widget = widget->parentWidget()) {
        if (widget->property(TSkinData::TagProperty).toInt() == TSkinData::PlainTag)
            return true;
        if (!IsPartOfParent(widget))
            return false;
    }
    return false;
}

} // namespace

TSkinData::TSkinData(QObject* parent) : QObject(parent) {
    qApp->installEventFilter(this);
    MarkAll();
    sheet_ = LoadSheet(BuiltInSkin.toStdString());
    Apply();
}

TSkinData::~TSkinData() {
    if (!qApp)
        return;
    qApp->removeEventFilter(this);
    if (!applied_.isEmpty() && qApp->styleSheet() == applied_)
        qApp->setStyleSheet(QString());
}

void TSkinData::SetActive(bool value) {
    if (active_ == value)
        return;
    active_ = value;
    Apply();
}

void TSkinData::SetSkinFile(const std::string& path) {
    sheet_ = LoadSheet(path); // nothing changes when it throws
    skinFile_ = path;
    Apply();
}

void TSkinData::SetTextColor(QWidget* control, const QColor& color, bool struckOut) {
    QString sheet = QStringLiteral("color: %1;").arg(color.name());
    if (struckOut)
        sheet += QStringLiteral(" text-decoration: line-through;");
    if (control->styleSheet() != sheet)
        control->setStyleSheet(sheet);
}

void TSkinData::Apply() {
    const QString target = active_ ? sheet_ : QString();
    if (qApp->styleSheet() != target)
        qApp->setStyleSheet(target);
    applied_ = target;
}

void TSkinData::MarkAll() {
    for (QWidget* widget : QApplication::allWidgets())
        Mark(widget);
}

bool TSkinData::Mark(QWidget* widget) const {
    QVariant mark;
    if (!IsPlain(widget))
        mark = QString::fromLatin1(IsWindow(widget) ? "window" : "control");
    if (widget->property(MarkProperty) == mark)
        return false;
    widget->setProperty(MarkProperty, mark);
    return true;
}

// A tag or a parent changed: the widget and what it holds may have changed sides.
void TSkinData::Remark(QWidget* widget) {
    std::vector<QWidget*> widgets{widget};
    for (QWidget* child : widget->findChildren<QWidget*>())
        widgets.push_back(child);
    for (QWidget* each : widgets) {
        if (Mark(each) && each->testAttribute(Qt::WA_WState_Polished)) {
            each->style()->unpolish(each);
            each->style()->polish(each);
            each->update();
        }
    }
}

bool TSkinData::eventFilter(QObject* watched, QEvent* event) {
    switch (event->type()) {
    case QEvent::Polish:
        // Before the style polishes the widget, so its first rules already see the mark.
        if (watched->isWidgetType())
            Mark(static_cast<QWidget*>(watched));
        break;
    case QEvent::ParentChange:
        if (watched->isWidgetType())
            Remark(static_cast<QWidget*>(watched));
        break;
    case QEvent::DynamicPropertyChange:
        if (watched->isWidgetType() &&
            static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == TagProperty)
            Remark(static_cast<QWidget*>(watched));
        break;
    default:
        break;
    }
    return false;
}
