#include "app/Controls.h"

#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <QStylePainter>

#include <algorithm>

// ---- progress bar ---------------------------------------------------------------------------

TProgressBar::TProgressBar(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    Show();
}

void TProgressBar::SetMax(int value) {
    max_ = std::max(value, 0);
    position_ = std::clamp(position_, 0, max_);
    Show();
}

void TProgressBar::SetPosition(int value) {
    const int position = std::clamp(value, 0, max_);
    if (position == position_)
        return;
    position_ = position;
    Show();
}

void TProgressBar::Show() {
    // Qt draws a busy indicator for an empty range; an empty bar is 0 of 1.
    setRange(0, std::max(max_, 1));
    setValue(position_);
}

// ---- eliding button -------------------------------------------------------------------------

QString TElidingButton::ShownText() const {
    QStyleOptionButton option;
    initStyleOption(&option);
    // The contents leave out the border and the padding of the style (or of the skin), which
    // are the air beside the caption; a caption as wide as the rest fits.
    const QRect label = style()->subElementRect(QStyle::SE_PushButtonContents, &option, this);
    return fontMetrics().elidedText(text(), Qt::ElideMiddle, label.width());
}

void TElidingButton::paintEvent(QPaintEvent*) {
    QStylePainter painter(this);
    QStyleOptionButton option;
    initStyleOption(&option);
    option.text = ShownText();
    painter.drawControl(QStyle::CE_PushButton, option);
}

// ---- radio group ----------------------------------------------------------------------------

TRadioGroup::TRadioGroup(const QString& caption, const QStringList& items, int columns,
                         QWidget* parent)
    : QGroupBox(caption, parent) {
    columns = std::max(columns, 1);
    const int count = static_cast<int>(items.size());
    const int rows = (count + columns - 1) / columns;
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(8, 2, 8, 4);
    grid->setHorizontalSpacing(12);
    grid->setVerticalSpacing(0);
    for (int index = 0; index < count; ++index) {
        auto* button = new QRadioButton(items[index], this);
        group_.addButton(button, index);
        buttons_.push_back(button);
        // Top to bottom, then the next column.
        grid->addWidget(button, index % rows, index / rows);
    }
    group_.setExclusive(true);
    QObject::connect(&group_, &QButtonGroup::idClicked, this, [this](int id) { Picked(id); });
}

void TRadioGroup::SetItemIndex(int value) {
    value = std::clamp(value, -1, Count() - 1);
    if (value == itemIndex_)
        return;
    if (value < 0) {
        // An exclusive group never unchecks its last button by itself.
        group_.setExclusive(false);
        if (QAbstractButton* checked = group_.checkedButton())
            checked->setChecked(false);
        group_.setExclusive(true);
    } else {
        buttons_[static_cast<std::size_t>(value)]->setChecked(true);
    }
    Picked(value);
}

void TRadioGroup::Picked(int index) {
    if (index == itemIndex_)
        return;
    itemIndex_ = index;
    if (OnClick)
        OnClick();
}

// ---- open dialog ----------------------------------------------------------------------------

QStringList QtNameFilters(const std::string& filter) {
    const QStringList parts = QString::fromStdString(filter).split(u'|');
    QStringList filters;
    for (qsizetype at = 0; at + 1 < parts.size(); at += 2) {
        const QStringList patterns = parts[at + 1].split(u';', Qt::SkipEmptyParts);
        filters.append(parts[at] + " (" + patterns.join(u' ') + ")");
    }
    return filters;
}

std::string ExtractFileName(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ExtractFileDir(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    return slash == 0 ? "/" : path.substr(0, slash);
}

bool TOpenDialog::Execute() {
    QFileDialog dialog(parent_, QString::fromStdString(Title));
    // Qt's own dialog: the same on every desktop, and a typed path with Return opens it.
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    // The combo box shows each filter's name as stored, not Qt's pattern list after it.
    dialog.setOption(QFileDialog::HideNameFilterDetails);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.setNameFilters(QtNameFilters(Filter));
    const std::string folder = InitialDir.empty() ? ExtractFileDir(FileName) : InitialDir;
    if (!folder.empty())
        dialog.setDirectory(QFile::decodeName(folder.c_str()));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return false;
    const QString chosen =
        QDir::cleanPath(QFileInfo(dialog.selectedFiles().first()).absoluteFilePath());
    FileName = QFile::encodeName(chosen).toStdString();
    InitialDir = ExtractFileDir(FileName);
    return true;
}
