/*
 * Builds the hot key editor: for each of the sixteen slots, a label above a hot key field on a
 * four-by-four grid, the field preset to that slot's default. Four help lines and an Okay button
 * that hides the editor follow. The fields are kept in slot order, so HotKey and Value reach field
 * N at index N - 1.
 */
#include "app/uHotky.h"

#include "app/HotKey.h"

#include <QLabel>
#include <QPushButton>

#include <stdexcept>
#include <string>

namespace {

// Field N sits in row (N - 1) / 4 and column (N - 1) % 4, under its label.
constexpr int FieldColumns[] = {24, 96, 168, 240};
constexpr int FieldRows[] = {24, 80, 136, 207};
constexpr int FieldWidth = 66, FieldHeight = 21;
constexpr int LabelHeight = 15;
constexpr int TextLeft = 24, TextWidth = 297;

QLabel* Text(QWidget* parent, const char* name, const QString& text, int top) {
    auto* label = new QLabel(text, parent);
    label->setObjectName(QString::fromLatin1(name));
    label->setGeometry(TextLeft, top, TextWidth, LabelHeight + 1);
    return label;
}

} // namespace

TfHotkeys::TfHotkeys(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("fHotkeys"));
    setWindowTitle(QStringLiteral("Hotkey Editor"));
    setFixedSize(DesignWidth, DesignHeight);
    setModal(false);

    for (int n = 1; n <= Count; ++n) {
        const int column = FieldColumns[(n - 1) % 4];
        // Example: field 6 takes column index 1 and row index 1, so it sits at (96, 80), with its
        // 15-pixel label starting at y 64, one pixel above it.
        const int row = FieldRows[(n - 1) / 4];
        auto* label = new QLabel(QStringLiteral("File %1").arg(n), this);
        label->setObjectName(QStringLiteral("Label%1").arg(n));
        label->setGeometry(column, row - LabelHeight - 1, FieldWidth, LabelHeight);
        auto* field = new THotKey(this);
        field->setObjectName(QStringLiteral("HotKey%1").arg(n));
        field->setGeometry(column, row, FieldWidth, FieldHeight);
        // Each construction starts every field from its default; what the user enters lives only
        // in the field.
        field->SetHotKey(Defaults[static_cast<std::size_t>(n - 1)]);
        label->setBuddy(field);
        fields_[static_cast<std::size_t>(n - 1)] = field;
    }

    // Between the third and the fourth row.
    Text(this, "Recommendation", QStringLiteral("We recommend to use the Numberblock 1-4"), 166);
    Text(this, "Help1", QStringLiteral("To assign a Hotkey click on one of the fileboxes,"), 244);
    Text(this, "Help2", QStringLiteral("then choose the key you want by hitting it."), 260);
    Text(this, "Help3", QStringLiteral("ESC stops all files"), 284);

    Button1_ = new QPushButton(QStringLiteral("Okay"), this);
    Button1_->setObjectName(QStringLiteral("Button1"));
    // (345 - 75) / 2 puts the button's left edge at 135, centring it.
    Button1_->setGeometry((DesignWidth - 75) / 2, 322, 75, 25);
    Button1_->setAutoDefault(false);
    QObject::connect(Button1_, &QPushButton::clicked, this, [this] { Button1Click(); });
}

THotKey* TfHotkeys::HotKey(int n) const {
    // The check comes before indexing, so Value raises the same std::out_of_range for a bad N.
    if (n < 1 || n > Count)
        throw std::out_of_range("hot key field " + std::to_string(n));
    return fields_[static_cast<std::size_t>(n - 1)];
}

TShortCut TfHotkeys::Value(int n) const {
    return HotKey(n)->HotKey();
}

void TfHotkeys::Button1Click() {
    hide();
}
