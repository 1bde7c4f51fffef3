/*
 * Draws a decibel scale beside a level meter: tick strips along one or both long edges, and
 * numeric labels between them coloured by the meter's three zones. Every setter stores its value,
 * clamped where it has a range, and calls Changed(). Changes to the nested scale_ settings also
 * reach Changed() through their OnChange handler. paintEvent fills the background, then gets the
 * tick strips and the label area from LabelArea, the zone limits from TickZones, and the label
 * texts and rectangles from Labels. SetPublishedValue maps named property values onto the setters
 * and forwards names starting with "Scale." to scale_.
 */
#include "monitor/MMLevel.h"

#include "monitor/MMLevelInternal.h"

#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>
#include <string>

using level_detail::ClampToInt32;
using level_detail::DirectionFromValue;
using level_detail::EnumFromValue;
using level_detail::KindFromValue;
using level_detail::RoundToInt32;

TMMLevelScale::TMMLevelScale(TMMComponentOwner* owner, QWidget* parent)
    : TMMGraphicControl(owner, parent) {
    // The scale is a plain strip: no frame.
    Bevel().SetBevelOuter(bvNone);
    // The default size of a new scale is 200 by 7 pixels.
    resize(200, 7);
    // "Small Fonts" of 6 points at the desktop's 96 dots per inch, drawn unsmoothed as that
    // bitmap face was; where the face is missing the nearest one stands in.
    font_.setFamilies({"Small Fonts", "DejaVu Sans"});
    font_.setStyleHint(QFont::SansSerif);
    // Six points at 96 dots per inch is 6 * 96 / 72 = 8 pixels.
    font_.setPixelSize(8);
    font_.setStyleStrategy(QFont::NoAntialias);
    // Any change to the nested scale's own settings triggers the same rebuild as this control's
    // setters.
    scale_.OnChange = [this](TObject*) { Changed(); };
}

void TMMLevelScale::SetKind(TMMLevelKind value) {
    // An equal value returns before Changed(), so nothing is repainted.
    if (value == kind_)
        return;
    kind_ = value;
    Changed();
}

void TMMLevelScale::SetDirection(TMMLevelDirection value) {
    if (value == direction_)
        return;
    direction_ = value;
    Changed();
}

void TMMLevelScale::SetScaleTicks(int value) {
    // Labels divides by ScaleTicks - 1, so the value is raised to at least 2; for example 0
    // becomes 2.
    scaleTicks_ = std::max(value, 2);
    Changed();
}

void TMMLevelScale::SetPoint1(int value) {
    // The value is a percentage of full scale where the first zone ends. Point1 and Point2 are
    // each clamped to 1..100 on their own.
    point1_ = std::clamp(value, 1, 100);
    Changed();
}

void TMMLevelScale::SetPoint2(int value) {
    point2_ = std::clamp(value, 1, 100);
    Changed();
}

void TMMLevelScale::SetScaleColor(int zone, TColor value) {
    // Zones are numbered 1 to 3 and map to colors_[0..2]. Any other number is ignored without
    // calling Changed().
    if (zone < 1 || zone > 3)
        return;
    colors_[static_cast<std::size_t>(zone - 1)] = value;
    Changed();
}

void TMMLevelScale::SetSensitivy(int value) {
    // The sensitivity is the decibel value at the bottom of the scale, kept between -90 and -9.
    sensitivity_ = std::clamp(value, -90, -9);
    Changed();
}

void TMMLevelScale::SetLogAmp(bool value) {
    logAmp_ = value;
    Changed();
}

void TMMLevelScale::SetScalePos(TMMScalePos value) {
    scalePos_ = value;
    Changed();
}

void TMMLevelScale::SetFont(const QFont& value) {
    font_ = value;
    Changed();
}

