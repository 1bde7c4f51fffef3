/*
 * Implements a scale's settings, its tick drawing and the setting of its published values. Every
 * setter goes through Set, which stores a value and raises OnChange only when the value differs.
 * DrawTicks paints into a strip an optional joining line and then tickCount_ evenly spaced ticks.
 * Each enlargeEvery_-th tick is full length and the others are half length, coloured by three
 * zones when the zones are valid. Line and Pixels draw each line as one or two one-pixel
 * rectangles, depending on the style. TMMScale handles Color and Style itself and passes all other
 * names down to the base class.
 */
#include "monitor/MMScale.h"

#include <QPainter>

#include <algorithm>
#include <climits>
#include <cmath>

namespace {

// Brings a published 64-bit number into int range before the setter's own clamping; for example,
// 5000000000 becomes INT32_MAX.
int32_t ClampToInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Skips empty rectangles, so a line of zero length or thickness paints nothing.
void Pixels(QPainter& painter, int x, int y, int width, int height, TColor color) {
    if (width > 0 && height > 0)
        painter.fillRect(QRect(x, y, width, height), QColor(ColorToRgb(color)));
}

} // namespace

// Equal values return early, so OnChange fires only on a real change.
template <typename T> void TMMCustomScale::Set(T& field, T value) {
    if (field == value)
        return;
    field = value;
    Changed();
}

void TMMCustomScale::Changed() {
    if (OnChange)
        OnChange(this);
}

void TMMCustomScale::SetVisible(bool value) {
    Set(visible_, value);
}
void TMMCustomScale::SetTickCount(int value) {
    // At least two ticks, which keeps the divisor tickCount_ - 1 in DrawTicks above zero.
    Set(tickCount_, std::max(value, 2));
}
void TMMCustomScale::SetEnlargeEvery(int value) {
    Set(enlargeEvery_, std::max(value, 1));
}
void TMMCustomScale::SetSize(int value) {
    Set(size_, std::max(value, 1));
}
void TMMCustomScale::SetOrigin(TMMScaleOrigin value) {
    Set(origin_, value);
}
void TMMCustomScale::SetConnect(bool value) {
    Set(connect_, value);
}
void TMMCustomScale::SetScaleColor(TColor value) {
    Set(color_, value);
}
void TMMCustomScale::SetScaleStyle(TMMScaleStyle value) {
    Set(style_, value);
}

// Gives the strip's thickness across: the ticks alone, or the ticks plus a joining line one pixel
// thick for plain colour and two pixels for the 3-D styles.
int TMMCustomScale::StripSize() const {
    if (!connect_)
        return size_;
    return size_ + (style_ == stColor ? 1 : 2);
}

void TMMCustomScale::Line(QPainter& painter, int x, int y, int length, bool vertical,
                          TColor color) const {
    const int width = vertical ? 1 : length;
    const int height = vertical ? length : 1;
    // The second line of a 3-D style lies one pixel further across the line.
    const int acrossX = vertical ? 1 : 0;
    const int acrossY = vertical ? 0 : 1;
    // The 3-D styles ignore color and pair black with white: lowered draws black first, raised
    // draws white first.
    switch (style_) {
    case stColor:
        Pixels(painter, x, y, width, height, color);
        break;
    case stLowered:
        Pixels(painter, x, y, width, height, clBlack);
        Pixels(painter, x + acrossX, y + acrossY, width, height, clWhite);
        break;
    case stRaised:
        Pixels(painter, x, y, width, height, clWhite);
        Pixels(painter, x + acrossX, y + acrossY, width, height, clBlack);
        break;
    }
}

