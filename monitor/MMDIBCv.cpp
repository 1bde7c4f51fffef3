/*
 * Implements the monitoring displays' drawing layer: conversion between toolkit and Qt colours,
 * one process-wide re-entrant drawing lock, an off-screen image surface with an optional 256-entry
 * palette, a bevel frame painter and the widgets that combine them. Property setters reached
 * through SetPublishedValue change a control's bevel or colour. A bevel change runs OnChange, then
 * BevelChanged, then UpdateArea, which resizes the surface under the drawing lock and calls
 * AreaChanged. On a repaint the frame and Color are painted with QPainter, then the surface is
 * copied into the drawing area while the lock is held.
 */
#include "monitor/MMDIBCv.h"

#include <QPaintEvent>
#include <QPainter>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <limits>
#include <utility>

// ---- colours --------------------------------------------------------------------------------

QRgb ColorToRgb(TColor color) {
    // TColor keeps red in its low byte while QRgb is 0xFFRRGGBB, so the channels change places:
    // clRed 0x0000FF becomes 0xFFFF0000.
    return qRgb(ColorRed(color), ColorGreen(color), ColorBlue(color));
}

namespace {

TColor RgbToColor(QRgb rgb) {
    return RGBColor(qRed(rgb), qGreen(rgb), qBlue(rgb));
}

// Saturates instead of wrapping, so a description value of 5000000000 becomes INT32_MAX rather
// than a negative number.
int32_t ClampToInt32(int64_t value) {
    return static_cast<int32_t>(
        std::clamp<int64_t>(value, std::numeric_limits<int32_t>::min(), INT32_MAX));
}

} // namespace

// Integers keep only their low 24 bits, so -1 gives clWhite 0xFFFFFF and 0x12345678 gives
// 0x345678. Strings must match one of the sixteen names exactly, case included; any other variant
// gives nothing.
std::optional<TColor> ColorFromValue(const TPropertyValue& value) {
    if (const auto* number = std::get_if<int64_t>(&value))
        return static_cast<TColor>(*number & 0xFFFFFF);
    const auto* name = std::get_if<std::string>(&value);
    if (name == nullptr)
        return std::nullopt;
    static constexpr std::array<std::pair<std::string_view, TColor>, 16> named = {{
        {"clBlack", clBlack},
        {"clMaroon", clMaroon},
        {"clGreen", clGreen},
        {"clOlive", clOlive},
        {"clNavy", clNavy},
        {"clPurple", clPurple},
        {"clTeal", clTeal},
        {"clGray", clGray},
        {"clSilver", clSilver},
        {"clRed", clRed},
        {"clLime", clLime},
        {"clYellow", clYellow},
        {"clBlue", clBlue},
        {"clFuchsia", clFuchsia},
        {"clAqua", clAqua},
        {"clWhite", clWhite},
    }};
    for (const auto& [text, color] : named)
        if (*name == text)
            return color;
    return std::nullopt;
}

// ---- the drawing lock -----------------------------------------------------------------------

namespace {
// Never destroyed: a surface may still be drawn while static objects go away at exit.
TMMCriticalSection& DrawingLock() {
    static auto* lock = new TMMCriticalSection;
    return *lock;
}
} // namespace

TMMDIBDrawing::TMMDIBDrawing() {
    DrawingLock().Enter();
}

TMMDIBDrawing::~TMMDIBDrawing() {
    DrawingLock().Leave();
}

// ---- the drawing surface --------------------------------------------------------------------

namespace {

// The fixed colours of the desktop palette: ten at the start, ten at the end.
constexpr std::array<QRgb, 10> LowStatic = {
    0xFF000000, 0xFF800000, 0xFF008000, 0xFF808000, 0xFF000080,
    0xFF800080, 0xFF008080, 0xFFC0C0C0, 0xFFC0DCC0, 0xFFA6CAF0,
};
constexpr std::array<QRgb, 10> HighStatic = {
    0xFFFFFBF0, 0xFFA0A0A4, 0xFF808080, 0xFFFF0000, 0xFF00FF00,
    0xFFFFFF00, 0xFF0000FF, 0xFFFF00FF, 0xFF00FFFF, 0xFFFFFFFF,
};

} // namespace