// Returns the rectangle left for labels once a strip of StripSize is taken from the first edge,
// the second edge or both. When strips is given, each strip is appended with a flag telling
// whether its ticks grow from the far edge. While the scale is hidden, the whole widget is
// returned and no strips are added.
TRect TMMLevelScale::LabelArea(std::vector<Strip>* strips) const {
    TRect area{0, 0, width(), height()};
    if (!scale_.Visible())
        return area;
    const QFontMetrics metrics(font_);
    const bool horizontal = kind_ == lkHorizontal;
    const bool reversed = direction_ == dirReversed;
    // Half the "0": the strips line up with the labels' ends.
    const int a =
        (horizontal ? metrics.horizontalAdvance(QStringLiteral("0")) : metrics.height()) / 2;
    const int size = scale_.StripSize();
    const bool first = scalePos_ == spAboveOrLeft || scalePos_ == spBoth;
    const bool second = scalePos_ == spBelowOrRight || scalePos_ == spBoth;
    // Along the strip: from..to.
    const int from = horizontal ? (reversed ? area.Left + a : area.Left - a - 1)
                                : (reversed ? area.Top - a : area.Top + a);
    const int to = horizontal ? (reversed ? area.Right + a - 1 : area.Right - a - 1)
                              : (reversed ? area.Bottom - a - 1 : area.Bottom + a - 1);
    auto add = [&](const TRect& rect, bool fromFarEdge) {
        if (strips != nullptr)
            strips->push_back({rect, fromFarEdge});
    };
    // With outer origin, the first strip's ticks start at its far edge and the second strip's at
    // its near edge. The second strip always takes the opposite flag.
    const bool outer = scale_.Origin() == soOuter;
    if (horizontal) {
        if (first) {
            add({from, area.Top, to, area.Top + size}, outer);
            // Taking each strip's size off the area leaves the labels between the strips.
            area.Top += size;
        }
        if (second) {
            add({from, area.Bottom - size, to, area.Bottom}, !outer);
            area.Bottom -= size;
        }
    } else {
        if (first) {
            add({area.Left, from, area.Left + size, to}, outer);
            area.Left += size;
        }
        if (second) {
            add({area.Right - size, from, area.Right, to}, !outer);
            area.Right -= size;
        }
    }
    return area;
}

// Converts Point1 and Point2 from percentages into tick limits for DrawTicks. When the strip runs
// against the meter, the percentages are mirrored and the colours reversed. For example, Point1 70
// and Point2 90 become low 10 and high 30, with the third colour first.
TMMScaleZones TMMLevelScale::TickZones() const {
    // The zones run against the strip where the meter grows towards its start: upwards on a
    // vertical meter, leftwards on a reversed horizontal one.
    const bool against = (kind_ == lkVertical) != (direction_ == dirReversed);
    TMMScaleZones zones;
    int low = point1_, high = point2_;
    if (against) {
        zones.colors = {colors_[2], colors_[1], colors_[0]};
        low = 100 - point2_;
        high = 100 - point1_;
    } else {
        zones.colors = colors_;
    }
    zones.limit1 = MulDivRound(low - 1, scale_.TickCount(), 100);
    zones.limit2 = MulDivRound(high - 1, scale_.TickCount(), 100);
    return zones;
}

