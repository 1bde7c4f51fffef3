// The program's settings store: the settings key with its value names, and the two helpers
// through which the application reads and writes a setting. A setting travels as a tagged value
// whose kind decides the registry form: integers and Booleans as registry numbers (Booleans 0 and
// 1), floating point, currency and date-time values in their binary forms, strings as strings.
//
// A setting that cannot be stored at once (the store is locked by another program, read-only,
// full) is not lost: it waits in a list, newest value per name, and is tried again at the next
// write, from a timer while any wait, and once more when the program ends; the program's output
// (stderr) says so in one line, and names what could still not be stored at the end. Until then
// RegReadValue gives the waiting value, as it would once stored.
//
// Threading: the helpers are called on the main thread; each call opens and releases its own
// registry access object. The waiting settings are the only state they keep.
#pragma once

#include "platform/Registry.h"

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

using TRegValue =
    std::variant<int8_t, int16_t, int32_t, float, double, Currency, TDateTime, std::string, bool>;

// Stores Value under Name in KeyPath (relative to RootKey), creating the key when missing.
// RootKey other than the seven predefined roots means HKEY_CURRENT_USER. A failure throws
// nothing: a setting that cannot be stored must not stop the program; it waits (see above).
// Waits at most a fifth of a second for another program's lock, and not at all while settings
// wait already.
void RegWriteValue(HKEY RootKey, const std::string& KeyPath, const std::string& Name,
                   const TRegValue& Value);

// The value stored under Name, read as the kind of Default; Default when the key or the value is
// missing, stored as another registry type, outside the range of Default's kind, or the store
// cannot be read. Never creates a key.
TRegValue RegReadValue(HKEY RootKey, const std::string& KeyPath, const std::string& Name,
                       const TRegValue& Default);
// As above; `unreadable` tells whether the store itself could not be read (locked by another
// process, unreadable), so that Default stands in for a value that may well be stored.
TRegValue RegReadValue(HKEY RootKey, const std::string& KeyPath, const std::string& Name,
                       const TRegValue& Default, bool& unreadable);

// The settings key.
inline constexpr HKEY kSettingsRoot = HKEY_CURRENT_USER;
inline constexpr const char* kSettingsKey = "Brantis\\Tessaro";

// Its value names. Bank is the bank selector's index, 0 … 3; a slot is 1 … 16.
inline constexpr const char* kValueTop = "Top";                    // integer, the window's top
inline constexpr const char* kValueLeft = "Left";                  // integer, the window's left
inline constexpr const char* kValueLoudness = "Loudness";          // integer, 0 … 16384
inline constexpr const char* kValueLight = "Light";                // Boolean, the light shows
inline constexpr const char* kValueComp = "Comp";                  // Boolean, the effect stage
inline constexpr const char* kValueBank = "rgbank";                // integer, 0 … 3
inline constexpr const char* kValueDeviceOut = "DeviceID out";     // integer, -1 = default device
inline constexpr const char* kValueCallbackModeOut = "CBMode out"; // integer, 0 … 2
inline constexpr const char* kValueSkin = "skin";                  // integer, 0 … 13
// Bank + "Directory": the open dialog's folder (string).
std::string BankDirectoryValueName(int bank);
// Bank + "File" + slot: the full path of the slot's audio file (string; empty when cleared).
std::string BankFileValueName(int bank, int slot);

// The key whose values the effect module reads, rewritten with fixed values at every start.
struct TEffectDefault {
    const char* Name;
    int32_t Value;
};
inline constexpr HKEY kEffectDefaultsRoot = HKEY_LOCAL_MACHINE;
inline constexpr const char* kEffectDefaultsKey = "Software\\Ioscasoft\\Enhancer\\Version 017";
inline constexpr TEffectDefault kEffectDefaults[] = {
    {"Ambience", 0},         {"Ambience Range", 30},    {"Boosted", 0},    {"Drum Bass", 33},
    {"Drum Bass range", 20}, {"Dry Signal", 100},       {"Harm Bass", 33}, {"Harm Bass range", 18},
    {"Harm Treble", 29},     {"Harm Treble Range", 38}, {"Volume", 60},    {"Window State", 0},
    {"Window X", 149},       {"Window Y", 146},
};
// Creates the effect module's key when missing and writes kEffectDefaults in their order. False
// when they could not all be stored now: the rest wait as other settings do (nothing throws).
// The module's own defaults are these values, so it works the same without them.
bool WriteEffectDefaults();

// The settings waiting to be stored, oldest first, as "key path\name".
std::vector<std::string> PendingSettings();
// Tries to store the waiting settings now, waiting at most `waitMs` for another program's lock;
// true when none is left.
bool WritePendingSettings(int waitMs);
// How the application tries again later: called with a delay in milliseconds when settings wait
// and no try is due yet; the application then calls RetryPendingSettings on the main thread
// after that delay (the main window answers it with a timer). Nullptr: tried only at the next
// write and at the end.
void SetSettingsRetry(void (*schedule)(int delayMs));
void RetryPendingSettings();
// At the end of the run: one more try, within half a second, then the names of what could still
// not be stored on the program's output. The list is empty afterwards.
void FinishSettingWrites();