// The palette must exist before MakeImage, which installs palette_ as the 8-bit image's colour
// table. The surface starts as 1 x 1 at 8 bits.
TMMDIBCanvas::TMMDIBCanvas() {
    BuildPalette();
    MakeImage(1, 1);
}

// Entries are 10 fixed, then 216 cube colours from index 10, then 20 greys, then 10 fixed, making
// 256 in all. Cube channels step by 51 (0 to 255) and greys run 12, 24 ... 240. Animated entries
// overwrite the cube from index 10 onwards.
void TMMDIBCanvas::BuildPalette() {
    palette_.clear();
    palette_.reserve(256);
    for (QRgb rgb : LowStatic)
        palette_.push_back(rgb);
    // A 6 x 6 x 6 colour cube and a ramp of 20 greys between black and white.
    for (int red = 0; red < 6; ++red)
        for (int green = 0; green < 6; ++green)
            for (int blue = 0; blue < 6; ++blue)
                palette_.push_back(qRgb(red * 51, green * 51, blue * 51));
    for (int grey = 1; grey <= 20; ++grey)
        palette_.push_back(qRgb(grey * 12, grey * 12, grey * 12));
    for (QRgb rgb : HighStatic)
        palette_.push_back(rgb);
}

// Recreating the image discards every pixel. At 8 bits, filling with 0 selects palette entry 0
// (black). At 32 bits the second fill replaces that with opaque black 0xFF000000.
void TMMDIBCanvas::MakeImage(int width, int height) {
    if (bitCount_ == 8) {
        image_ = QImage(width, height, QImage::Format_Indexed8);
        image_.setColorTable(palette_);
    } else {
        image_ = QImage(width, height, QImage::Format_RGB32);
    }
    image_.fill(0u); // palette entry 0 is black
    if (bitCount_ != 8)
        image_.fill(ColorToRgb(clBlack));
}

// The depth is validated before the no-change test, so an invalid value throws even when nothing
// would change. A real change rebuilds the image at the current size and clears it.
void TMMDIBCanvas::SetBitCount(int value) {
    if (value != 8 && value != 24)
        throw EMMDIBError("Bitlength not supported yet");
    if (value == bitCount_)
        return;
    bitCount_ = value;
    MakeImage(image_.width(), image_.height());
}

// An unchanged size keeps the content; any other size clears it.
void TMMDIBCanvas::SetSize(int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (width != image_.width() || height != image_.height())
        MakeImage(width, height);
}

