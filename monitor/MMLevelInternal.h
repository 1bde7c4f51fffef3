// Helpers that the level meter and its scale share: saturating conversions, and their
// enumerations read from a description's values. Internal to the level meter.
//
// Threading: plain functions of their arguments; any thread.
#pragma once

#include "monitor/MMLevel.h"

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace level_detail {

int32_t ClampToInt32(int64_t value);

// Round half to even, saturated to 32 bits.
int32_t RoundToInt32(double value);

// The enumeration value named by a description's text; nothing for an unknown name.
template <typename Enum>
std::optional<Enum> EnumFromValue(const TPropertyValue& value,
                                  std::initializer_list<std::pair<std::string_view, Enum>> names) {
    const auto* text = std::get_if<std::string>(&value);
    if (text == nullptr)
        return std::nullopt;
    for (const auto& [name, item] : names)
        if (*text == name)
            return item;
    return std::nullopt;
}

std::optional<TMMLevelKind> KindFromValue(const TPropertyValue& value);

std::optional<TMMLevelDirection> DirectionFromValue(const TPropertyValue& value);

} // namespace level_detail
