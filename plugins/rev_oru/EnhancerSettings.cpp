#include "plugins/rev_oru/EnhancerSettings.h"

TEnhancerSettings ReadEnhancerSettings() {
    return TEnhancerSettings{};
}
