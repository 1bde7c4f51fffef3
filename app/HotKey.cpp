#include "app/HotKey.h"

#include <QKeyEvent>

THotKey::THotKey(QWidget* parent) : QLineEdit(parent) {
    // The field shows its value and takes keys; nothing is typed into it.
    setReadOnly(true);
    setContextMenuPolicy(Qt::NoContextMenu);
    setAcceptDrops(false);
    setAttribute(Qt::WA_InputMethodEnabled, false);
    ShowValue();
}

void THotKey::SetHotKey(TShortCut value) {
    hotKey_ = value;
    ShowValue();
}

void THotKey::ShowValue() {
    setText(QString::fromStdString(ShortCutText(hotKey_)));
}

void THotKey::Pick(TShortCut value) {
    const bool changed = value != hotKey_;
    SetHotKey(value);
    if (changed && OnChange)
        OnChange();
}

bool THotKey::event(QEvent* event) {
    // Every key is the field's while it has the keyboard: no shortcut of a menu or a window
    // takes one from it. Tab and Shift+Tab still move on (they are no shortcuts).
    if (event->type() == QEvent::ShortcutOverride) {
        event->accept();
        return true;
    }
    return QLineEdit::event(event);
}

void THotKey::keyPressEvent(QKeyEvent* event) {
    const TKeyPress press = KeyPressOf(*event);
    const bool bare = (press.Shift & (scCtrl | scAlt)) == 0;
    if (press.Key == vk::Tab && bare) {
        event->ignore(); // focus moves on
        return;
    }
    event->accept();
    if (press.Key == vk::Back && press.Shift == 0) {
        Pick(0);
        return;
    }
    if (press.Key == vk::Shift || press.Key == vk::Control || press.Key == vk::Menu) {
        // The modifiers are not all in the event's state while their own key goes down.
        TShiftState held = press.Shift;
        held |= press.Key == vk::Shift ? scShift : press.Key == vk::Control ? scCtrl : scAlt;
        setText(QString::fromStdString(ShortCutText(held)));
        return;
    }
    if (press.Key == 0)
        return; // a key without a code cannot be a hot key
    Pick(ShortCut(press.Key, press.Shift));
}

void THotKey::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    const TKeyPress release = KeyPressOf(*event);
    if (release.Key == vk::Shift || release.Key == vk::Control || release.Key == vk::Menu)
        ShowValue(); // a modifier let go without a key
}

void THotKey::focusOutEvent(QFocusEvent* event) {
    ShowValue();
    QLineEdit::focusOutEvent(event);
}
