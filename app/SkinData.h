// The skin engine: restyles every window of the program from a skin file chosen by its path.
//
// A skin file is a Qt style sheet, UTF-8 text (a byte-order mark is allowed), at most 1 MiB:
//
//     /* comments anywhere */
//     QPushButton, QToolButton { background: #e0e0e0; border: 1px solid #808080; }
//     QMenu::item:selected { background-color: #3a6ea5; color: white; }
//
// only rules (selectors, then declarations "property: value;" in braces); no @-rules and no
// declarations outside a rule. Selectors are Qt's: type, "*", ".Class", "#name", attributes
// [name], [name="value"], [name~="value"], [name|="value"], states ":hover" and ":!hover",
// sub-controls "::item", descendant (space) and child (">") combinators. Images, url(PATH), are
// taken from the skin file's folder, and must be there. The engine checks the whole file, and
// then that Qt accepts the sheet, before it changes anything: a file that fails is refused as a
// whole and never half-applied.
//
// A skin only styles. It reads images from its own folder and nothing else: a declaration whose
// url() is absolute, climbs out with "..", names a resource or a scheme, or leads through a link
// out of the folder is dropped. It never changes a control's state or value: every declaration
// that would set a property ("qproperty-...", in any case) is dropped too, so a skin cannot
// disable a button, move a slider or untick an option that the program would then store.
//
// Every rule reaches only skinned widgets: the engine marks each widget with the property "skin"
// ("window" on top-level windows other than pop-ups and tool tips, "control" on everything else)
// and adds the condition [skin] to the widget each selector styles (the last one of a chain).
// A skin styles the windows' backgrounds with [skin="window"] and the rest by the usual
// selectors.
//
// Controls whose property "tag" is 99 (PlainTag) carry no mark, so no rule of a skin reaches
// them: they keep the plain style with their own palette and font. A control's own parts follow
// it: the widgets Qt builds inside it (object names beginning with "qt_") and the pop-ups it opens
// with everything in them (a drop-down list). A plain control fills no background of its own, so
// it shows the skinned window behind it unless it fills one itself (autoFillBackground).
//
// Text colours that the program sets on a control (the red text of the current slot's Play
// button, black on the others) must outlive every skin. A palette colour loses against a skin's
// "color" for that control, so the program sets such colours with SetTextColor, which gives the
// control a style sheet of its own; Qt always prefers a widget's own sheet to the application's.
// Skins therefore draw every push button's face light enough that black and red text read on it
// in every state.
//
// Fonts: under a style sheet Qt resolves every control's font and palette against the
// application's, not against its window's (and it drops what a window passed on at the first
// change of sheet). So the program sets its font for the whole application
// (QApplication::setFont) and special fonts on the single controls that need them; both survive
// every skin. Skins change no font's family or size, as the program's geometry is fixed.
//
// The engine is active from its creation: until a file is set it shows the program's built-in
// look (the studio skin, compiled into the program). It styles the application as a whole
// (every window, dialog and menu of the program, and those made later), not one window. The
// window frames and their system menus belong to the window manager and keep its look.
//
// Threading: main thread only; a QApplication must exist for the engine's lifetime.
#pragma once

#include <QObject>
#include <QString>

#include <stdexcept>
#include <string>

class QColor;
class QWidget;

// A skin file that cannot be used: missing, unreadable, empty or not a style sheet Qt accepts.
class ESkinError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class TSkinData : public QObject {
public:
    static constexpr int PlainTag = 99;
    static constexpr const char* TagProperty = "tag";
    static constexpr const char* MarkProperty = "skin";
    static constexpr qint64 MaxFileSize = 1 << 20;

    // Active, with the built-in look applied to the application at once.
    explicit TSkinData(QObject* parent = nullptr);
    // Takes the engine's sheet off the application (if it is still the one applied).
    ~TSkinData() override;
    TSkinData(const TSkinData&) = delete;
    TSkinData& operator=(const TSkinData&) = delete;

    // Inactive, the application shows the plain style; active again, the current skin returns.
    bool Active() const { return active_; }
    void SetActive(bool value);

    // Loads the skin file at the path and, when active, restyles every window in it. Throws
    // ESkinError when the file cannot be used; the current skin and SkinFile then stay as they
    // were. Setting the current path again reloads the file.
    const std::string& SkinFile() const { return skinFile_; }
    void SetSkinFile(const std::string& path);

    // The sheet the engine gives the application while active: the current skin with every rule
    // limited to skinned widgets.
    const QString& Sheet() const { return sheet_; }

    // Gives the control the text colour in every skin and state (the control's own style sheet
    // becomes exactly this colour, and a line through the text when struck out; unchanged looks
    // cost nothing).
    static void SetTextColor(QWidget* control, const QColor& color, bool struckOut = false);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void Apply();
    void MarkAll();
    // Marks the widget as the rules should see it; true when the mark changed.
    bool Mark(QWidget* widget) const;
    void Remark(QWidget* widget);

    bool active_ = true;
    std::string skinFile_;
    QString sheet_;
    QString applied_; // the sheet this engine last gave the application
};