// Computes each label's text, colour and rectangle. Returns nothing when LabelArea leaves an empty
// area.
std::vector<TMMLevelScale::Label> TMMLevelScale::Labels() const {
    std::vector<Label> labels;
    const TRect area = LabelArea(nullptr);
    if (area.IsEmpty())
        return labels;
    const QFontMetrics metrics(font_);
    const int textHeight = metrics.height(); // of "W": every line is as high
    const int sensitivityWidth = metrics.horizontalAdvance(QString::number(sensitivity_));
    const int ticks = scaleTicks_;
    const int last = ticks - 1;
    const bool horizontal = kind_ == lkHorizontal;
    const bool reversed = direction_ == dirReversed;
    const bool symmetric = direction_ == dirSymetric;
    const int extent = horizontal ? width() : height();
    const int length = horizontal ? area.Width() : area.Height();

    // Every step-th label, the smallest step at which the labels fit; at most every last-th
    // (the two ends only) when even they do not.
    const int room = symmetric ? extent / 2 : extent;
    const int labelSize = horizontal ? sensitivityWidth : textHeight;
    int step = 1;
    while (step < last) {
        // For example, with last 10, labels 12 pixels long and room 100: step 1 needs 120, which
        // is too much; step 2 needs 60, which fits, so every second label is shown.
        const int needed = (last / step) * labelSize;
        // A label of zero size makes needed 0 and stops at step 1, which keeps the division out of
        // the loop.
        if (needed <= 0 || room / needed > 0)
            break;
        ++step;
    }

    // Horizontal normal and vertical reversed scales visit positions from the far end, so n counts
    // down from last.
    const bool downwards = horizontal != reversed;
    // The level of label n runs against n where the meter's full scale is at n = 0.
    const bool mirrorLevel = horizontal == reversed;
    // This is the level at the bottom of a linear scale. For example, sensitivity -40 gives
    // FullScale / 100.
    const float linearFloor =
        static_cast<float>(TMMCustomLevel::FullScale / std::pow(10.0, -sensitivity_ / 20.0));
    auto place = [&](const std::string& text, TColor color, int position, bool centred) {
        const int textWidth = metrics.horizontalAdvance(QString::fromStdString(text));
        const int size = horizontal ? textWidth : textHeight;
        // Centred labels straddle their position. Downwards labels end at it, and the others start
        // at it.
        const int offset = centred ? position - size / 2 : downwards ? position - size : position;
        // A label that would reach past either end of the widget is dropped rather than clipped.
        if (offset < 0 || extent < offset + size)
            return;
        TRect rect;
        if (horizontal) {
            rect.Left = area.Left + offset;
            rect.Top = area.Top + (area.Height() - textHeight) / 2;
        } else {
            // Right-aligned in a column as wide as the widest label, centred across the strip.
            const int right =
                area.Right + sensitivityWidth - area.Width() / 2 - sensitivityWidth / 2 - 1;
            rect.Left = right - textWidth;
            rect.Top = area.Top + offset;
        }
        rect.Right = rect.Left + textWidth;
        rect.Bottom = rect.Top + textHeight;
        labels.push_back({text, color, rect});
    };

    for (int visit = 0; visit < ticks; visit += step) {
        const int n = downwards ? last - visit : visit;
        // For example, n 3 of last 10 gives three tenths of FullScale.
        int level = MulDivRound(TMMCustomLevel::FullScale, n, last);
        if (mirrorLevel)
            level = TMMCustomLevel::FullScale - level;
        // A level at or below Point1 percent of full scale takes the first colour, and one at or
        // below Point2 percent the second. Anything above takes the third.
        const TColor color = level <= point1_ * TMMCustomLevel::FullScale / 100   ? colors_[0]
                             : level <= point2_ * TMMCustomLevel::FullScale / 100 ? colors_[1]
                                                                                  : colors_[2];
        int decibels = 0;
        // On a logarithmic scale the decibels step evenly. For example, sensitivity -40 with last
        // 4 gives 0, -10, -20, -30 and -40 as m runs from 0 to 4.
        if (logAmp_) {
            const int m = mirrorLevel ? n : last - n;
            decibels = MulDivRound(m, sensitivity_, last);
        } else {
            // On a linear scale the amplitude steps evenly from linearFloor to full scale. For
            // example, sensitivity -40, last 4 and m 2 give a fraction of 0.505, which is about
            // -5.9 dB and is shown as -6.
            const int m = mirrorLevel ? last - n : n;
            const double fraction =
                (linearFloor + (TMMCustomLevel::FullScale - linearFloor) * m / last) /
                TMMCustomLevel::FullScale;
            decibels = RoundToInt32(20 * std::log10(fraction));
        }
        const std::string text = std::to_string(decibels);
        if (!symmetric) {
            // Adding last / 2 rounds to the nearest pixel. For example, length 101, last 4 and n 1
            // give (100 + 2) / 4 = 25.
            place(text, color, (n * (length - 1) + last / 2) / last, false);
            continue;
        }
        // Both halves: the label on its position in the first half, "+" and its magnitude on
        // the mirrored position in the second; the label at the centre stands alone.
        const int half = (length - 1) / 2;
        // n runs from 0 at the widget's start to last at the centre, where n * half / last equals
        // half.
        const int position = (n * half + last / 2) / last;
        place(text, color, position, true);
        if (n != last)
            place("+" + std::to_string(std::abs(decibels)), color, length - 1 - position, true);
    }
    return labels;
}