// At 8 bits this finds the non-animated entry nearest by squared RGB distance, and the strict <
// keeps the lower index on ties. For clRed (255,0,0), cube entry 10 + 5*36 = 190 matches exactly
// before fixed entry 249 does, so 190 is returned.
uint32_t TMMDIBCanvas::PixelOf(TColor color) const {
    const QRgb rgb = ColorToRgb(color);
    if (bitCount_ != 8)
        return rgb;
    int best = 0;
    int bestDistance = INT_MAX;
    for (int i = 0; i < palette_.size(); ++i) {
        // The skipped range is [10, 10 + animatedCount_).
        if (i >= FirstAnimated && i < FirstAnimated + animatedCount_)
            continue; // animated entries change their colour: never a match
        const int red = qRed(palette_[i]) - qRed(rgb);
        const int green = qGreen(palette_[i]) - qGreen(rgb);
        const int blue = qBlue(palette_[i]) - qBlue(rgb);
        const int distance = red * red + green * green + blue * blue;
        if (distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    return static_cast<uint32_t>(best);
}

void TMMDIBCanvas::SetColor(TColor color) {
    pixel_ = PixelOf(color);
}

// The result has Right <= Left or Bottom <= Top when rect misses the surface, which IsEmpty
// reports.
TRect TMMDIBCanvas::Clipped(const TRect& rect) const {
    return {std::max(rect.Left, 0), std::max(rect.Top, 0), std::min(rect.Right, image_.width()),
            std::min(rect.Bottom, image_.height())};
}

// Pixel is uint8_t at 8 bits and uint32_t at 32, so that one store writes exactly one pixel.
template <typename Pixel> void TMMDIBCanvas::FillPixels(const TRect& rect, Pixel pixel, int step) {
    // The dots keep their places relative to the rectangle's corner when it is clipped.
    const TRect clipped = Clipped(rect);
    if (clipped.IsEmpty())
        return;
    const int left = clipped.Left, top = clipped.Top, right = clipped.Right,
              bottom = clipped.Bottom;
    // This rounds the clipped edge up to the next multiple of step from the unclipped corner. For
    // rect.Left = -3, clipped left 0 and step 2: (0+3)%2 = 1 and (2-1)%2 = 1, so firstX = 1,
    // staying on the grid -3, -1, 1.
    const int firstX = left + (step - (left - rect.Left) % step) % step;
    const int firstY = top + (step - (top - rect.Top) % step) % step;
    uint8_t* bits = image_.bits(); // the image is never shared: no copy here
    const auto stride = static_cast<std::size_t>(image_.bytesPerLine());
    for (int y = firstY; y < bottom; y += step) {
        // Rows are addressed by bytesPerLine because Qt pads each line to 4 bytes, so a 5-pixel
        // 8-bit row takes 8 bytes.
        auto* line = reinterpret_cast<Pixel*>(bits + static_cast<std::size_t>(y) * stride);
        if (step == 1) {
            std::fill(line + left, line + right, pixel);
            continue;
        }
        for (int x = firstX; x < right; x += step)
            line[x] = pixel;
    }
}

void TMMDIBCanvas::Fill() {
    FillRect({0, 0, image_.width(), image_.height()});
}

// At 8 bits only the low byte of pixel_ is stored.
void TMMDIBCanvas::FillRect(const TRect& rect) {
    if (bitCount_ == 8)
        FillPixels(rect, static_cast<uint8_t>(pixel_), 1);
    else
        FillPixels(rect, pixel_, 1);
}

void TMMDIBCanvas::FillRectDotted(const TRect& rect) {
    if (bitCount_ == 8)
        FillPixels(rect, static_cast<uint8_t>(pixel_), 2);
    else
        FillPixels(rect, pixel_, 2);
}

// If the formats differ, a converted copy in this surface's format, using its palette, is read
// instead. Only the top-left overlap is written: a 100 x 50 source into an 80 x 60 surface copies
// 50 rows of 80 pixels and leaves the rest untouched.
void TMMDIBCanvas::CopyFrom(const TMMDIBCanvas& source) {
    if (&source == this)
        return;
    const QImage converted = source.image_.format() == image_.format()
                                 ? QImage()
                                 : source.image_.convertToFormat(image_.format(), palette_);
    const QImage& from = converted.isNull() ? source.image_ : converted;
    const int rows = std::min(from.height(), image_.height());
    // depth()/8 is 1 byte per pixel at 8 bits and 4 at 32.
    const auto bytes = static_cast<std::size_t>(std::min(from.width(), image_.width())) *
                       static_cast<std::size_t>(image_.depth() / 8);
    // Row by row into the surface's own pixels: no allocation, no sharing of the source's data.
    for (int y = 0; y < rows; ++y)
        std::memcpy(image_.scanLine(y), from.constScanLine(y), bytes);
}

// Nothing happens unless both surfaces match in size and format, so both share one stride and the
// same byte offsets. For clipped.Left = 3 at 32 bits, copying starts 12 bytes into each row.
void TMMDIBCanvas::CopyRectFrom(const TMMDIBCanvas& source, const TRect& rect) {
    if (&source == this || source.image_.format() != image_.format() ||
        source.image_.size() != image_.size())
        return;
    const TRect clipped = Clipped(rect);
    if (clipped.IsEmpty())
        return;
    const auto pixelBytes = static_cast<std::size_t>(image_.depth() / 8);
    const auto offset = static_cast<std::size_t>(clipped.Left) * pixelBytes;
    const auto bytes = static_cast<std::size_t>(clipped.Right - clipped.Left) * pixelBytes;
    for (int y = clipped.Top; y < clipped.Bottom; ++y)
        std::memcpy(image_.scanLine(y) + offset, source.image_.constScanLine(y) + offset, bytes);
}

void TMMDIBCanvas::DrawTo(QPainter& painter, const QPoint& at) const {
    painter.drawImage(at, image_);
}

// The count is checked before the depth. Lowering the count leaves the old animated colours in the
// palette, where PixelOf can match them again.
void TMMDIBCanvas::SetAnimatedColors(int count) {
    if (count < 0 || count > MaxAnimatedColors)
        throw EMMDIBError("Invalid count of animated colors");
    if (bitCount_ != 8)
        throw EMMDIBError("Bitlength not supported yet");
    animatedCount_ = count;
}

// Indices outside the current count are ignored. Both copies of the palette are updated: palette_
// serves matching and PixelColor, and the image's table serves drawing, so pixels already holding
// that index change colour without being rewritten.
void TMMDIBCanvas::SetAnimatedColor(int i, TColor color) {
    if (i < 0 || i >= animatedCount_)
        return;
    palette_[FirstAnimated + i] = ColorToRgb(color);
    image_.setColor(FirstAnimated + i, ColorToRgb(color));
}

// Coordinates outside the surface read as clBlack.
TColor TMMDIBCanvas::PixelColor(int x, int y) const {
    if (!image_.valid(x, y))
        return clBlack;
    if (bitCount_ == 8)
        return RgbToColor(palette_[image_.pixelIndex(x, y)]);
    return RgbToColor(image_.pixel(x, y));
}

// ---- the bevel frame ------------------------------------------------------------------------

template <typename T> void TMMBevel::Set(T& field, T value) {
    // The value is compared after the setter clamps it, so SetBorderWidth(-5) while the width is 0
    // raises no OnChange.
    if (field == value)
        return;
    field = value;
    if (OnChange)
        OnChange(this);
}

void TMMBevel::SetBevelOuter(TBevelCut value) {
    Set(bevelOuter_, value);
}
void TMMBevel::SetBevelInner(TBevelCut value) {
    Set(bevelInner_, value);
}
void TMMBevel::SetBevelOuterWidth(int value) {
    Set(bevelOuterWidth_, std::max(value, 1));
}
void TMMBevel::SetBevelInnerWidth(int value) {
    Set(bevelInnerWidth_, std::max(value, 1));
}
void TMMBevel::SetBorderStyle(TBorderStyle value) {
    Set(borderStyle_, value);
}
void TMMBevel::SetBorderWidth(int value) {
    Set(borderWidth_, std::max(value, 0));
}
void TMMBevel::SetBorderSpace(int value) {
    Set(borderSpace_, std::max(value, 0));
}
void TMMBevel::SetBorderColor(TColor value) {
    Set(borderColor_, value);
}
void TMMBevel::SetBorderSpaceColor(TColor value) {
    Set(borderSpaceColor_, value);
}
void TMMBevel::SetBevelHighlight(TColor value) {
    Set(highlight_, value);
}
void TMMBevel::SetBevelShadow(TColor value) {
    Set(shadow_, value);
}

// The inset sums the same layers that Paint draws. With bsSingle, a lowered outer bevel of 1,
// BorderWidth 2, a raised inner bevel of 2 and BorderSpace 1, it is 1+1+2+2+1 = 7.
int TMMBevel::Inset() const {
    return borderWidth_ + borderSpace_ + (bevelOuter_ != bvNone ? bevelOuterWidth_ : 0) +
           (bevelInner_ != bvNone ? bevelInnerWidth_ : 0) + (borderStyle_ != bsNone ? 1 : 0);
}

namespace {

// Empty or inverted extents draw nothing.
void FillRect(QPainter& painter, int left, int top, int right, int bottom, TColor color) {
    if (right > left && bottom > top)
        painter.fillRect(QRect(left, top, right - left, bottom - top), QColor(ColorToRgb(color)));
}

// width rings of edges: the top and left ones in topLeft, the bottom and right ones in
// bottomRight. Returns the rectangle inside them.
TRect Frame3D(QPainter& painter, TRect rect, int width, TColor topLeft, TColor bottomRight) {
    // Each ring shrinks the rectangle by one pixel per side. The top row stops one pixel short of
    // the right edge and the left column one pixel short of the bottom, so both far corners take
    // bottomRight. The loop stops once the rectangle is empty, so {0,0,4,4} with width 3 draws
    // only two rings.
    for (int i = 0; i < width && !rect.IsEmpty(); ++i) {
        FillRect(painter, rect.Left, rect.Top, rect.Right - 1, rect.Top + 1, topLeft);
        FillRect(painter, rect.Left, rect.Top, rect.Left + 1, rect.Bottom - 1, topLeft);
        FillRect(painter, rect.Right - 1, rect.Top, rect.Right, rect.Bottom, bottomRight);
        FillRect(painter, rect.Left, rect.Bottom - 1, rect.Right, rect.Bottom, bottomRight);
        rect = {rect.Left + 1, rect.Top + 1, rect.Right - 1, rect.Bottom - 1};
    }
    return rect;
}

// A width of 0 draws nothing and returns rect unchanged.
TRect Band(QPainter& painter, const TRect& rect, int width, TColor color) {
    return Frame3D(painter, rect, width, color, color);
}

} // namespace

// The drawing order matches Inset's sum, so unless a layer empties the rectangle the result is
// rect shrunk by Inset() on each side.
TRect TMMBevel::Paint(QPainter& painter, const TRect& rect) const {
    TRect inner = rect;
    if (borderStyle_ != bsNone)
        inner = Band(painter, inner, 1, borderColor_);
    auto bevel = [&](TBevelCut cut, int width) {
        switch (cut) {
        case bvLowered:
            inner = Frame3D(painter, inner, width, shadow_, highlight_);
            break;
        case bvRaised:
            inner = Frame3D(painter, inner, width, highlight_, shadow_);
            break;
        case bvSpace:
            inner = Band(painter, inner, width, borderSpaceColor_);
            break;
        case bvNone:
            break;
        }
    };
    bevel(bevelOuter_, bevelOuterWidth_);
    inner = Band(painter, inner, borderWidth_, borderColor_);
    bevel(bevelInner_, bevelInnerWidth_);
    return Band(painter, inner, borderSpace_, borderSpaceColor_);
}

// Bevel cuts and BorderStyle need their exact enum names as strings. Colours accept whatever
// ColorFromValue accepts. Widths need integers, which are clamped to int32 and then by their
// setters, so BevelOuterWidth 0 becomes 1. Any other name or value type returns false.
bool TMMBevel::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    const auto* number = std::get_if<int64_t>(&value);
    const auto* text = std::get_if<std::string>(&value);
    auto cut = [&]() -> std::optional<TBevelCut> {
        if (text == nullptr)
            return std::nullopt;
        if (*text == "bvNone")
            return bvNone;
        if (*text == "bvLowered")
            return bvLowered;
        if (*text == "bvRaised")
            return bvRaised;
        if (*text == "bvSpace")
            return bvSpace;
        return std::nullopt;
    };
    if (name == "BevelOuter" || name == "BevelInner") {
        const auto found = cut();
        if (!found)
            return false;
        name == "BevelOuter" ? SetBevelOuter(*found) : SetBevelInner(*found);
        return true;
    }
    if (name == "BorderStyle" && text != nullptr && (*text == "bsNone" || *text == "bsSingle")) {
        SetBorderStyle(*text == "bsNone" ? bsNone : bsSingle);
        return true;
    }
    if (name == "BorderColor" || name == "BorderSpaceColor" || name == "BevelHighlight" ||
        name == "BevelShadow") {
        const auto color = ColorFromValue(value);
        if (!color)
            return false;
        if (name == "BorderColor")
            SetBorderColor(*color);
        else if (name == "BorderSpaceColor")
            SetBorderSpaceColor(*color);
        else if (name == "BevelHighlight")
            SetBevelHighlight(*color);
        else
            SetBevelShadow(*color);
        return true;
    }
    // For example, a BorderStyle other than its two names ends up here and returns false.
    if (number == nullptr)
        return false;
    const int32_t n = ClampToInt32(*number);
    if (name == "BevelOuterWidth")
        SetBevelOuterWidth(n);
    else if (name == "BevelInnerWidth")
        SetBevelInnerWidth(n);
    else if (name == "BorderWidth")
        SetBorderWidth(n);
    else if (name == "BorderSpace")
        SetBorderSpace(n);
    else
        return false;
    return true;
}

// ---- graphic controls -----------------------------------------------------------------------

TMMGraphicControl::TMMGraphicControl(TMMComponentOwner* owner, QWidget* parent)
    : QWidget(parent != nullptr ? parent : dynamic_cast<QWidget*>(owner)), TMMComponent(owner) {
    // The control paints every pixel of its rectangle itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Routes every bevel change through the virtual BevelChanged, so a surface control can resize
    // its surface.
    bevel_.OnChange = [this](TObject*) { BevelChanged(); };
}

void TMMGraphicControl::SetColor(TColor value) {
    if (value == color_)
        return;
    color_ = value;
    ColorChanged();
}

// Negative sizes become 0. BoundsChanged runs even when the geometry did not change.
void TMMGraphicControl::SetBounds(int left, int top, int width, int height) {
    setGeometry(left, top, std::max(width, 0), std::max(height, 0));
    BoundsChanged();
}

// visible_ keeps the requested flag, which differs from isVisible() while an ancestor is hidden.
void TMMGraphicControl::setVisible(bool visible) {
    visible_ = visible;
    QWidget::setVisible(visible);
}

// For a 20 x 10 control with inset 6 the area is {6,6,14,4}, and Bottom is raised to 7, giving 8 x
// 1.
TRect TMMGraphicControl::BevelArea() const {
    const int inset = bevel_.Inset();
    TRect area{inset, inset, width() - inset, height() - inset};
    area.Right = std::max(area.Right, area.Left + 1);
    area.Bottom = std::max(area.Bottom, area.Top + 1);
    return area;
}

void TMMGraphicControl::PaintFrame(QPainter& painter) const {
    const TRect inside = bevel_.Paint(painter, {0, 0, width(), height()});
    FillRect(painter, inside.Left, inside.Top, inside.Right, inside.Bottom, color_);
}

// A "Bevel." prefix is removed and the rest goes to the bevel. Visible needs a bool. Left, Top,
// Width and Height need integers and keep the other three from the current geometry. Every other
// case goes to TMMComponent.
bool TMMGraphicControl::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    constexpr std::string_view bevelPrefix = "Bevel.";
    if (name.substr(0, bevelPrefix.size()) == bevelPrefix)
        return bevel_.SetPublishedValue(name.substr(bevelPrefix.size()), value);
    if (const auto* flag = std::get_if<bool>(&value); flag != nullptr && name == "Visible") {
        setVisible(*flag);
        return true;
    }
    if (name == "Color") {
        if (auto color = ColorFromValue(value)) {
            SetColor(*color);
            return true;
        }
        return false;
    }
    if (const auto* number = std::get_if<int64_t>(&value)) {
        const int32_t n = ClampToInt32(*number);
        if (name == "Left")
            SetBounds(n, y(), width(), height());
        else if (name == "Top")
            SetBounds(x(), n, width(), height());
        else if (name == "Width")
            SetBounds(x(), y(), n, height());
        else if (name == "Height")
            SetBounds(x(), y(), width(), n);
        else
            return TMMComponent::SetPublishedValue(name, value);
        return true;
    }
    return TMMComponent::SetPublishedValue(name, value);
}

