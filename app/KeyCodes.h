// Keys as the program's windows see them: desktop key codes (F1 = 112, Escape = 27, letters the
// upper-case ASCII code, the number block's digits 96 … 105) with modifier flags, and hot-key
// values, which hold a key code in their low byte and the modifier flags in their high bits
// (Ctrl+A = 0x4041 = 16449).
//
// Qt names keys by what they type, which changes with Shift ("!" on Shift+1) and the number
// block; a desktop key code names the key itself, so that Shift+1 and 1 are the same key with
// different modifiers. Keys that type other symbols when shifted are mapped back to their key as
// on a US keyboard.
//
// Threading: plain functions without state, any thread.
#pragma once

#include <cstdint>
#include <string>

class QKeyEvent;

// A hot-key value: the key code in the low byte, the modifier flags above it; 0 is no key.
using TShortCut = uint16_t;
// Modifier flags, as in a hot-key value; a key handler receives the held ones in this form.
using TShiftState = uint16_t;
inline constexpr TShiftState scShift = 0x2000;
inline constexpr TShiftState scCtrl = 0x4000;
inline constexpr TShiftState scAlt = 0x8000;
inline constexpr TShiftState scModifiers = scShift | scCtrl | scAlt;

// Key codes the program names.
namespace vk {
inline constexpr int Back = 8;
inline constexpr int Tab = 9;
inline constexpr int Return = 13;
inline constexpr int Shift = 16;
inline constexpr int Control = 17;
inline constexpr int Menu = 18; // Alt
inline constexpr int Escape = 27;
inline constexpr int Space = 32;
inline constexpr int Numpad0 = 96;
inline constexpr int F1 = 112;
} // namespace vk

// A key press as a key handler receives it: the key code (0 for a key without one) and the
// modifiers held.
struct TKeyPress {
    int Key = 0;
    TShiftState Shift = 0;
};

TKeyPress KeyPressOf(const QKeyEvent& event);
// The key code of a Qt key (Qt::Key); keypad is set for keys of the number block. 0 when the key
// has no desktop code.
int KeyCodeOf(int qtKey, bool keypad);

inline TShortCut ShortCut(int key, TShiftState shift) {
    return static_cast<TShortCut>((key & 0xFF) | (shift & scModifiers));
}
inline int ShortCutKey(TShortCut value) {
    return value & 0xFF;
}
inline TShiftState ShortCutShift(TShortCut value) {
    return value & scModifiers;
}

// Whether a press of key with the modifiers shift fires the hot key: a hot key without
// modifiers fires whatever modifiers are held (Shift+F2 fires F2); one with modifiers fires only
// with exactly those (Ctrl+A fires on Ctrl+A, not on A or Ctrl+Shift+A). No key fires 0.
bool HotKeyFires(TShortCut hotKey, int key, TShiftState shift);

// The hot key as a person reads it: "F1", "Ctrl+A", "Shift+F2", "Ctrl+Alt+Del", "Num 1";
// "None" for 0.
std::string ShortCutText(TShortCut value);
// The name of a key code alone ("F1", "A", "Num 1", "Esc"); "Key 226" for one without a name.
std::string KeyCodeName(int key);
