// Where the shipped effect keeps its settings: a machine key of the program's registry.
#pragma once

#include "plugins/rev_oru/Enhancer.h"

// Under HKEY_LOCAL_MACHINE.
constexpr const char* EnhancerSettingsKey = "Software\\Ioscasoft\\Enhancer\\Version 017";

// The settings stored under the key. A value that is missing or not a number keeps its default;
// a number outside 0..100 is taken to the nearer end. A key or a store that cannot be read gives
// the defaults.
TEnhancerSettings ReadEnhancerSettings();