TMMDIBGraphicControl::TMMDIBGraphicControl(TMMComponentOwner* owner, QWidget* parent)
    : TMMGraphicControl(owner, parent) {}

// The lock is held only while the surface is resized, which clears it if the size changes, and it
// is released before AreaChanged runs.
void TMMDIBGraphicControl::UpdateArea() {
    const TRect area = BevelArea();
    if (area == area_)
        return;
    area_ = area;
    {
        TMMDIBDrawing drawing;
        canvas_.SetSize(area_.Width(), area_.Height());
    }
    AreaChanged();
}

// Only the drawing area is repainted, so paintEvent skips the frame.
void TMMDIBGraphicControl::InvalidateDrawArea() {
    update(area_.ToQRect());
}

// If the damaged rectangle lies wholly inside the drawing area, the surface covers it and the
// frame is not repainted. The surface copy holds the drawing lock so that no other surface is
// drawn at the same time.
void TMMDIBGraphicControl::paintEvent(QPaintEvent* event) {
    QPainter painter(this);
    if (!area_.ToQRect().contains(event->rect()))
        PaintFrame(painter);
    TMMDIBDrawing drawing;
    canvas_.DrawTo(painter, QPoint(area_.Left, area_.Top));
}

void TMMDIBGraphicControl::resizeEvent(QResizeEvent*) {
    UpdateArea();
}

// The inset may have changed, so the area is recomputed. The full update() then repaints the
// frame, which UpdateArea does not schedule.
void TMMDIBGraphicControl::BevelChanged() {
    UpdateArea();
    update();
}
