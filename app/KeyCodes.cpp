/*
 * Translates Qt key events into the program's integer key codes and modifier bits, and turns a
 * shortcut back into readable text. KeyCodeOf checks ranges first (letters, digits, function
 * keys). Next it tries the number-block table when the event came from the keypad, then the fixed
 * keys, then the main-block symbols. KeyPressOf adds the modifier bits. KeyCodeName maps codes
 * back through ranges and KeyNames, and ShortCutText joins the modifiers to that name.
 */
#include "app/KeyCodes.h"

#include <QKeyEvent>

#include <string_view>

namespace {

// One table row pairs a Qt key with a code. Several Qt keys may share one code, such as a symbol
// and its shifted form.
struct KeyPair {
    int qtKey;
    int code;
};

// Keys that are the same wherever they sit.
constexpr KeyPair FixedKeys[] = {
    {Qt::Key_Backspace, vk::Back},
    {Qt::Key_Tab, vk::Tab},
    {Qt::Key_Backtab, vk::Tab}, // Shift+Tab
    {Qt::Key_Clear, 12},        // the number block's 5 without Num Lock
    {Qt::Key_Return, vk::Return},
    {Qt::Key_Enter, vk::Return}, // the number block's Enter
    {Qt::Key_Shift, vk::Shift},
    {Qt::Key_Control, vk::Control},
    {Qt::Key_Alt, vk::Menu},
    {Qt::Key_AltGr, vk::Menu},
    {Qt::Key_Pause, 19},
    {Qt::Key_CapsLock, 20},
    {Qt::Key_Escape, vk::Escape},
    {Qt::Key_Space, vk::Space},
    {Qt::Key_PageUp, 33},
    {Qt::Key_PageDown, 34},
    {Qt::Key_End, 35},
    {Qt::Key_Home, 36},
    {Qt::Key_Left, 37},
    {Qt::Key_Up, 38},
    {Qt::Key_Right, 39},
    {Qt::Key_Down, 40},
    {Qt::Key_Print, 44},
    {Qt::Key_SysReq, 44},
    {Qt::Key_Insert, 45},
    {Qt::Key_Delete, 46},
    {Qt::Key_Help, 47},
    {Qt::Key_Meta, 91},
    {Qt::Key_Super_L, 91},
    {Qt::Key_Super_R, 92},
    {Qt::Key_Menu, 93},
    {Qt::Key_NumLock, 144},
    {Qt::Key_ScrollLock, 145},
    {Qt::Key_VolumeMute, 173},
    {Qt::Key_VolumeDown, 174},
    {Qt::Key_VolumeUp, 175},
    {Qt::Key_MediaNext, 176},
    {Qt::Key_MediaPrevious, 177},
    {Qt::Key_MediaStop, 178},
    {Qt::Key_MediaPlay, 179},
    {Qt::Key_MediaPause, 179},
    {Qt::Key_MediaTogglePlayPause, 179},
};

// The symbols of the number block's operator keys.
constexpr KeyPair KeypadKeys[] = {
    {Qt::Key_Asterisk, 106}, {Qt::Key_Plus, 107},  {Qt::Key_Minus, 109},
    {Qt::Key_Period, 110},   {Qt::Key_Comma, 110}, // the decimal key, by locale
    {Qt::Key_Slash, 111},
};

// Symbol keys of the main block, unshifted and shifted, as on a US keyboard.
constexpr KeyPair SymbolKeys[] = {
    {Qt::Key_Semicolon, 186},
    {Qt::Key_Colon, 186},
    {Qt::Key_Equal, 187},
    {Qt::Key_Plus, 187},
    {Qt::Key_Comma, 188},
    {Qt::Key_Less, 188},
    {Qt::Key_Minus, 189},
    {Qt::Key_Underscore, 189},
    {Qt::Key_Period, 190},
    {Qt::Key_Greater, 190},
    {Qt::Key_Slash, 191},
    {Qt::Key_Question, 191},
    {Qt::Key_QuoteLeft, 192},
    {Qt::Key_AsciiTilde, 192},
    {Qt::Key_BracketLeft, 219},
    {Qt::Key_BraceLeft, 219},
    {Qt::Key_Backslash, 220},
    {Qt::Key_Bar, 220},
    {Qt::Key_BracketRight, 221},
    {Qt::Key_BraceRight, 221},
    {Qt::Key_Apostrophe, 222},
    {Qt::Key_QuoteDbl, 222},
    // Shift and a digit.
    {Qt::Key_Exclam, '1'},
    {Qt::Key_At, '2'},
    {Qt::Key_NumberSign, '3'},
    {Qt::Key_Dollar, '4'},
    {Qt::Key_Percent, '5'},
    {Qt::Key_AsciiCircum, '6'},
    {Qt::Key_Ampersand, '7'},
    {Qt::Key_Asterisk, '8'},
    {Qt::Key_ParenLeft, '9'},
    {Qt::Key_ParenRight, '0'},
};

// A linear search in which the first match wins. A result of 0 means the key is not in the table,
// which is why no row maps to 0.
template <std::size_t N> int Find(const KeyPair (&table)[N], int qtKey) {
    for (const KeyPair& pair : table)
        if (pair.qtKey == qtKey)
            return pair.code;
    return 0;
}

struct KeyName {
    int code;
    std::string_view name;
};

// Only codes outside the ranges that KeyCodeName checks first need a row here. A code with no row
// reads as "Key N".
constexpr KeyName KeyNames[] = {
    {vk::Back, "Backspace"},
    {vk::Tab, "Tab"},
    {12, "Clear"},
    {vk::Return, "Enter"},
    {vk::Shift, "Shift"},
    {vk::Control, "Ctrl"},
    {vk::Menu, "Alt"},
    {19, "Pause"},
    {20, "Caps Lock"},
    {vk::Escape, "Esc"},
    {vk::Space, "Space"},
    {33, "Page Up"},
    {34, "Page Down"},
    {35, "End"},
    {36, "Home"},
    {37, "Left"},
    {38, "Up"},
    {39, "Right"},
    {40, "Down"},
    {44, "Print"},
    {45, "Ins"},
    {46, "Del"},
    {47, "Help"},
    {91, "Left Win"},
    {92, "Right Win"},
    {93, "Menu"},
    {106, "Num *"},
    {107, "Num +"},
    {109, "Num -"},
    {110, "Num ."},
    {111, "Num /"},
    {144, "Num Lock"},
    {145, "Scroll Lock"},
    {173, "Mute"},
    {174, "Volume Down"},
    {175, "Volume Up"},
    {176, "Next Track"},
    {177, "Previous Track"},
    {178, "Stop"},
    {179, "Play/Pause"},
    {186, ";"},
    {187, "="},
    {188, ","},
    {189, "-"},
    {190, "."},
    {191, "/"},
    {192, "`"},
    {219, "["},
    {220, "\\"},
    {221, "]"},
    {222, "'"},
};

} // namespace

