// A hot-key field: a one-line field that, when it has the keyboard, takes the next key pressed
// with the modifiers held as its value and shows it as a person reads it ("F1", "Ctrl+A",
// "Shift+F2", "Num 1"). While only modifiers are held it shows them ("Ctrl+"); let go without a
// key, it shows its value again. Backspace alone empties it ("None"); Tab and Shift+Tab move to
// the next field as everywhere. Typing, pasting and the edit menu do nothing.
//
// It is a line edit, so the skins style it as one.
//
// Threading: main thread only, like every widget.
#pragma once

#include "app/KeyCodes.h"

#include <QLineEdit>

#include <functional>

class THotKey : public QLineEdit {
public:
    explicit THotKey(QWidget* parent = nullptr);

    TShortCut HotKey() const { return hotKey_; }
    void SetHotKey(TShortCut value);

    // Runs after the user changed the value.
    std::function<void()> OnChange;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    void ShowValue();
    void Pick(TShortCut value);

    TShortCut hotKey_ = 0;
};
