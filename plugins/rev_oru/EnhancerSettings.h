// Where the shipped effect keeps its settings: the machine key of the program's registry.
#pragma once

#include "plugins/rev_oru/Enhancer.h"

// Under HKEY_LOCAL_MACHINE.
constexpr const char* EnhancerSettingsKey = "Software\\Ioscasoft\\Enhancer\\Version 017";

// The settings stored under the key; a value that is missing, not a number or out of 0..100
// gives its default (clamped into range).
TEnhancerSettings ReadEnhancerSettings();