int KeyCodeOf(int qtKey, bool keypad) {
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z)
        return qtKey; // the upper-case letter, whatever the case typed
    // Number-block digits get codes of their own, so Num 7 and 7 are different hot keys. For
    // example, Qt::Key_7 with the keypad flag gives vk::Numpad0 + 7.
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9)
        return keypad ? vk::Numpad0 + (qtKey - Qt::Key_0) : qtKey;
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F24)
        return vk::F1 + (qtKey - Qt::Key_F1);
    // Must come before SymbolKeys, which holds the same Qt keys with main-block codes.
    // Qt::Key_Plus gives 107 from the keypad but 187 from the main block.
    if (keypad) {
        if (const int code = Find(KeypadKeys, qtKey))
            return code;
    }
    if (const int code = Find(FixedKeys, qtKey))
        return code;
    // A key found in no table gives 0. THotKey ignores such a key.
    return Find(SymbolKeys, qtKey);
}

TKeyPress KeyPressOf(const QKeyEvent& event) {
    const Qt::KeyboardModifiers modifiers = event.modifiers();
    TKeyPress press;
    // The keypad flag chooses between the number-block code and the main-block code of the same Qt
    // key.
    press.Key = KeyCodeOf(event.key(), modifiers.testFlag(Qt::KeypadModifier));
    // Backtab counts as Shift whether or not Qt reports the modifier. So Shift+Tab always reads as
    // vk::Tab with scShift.
    if (modifiers.testFlag(Qt::ShiftModifier) || event.key() == Qt::Key_Backtab)
        press.Shift |= scShift;
    if (modifiers.testFlag(Qt::ControlModifier))
        press.Shift |= scCtrl;
    if (modifiers.testFlag(Qt::AltModifier))
        press.Shift |= scAlt;
    return press;
}

// A shortcut without a key never fires. One without modifiers fires on its key with any modifiers
// held. One with modifiers needs exactly those among scModifiers, so Ctrl+A does not fire on
// Ctrl+Shift+A.
bool HotKeyFires(TShortCut hotKey, int key, TShiftState shift) {
    if (ShortCutKey(hotKey) == 0 || ShortCutKey(hotKey) != key)
        return false;
    const TShiftState wanted = ShortCutShift(hotKey);
    return wanted == 0 || wanted == (shift & scModifiers);
}

std::string KeyCodeName(int key) {
    // Letters and digits are their own codes, so code 'A' reads as "A".
    if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9'))
        return std::string(1, static_cast<char>(key));
    if (key >= vk::Numpad0 && key <= vk::Numpad0 + 9)
        return "Num " + std::to_string(key - vk::Numpad0);
    // Function codes run from F1 to F24. For example, vk::F1 + 4 reads as "F5".
    if (key >= vk::F1 && key < vk::F1 + 24)
        return "F" + std::to_string(key - vk::F1 + 1);
    for (const KeyName& entry : KeyNames)
        if (entry.code == key)
            return std::string(entry.name);
    // Any unlisted code still gets a name, for example "Key 255".
    return "Key " + std::to_string(key);
}

// A value with modifiers but no key ends in "+", for example "Ctrl+Shift+". THotKey shows this
// while only modifiers are held.
std::string ShortCutText(TShortCut value) {
    if (value == 0)
        return "None";
    std::string text;
    // In the order a person reads and presses them.
    if (value & scCtrl)
        text += "Ctrl+";
    if (value & scShift)
        text += "Shift+";
    if (value & scAlt)
        text += "Alt+";
    if (ShortCutKey(value) != 0)
        text += KeyCodeName(ShortCutKey(value));
    return text;
}
