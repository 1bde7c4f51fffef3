// The hot key editor "Hotkey Editor": sixteen hot-key fields, one per slot, each under its label
// "File 1" … "File 16", with a few lines of help and "Okay". The main window fires slot N when
// the key of field N is pressed (HotKeyFires). The fields begin with F1 … F12 and Ctrl+A …
// Ctrl+D at every start and keep what the user enters until the program ends; nothing is stored.
//
// The editor is created hidden and lives as long as the program; it is shown without blocking
// the main window.
//
// Threading: main thread only.
#pragma once

#include "app/KeyCodes.h"

#include <QDialog>

#include <array>

class THotKey;
class QPushButton;

class TfHotkeys : public QDialog {
public:
    static constexpr int Count = 16;
    static constexpr int DesignWidth = 345;
    static constexpr int DesignHeight = 366;
    // F1 … F12, then Ctrl+A … Ctrl+D.
    static constexpr std::array<TShortCut, Count> Defaults = {
        112, 113, 114, 115, 116, 117, 118, 119, 120, 121, 122, 123, 16449, 16450, 16451, 16452};

    explicit TfHotkeys(QWidget* parent = nullptr);

    // Field N = 1 … 16 (std::out_of_range otherwise), named HotKeyN.
    THotKey* HotKey(int n) const;
    TShortCut Value(int n) const;

    // "Okay": hides the editor.
    void Button1Click();

private:
    std::array<THotKey*, Count> fields_{};
    QPushButton* Button1_ = nullptr;
};