void TMMCustomScale::DrawTicks(QPainter* canvas, const TRect& strip, bool horizontal,
                               bool fromFarEdge, const TMMScaleZones& zones) const {
    if (canvas == nullptr)
        throw EMMScaleError("Canvas needed for this operation");
    const auto& colors = zones.colors;
    // Zones apply only with three distinct colours, limits ordered within 0..tickCount_, and the
    // plain-colour style; otherwise everything takes colors[0].
    const bool zoned = colors[0] != colors[1] && colors[1] != colors[2] && colors[0] != colors[2] &&
                       zones.limit1 >= 0 && zones.limit1 <= zones.limit2 &&
                       zones.limit2 <= tickCount_ && style_ == stColor;
    const int length = horizontal ? strip.Width() : strip.Height();
    const int across = horizontal ? strip.Height() : strip.Width();
    // Offsets along the strip beyond which the second and the third colour begin.
    const float zone2 = static_cast<float>(zones.limit1) / static_cast<float>(tickCount_) *
                        static_cast<float>(length);
    const float zone3 = static_cast<float>(zones.limit2) / static_cast<float>(tickCount_) *
                        static_cast<float>(length);
    auto colorAt = [&](float offset) {
        if (!zoned)
            return colors[0];
        return offset > zone3 ? colors[2] : offset > zone2 ? colors[1] : colors[0];
    };
    // A point of the strip, given along and across it (across counted from the origin edge).
    auto at = [&](int along, int fromEdge, int size) {
        // Against the far edge, an item of the given size ends fromEdge pixels short of it: its
        // start is across - fromEdge - size.
        const int acrossPos = fromFarEdge ? across - fromEdge - size : fromEdge;
        return horizontal ? QPoint(strip.Left + along, strip.Top + acrossPos)
                          : QPoint(strip.Left + acrossPos, strip.Top + along);
    };

    int start = 0; // the ticks begin after the joining line
    if (connect_) {
        const int lineWidth = style_ == stColor ? 1 : 2;
        // From the far edge, the first pixel sits at across - lineWidth, so a 3-D line's second
        // pixel lands on the last row.
        const int lineEdge = fromFarEdge ? lineWidth - 1 : 0; // the first of its pixels
        auto segment = [&](float from, float to, TColor color) {
            const int first = std::max(0, static_cast<int>(from));
            const int last = std::min(length, static_cast<int>(to));
            if (last <= first)
                return;
            const QPoint p = at(first, lineEdge, 1);
            Line(*canvas, p.x(), p.y(), last - first, !horizontal, color);
        };
        if (zoned) {
            // Each segment runs one past its zone offset to match colorAt, which switches colour
            // only once the offset exceeds the limit. With zone2 = 60, pixels 0..60 take the first
            // colour.
            segment(0, zone2 + 1, colors[0]);
            segment(zone2 + 1, zone3 + 1, colors[1]);
            segment(zone3 + 1, static_cast<float>(length), colors[2]);
        } else {
            segment(0, static_cast<float>(length), colors[0]);
        }
        // Ticks are placed just beyond the joining line.
        start = lineWidth;
    }

    // For example, length 100 with 5 ticks gives a step of 25 and offsets 0, 25, 50, 75 and 100.
    const float step = static_cast<float>(length) / static_cast<float>(tickCount_ - 1);
    for (int i = 0; i < tickCount_; ++i) {
        const float exact = step * static_cast<float>(i);
        // Truncated along a horizontal strip, rounded along a vertical one.
        const int offset =
            horizontal ? static_cast<int>(exact) : static_cast<int>(std::nearbyint(exact));
        // Tick 0 is always full length. With size_ 1, half length is 0, so those ticks are skipped
        // below.
        const int tickLength = i % enlargeEvery_ == 0 ? size_ : size_ / 2;
        if (tickLength <= 0)
            continue;
        const QPoint p = at(offset, start, tickLength);
        Line(*canvas, p.x(), p.y(), tickLength, horizontal, colorAt(static_cast<float>(offset)));
    }
}

bool TMMCustomScale::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    // Each name accepts only its expected variant type; a mismatched type falls through to return
    // false.
    const auto* flag = std::get_if<bool>(&value);
    const auto* number = std::get_if<int64_t>(&value);
    const auto* text = std::get_if<std::string>(&value);
    if (flag != nullptr && name == "Visible")
        SetVisible(*flag);
    else if (flag != nullptr && name == "Connect")
        SetConnect(*flag);
    else if (number != nullptr && name == "TickCount")
        SetTickCount(ClampToInt32(*number));
    else if (number != nullptr && name == "EnlargeEvery")
        SetEnlargeEvery(ClampToInt32(*number));
    else if (number != nullptr && name == "Size")
        SetSize(ClampToInt32(*number));
    else if (text != nullptr && name == "Origin" && (*text == "soInner" || *text == "soOuter"))
        SetOrigin(*text == "soInner" ? soInner : soOuter);
    else
        return false;
    return true;
}

bool TMMScale::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    if (name == "Color") {
        // A value that does not convert to a colour returns false and leaves the colour as it was.
        const auto color = ColorFromValue(value);
        if (color)
            SetColor(*color);
        return color.has_value();
    }
    if (const auto* text = std::get_if<std::string>(&value); text != nullptr && name == "Style") {
        if (*text == "stColor")
            SetStyle(stColor);
        else if (*text == "stLowered")
            SetStyle(stLowered);
        else if (*text == "stRaised")
            SetStyle(stRaised);
        else
            return false;
        return true;
    }
    // Names not handled here go on to the base scale's properties.
    return TMMCustomScale::SetPublishedValue(name, value);
}
