/*
 * Builds the enhancer settings from their defaults, then overwrites each field whose named value
 * exists under the machine key, clamped to 0..100. A table pairs each registry value name with a
 * pointer to the field it sets, so one loop reads all eleven.
 */
#include "plugins/rev_oru/EnhancerSettings.h"

#include "platform/Registry.h"

#include <algorithm>
#include <exception>

TEnhancerSettings ReadEnhancerSettings() {
    TEnhancerSettings settings;
    struct Value {
        const char* name;
        int TEnhancerSettings::*field;
    };
    static constexpr Value values[] = {
        {"Harm Bass", &TEnhancerSettings::HarmBass},
        {"Harm Bass range", &TEnhancerSettings::HarmBassRange},
        {"Drum Bass", &TEnhancerSettings::DrumBass},
        {"Drum Bass range", &TEnhancerSettings::DrumBassRange},
        {"Harm Treble", &TEnhancerSettings::HarmTreble},
        {"Harm Treble Range", &TEnhancerSettings::HarmTrebleRange},
        {"Ambience", &TEnhancerSettings::Ambience},
        {"Ambience Range", &TEnhancerSettings::AmbienceRange},
        {"Dry Signal", &TEnhancerSettings::DrySignal},
        {"Boosted", &TEnhancerSettings::Boosted},
        {"Volume", &TEnhancerSettings::Volume},
    };
    try {
        TRegistry registry;
        registry.SetRootKey(HKEY_LOCAL_MACHINE);
        // When the key is missing, every default stands.
        if (!registry.OpenKeyReadOnly(EnhancerSettingsKey))
            return settings;
        for (const Value& value : values) {
            // Each value has its own try block, so one value of the wrong type does not lose the
            // others.
            try {
                if (registry.ValueExists(value.name))
                    settings.*value.field = std::clamp(registry.ReadInteger(value.name), 0, 100);
            } catch (const ERegistryException&) {
                // Stored as another type: the default stands.
            }
        }
    } catch (const std::exception&) {
        // The store cannot be read: the module still works, with what it has so far.
    }
    // After a failure in the outer block, the fields read before it keep their stored values.
    return settings;
}