void TMMLevelScale::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), QColor(ColorToRgb(Color())));
    painter.setFont(font_);
    std::vector<Strip> strips;
    LabelArea(&strips);
    const TMMScaleZones zones = TickZones();
    for (const Strip& strip : strips)
        scale_.DrawTicks(&painter, strip.rect, kind_ == lkHorizontal, strip.fromFarEdge, zones);
    const QFontMetrics metrics(font_);
    for (const Label& label : Labels()) {
        painter.setPen(QColor(ColorToRgb(label.color)));
        // drawText places text on its baseline, so the label's top is moved down by the font's
        // ascent.
        painter.drawText(QPoint(label.rect.Left, label.rect.Top + metrics.ascent()),
                         QString::fromStdString(label.text));
    }
}

// Returns true only when the name is handled and the value has a usable type and content. Names
// starting with "Scale." go to scale_ with the prefix removed. A colour or enumeration name with
// an unreadable value returns false without changing anything.
bool TMMLevelScale::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    constexpr std::string_view scalePrefix = "Scale.";
    if (name.substr(0, scalePrefix.size()) == scalePrefix)
        return scale_.SetPublishedValue(name.substr(scalePrefix.size()), value);
    const auto* flag = std::get_if<bool>(&value);
    const auto* number = std::get_if<int64_t>(&value);
    if (flag != nullptr && name == "LogAmp") {
        SetLogAmp(*flag);
        return true;
    }
    static constexpr std::array<std::string_view, 3> colorNames = {"Scale1Color", "Scale2Color",
                                                                   "Scale3Color"};
    for (int zone = 1; zone <= 3; ++zone) {
        if (name != colorNames[static_cast<std::size_t>(zone - 1)])
            continue;
        const auto color = ColorFromValue(value);
        if (color)
            SetScaleColor(zone, *color);
        return color.has_value();
    }
    if (name == "Kind") {
        const auto kind = KindFromValue(value);
        if (kind)
            SetKind(*kind);
        return kind.has_value();
    }
    if (name == "Direction") {
        const auto direction = DirectionFromValue(value);
        if (direction)
            SetDirection(*direction);
        return direction.has_value();
    }
    if (name == "ScalePos") {
        const auto position = EnumFromValue<TMMScalePos>(value, {{"spAboveOrLeft", spAboveOrLeft},
                                                                 {"spBelowOrRight", spBelowOrRight},
                                                                 {"spBoth", spBoth}});
        if (position)
            SetScalePos(*position);
        return position.has_value();
    }
    if (number != nullptr) {
        // Integers are saturated to 32 bits before the setters apply their own ranges.
        const int32_t n = ClampToInt32(*number);
        if (name == "ScaleTicks")
            SetScaleTicks(n);
        else if (name == "Point1")
            SetPoint1(n);
        else if (name == "Point2")
            SetPoint2(n);
        else if (name == "Sensitivy")
            SetSensitivy(n);
        else
            return TMMGraphicControl::SetPublishedValue(name, value);
        return true;
    }
    return TMMGraphicControl::SetPublishedValue(name, value);
}

// Here, beside the scale, so that the meter's file needs nothing of the scale.
void RegisterLevelClasses() {
    // Registers a factory under each class name so that components can be created by name.
    RegisterComponentClass("TMMLevel",
                           [](TMMComponentOwner* owner) { return new TMMLevel(owner); });
    RegisterComponentClass("TMMLevelScale",
                           [](TMMComponentOwner* owner) { return new TMMLevelScale(owner); });
}
