// Drawing surfaces of the monitoring displays and the graphic controls that own them: colours of
// the toolkit, rectangles with exclusive right and bottom edges, the bevel frame, the off-screen
// surface TMMDIBCanvas (an image of 8 bits with a palette, or true colour) and the controls
// TMMGraphicControl (a widget with a bevel) and TMMDIBGraphicControl (one with a surface inside
// its bevel).
//
// Threading: widgets and surfaces are used on the main thread only. Every drawing on a surface,
// and every copy of one onto a window, holds the one process-wide drawing lock (TMMDIBDrawing)
// from its beginning to its end, so no two surfaces are drawn at the same time. The drawing lock
// is re-entrant and taken innermost: code holding it takes no other lock.
#pragma once

#include "chain/MMMsgs.h"
#include "chain/MMObj.h"
#include "platform/Threads.h"

#include <QImage>
#include <QRect>
#include <QWidget>

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

// ---- colours and rectangles -----------------------------------------------------------------

// A colour of the toolkit: 0x00BBGGRR.
using TColor = uint32_t;

constexpr TColor clBlack = 0x000000, clMaroon = 0x000080, clGreen = 0x008000, clOlive = 0x008080,
                 clNavy = 0x800000, clPurple = 0x800080, clTeal = 0x808000, clGray = 0x808080,
                 clSilver = 0xC0C0C0, clRed = 0x0000FF, clLime = 0x00FF00, clYellow = 0x00FFFF,
                 clBlue = 0xFF0000, clFuchsia = 0xFF00FF, clAqua = 0xFFFF00, clWhite = 0xFFFFFF;

constexpr TColor RGBColor(int red, int green, int blue) {
    return static_cast<TColor>((red & 0xFF) | (green & 0xFF) << 8 | (blue & 0xFF) << 16);
}
constexpr int ColorRed(TColor color) {
    return static_cast<int>(color & 0xFF);
}
constexpr int ColorGreen(TColor color) {
    return static_cast<int>(color >> 8 & 0xFF);
}
constexpr int ColorBlue(TColor color) {
    return static_cast<int>(color >> 16 & 0xFF);
}
// Opaque Qt colour value of a toolkit colour.
QRgb ColorToRgb(TColor color);
// A colour of a description: a number (0x00BBGGRR) or a name "clAqua" ... "clWhite"; nothing
// for anything else.
std::optional<TColor> ColorFromValue(const TPropertyValue& value);

// A rectangle of the toolkit: Right and Bottom lie just outside it.
struct TRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;

    int Width() const { return Right - Left; }
    int Height() const { return Bottom - Top; }
    bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
    QRect ToQRect() const { return {Left, Top, Right - Left, Bottom - Top}; }
    friend bool operator==(const TRect&, const TRect&) = default;
};

// ---- errors ---------------------------------------------------------------------------------

class EMMDIBError : public EMMError {
public:
    using EMMError::EMMError;
};

// ---- the drawing surface --------------------------------------------------------------------

// Holds the process-wide drawing lock for one drawing.
class TMMDIBDrawing {
public:
    TMMDIBDrawing();
    ~TMMDIBDrawing();
    TMMDIBDrawing(const TMMDIBDrawing&) = delete;
    TMMDIBDrawing& operator=(const TMMDIBDrawing&) = delete;
};

// An off-screen bitmap. At 8 bits its palette holds the 20 fixed colours of the desktop at both
// ends and a colour cube with a grey ramp between them; colours are matched to the nearest entry
// that is not animated. Animated entries (up to 236) take the place of the cube from index 10 on,
// and their colours can be changed without touching a pixel. At 24 bits colours are exact.
class TMMDIBCanvas {
public:
    static constexpr int MaxAnimatedColors = 236;

    TMMDIBCanvas();

    int BitCount() const { return bitCount_; }
    // 8 or 24; anything else raises EMMDIBError "Bitlength not supported yet". Clears the
    // surface to black.
    void SetBitCount(int value);
    int Width() const { return image_.width(); }
    int Height() const { return image_.height(); }
    // Sides below 1 count as 1; the content is cleared to black when the size changes.
    void SetSize(int width, int height);

    // The colour that the fills use from now on.
    void SetColor(TColor color);
    // A pixel value that the fills use from now on: a palette index at 8 bits (so that an
    // animated entry can be drawn in), 0xFFRRGGBB at 24.
    void SetPixel(uint32_t pixel) { pixel_ = pixel; }
    // The pixel value of a colour on this surface (a palette index at 8 bits).
    uint32_t PixelOf(TColor color) const;
    void Fill();
    // Clipped to the surface.
    void FillRect(const TRect& rect);
    // Every second pixel of every second row, from the rectangle's top-left pixel on.
    void FillRectDotted(const TRect& rect);
    // Copies the part of source that overlaps this surface, from the top-left corner.
    void CopyFrom(const TMMDIBCanvas& source);
    // Copies rect of source, a surface of the same size and format, to the same place here.
    void CopyRectFrom(const TMMDIBCanvas& source, const TRect& rect);
    // Paints the surface onto a window (or any paint device) with its top-left at at.
    void DrawTo(QPainter& painter, const QPoint& at) const;

    // Animated palette entries; 8 bits only. More than MaxAnimatedColors raises EMMDIBError
    // "Invalid count of animated colors".
    int AnimatedColors() const { return animatedCount_; }
    void SetAnimatedColors(int count);
    // The palette index of animated entry i (0-based), and its colour.
    int AnimatedIndex(int i) const { return FirstAnimated + i; }
    void SetAnimatedColor(int i, TColor color);

    // The surface's pixels: 1 byte (palette index) or 4 bytes (0xFFRRGGBB) per pixel.
    uint8_t* ScanLine(int y) { return image_.scanLine(y); }
    const QImage& Image() const { return image_; }
    // The colour of one pixel, whatever the depth.
    TColor PixelColor(int x, int y) const;

private:
    static constexpr int FirstAnimated = 10;
    void MakeImage(int width, int height);
    void BuildPalette();
    // rect cut to the surface (empty when it lies outside).
    TRect Clipped(const TRect& rect) const;
    template <typename Pixel> void FillPixels(const TRect& rect, Pixel pixel, int step);

    int bitCount_ = 8;
    QImage image_;
    QList<QRgb> palette_;
    int animatedCount_ = 0;
    uint32_t pixel_ = 0; // the fill colour's pixel value
};

// ---- the bevel frame ------------------------------------------------------------------------

enum TBevelCut { bvNone, bvLowered, bvRaised, bvSpace };
enum TBorderStyle { bsNone, bsSingle };

// The frame around a graphic control's drawing area, outside in: a single border line, the outer
// bevel, the border of BorderWidth pixels, the inner bevel and the space of BorderSpace pixels.
// OnChange is raised after every change.
class TMMBevel : public TObject {
public:
    TNotifyEvent OnChange;

    TBevelCut BevelOuter() const { return bevelOuter_; }
    void SetBevelOuter(TBevelCut value);
    TBevelCut BevelInner() const { return bevelInner_; }
    void SetBevelInner(TBevelCut value);
    int BevelOuterWidth() const { return bevelOuterWidth_; }
    void SetBevelOuterWidth(int value); // at least 1
    int BevelInnerWidth() const { return bevelInnerWidth_; }
    void SetBevelInnerWidth(int value); // at least 1
    TBorderStyle BorderStyle() const { return borderStyle_; }
    void SetBorderStyle(TBorderStyle value);
    int BorderWidth() const { return borderWidth_; }
    void SetBorderWidth(int value); // at least 0
    int BorderSpace() const { return borderSpace_; }
    void SetBorderSpace(int value); // at least 0
    TColor BorderColor() const { return borderColor_; }
    void SetBorderColor(TColor value);
    TColor BorderSpaceColor() const { return borderSpaceColor_; }
    void SetBorderSpaceColor(TColor value);
    TColor BevelHighlight() const { return highlight_; }
    void SetBevelHighlight(TColor value);
    TColor BevelShadow() const { return shadow_; }
    void SetBevelShadow(TColor value);

    // Pixels the frame takes from every side.
    int Inset() const;
    // Draws the frame inside rect and returns what is left inside it.
    TRect Paint(QPainter& painter, const TRect& rect) const;
    // Sets one property of a description ("BevelOuter", "BorderWidth", ...); false when unknown.
    bool SetPublishedValue(std::string_view name, const TPropertyValue& value);

private:
    template <typename T> void Set(T& field, T value);

    TBevelCut bevelOuter_ = bvLowered;
    TBevelCut bevelInner_ = bvNone;
    int bevelOuterWidth_ = 1;
    int bevelInnerWidth_ = 1;
    TBorderStyle borderStyle_ = bsNone;
    int borderWidth_ = 0;
    int borderSpace_ = 0;
    TColor borderColor_ = clBlack;
    TColor borderSpaceColor_ = clBlack;
    TColor highlight_ = clWhite;
    TColor shadow_ = clGray;
};

// ---- graphic controls -----------------------------------------------------------------------

// A widget that is also a component of a description, with a Bevel frame and a Color. Its parent
// is the owner when the owner is a widget. Visible is the control's own flag: a control inside a
// window that is not shown yet is Visible.
class TMMGraphicControl : public QWidget, public TMMComponent {
public:
    explicit TMMGraphicControl(TMMComponentOwner* owner, QWidget* parent = nullptr);

    TColor Color() const { return color_; }
    void SetColor(TColor value);
    TMMBevel& Bevel() { return bevel_; }
    const TMMBevel& Bevel() const { return bevel_; }
    bool Visible() const { return visible_; }
    void SetBounds(int left, int top, int width, int height);
    void setVisible(bool visible) override;

    // Left, Top, Width, Height, Visible, Color and "Bevel.<name>".
    bool SetPublishedValue(std::string_view name, const TPropertyValue& value) override;

protected:
    // The client rectangle inset by the bevel, each side at least 1 pixel long.
    TRect BevelArea() const;
    // The frame and the control's Color inside it.
    void PaintFrame(QPainter& painter) const;
    virtual void ColorChanged() { update(); }
    virtual void BevelChanged() { update(); }
    // After SetBounds: a widget that is not shown yet gets its resize event only when it is.
    virtual void BoundsChanged() {}

private:
    TColor color_ = clBlack;
    TMMBevel bevel_;
    bool visible_ = true;
};

// A graphic control that draws into an off-screen surface of its drawing area (the area inside
// the bevel) and copies the surface onto the window. The area is empty until the first
// UpdateArea, which a derived control's constructor calls once it can lay itself out.
class TMMDIBGraphicControl : public TMMGraphicControl {
public:
    explicit TMMDIBGraphicControl(TMMComponentOwner* owner, QWidget* parent = nullptr);

    TMMDIBCanvas& DIBCanvas() { return canvas_; }
    const TMMDIBCanvas& DIBCanvas() const { return canvas_; }
    // The drawing area in the control's coordinates.
    const TRect& DrawArea() const { return area_; }

protected:
    // Recomputes the drawing area and the surface's size, then calls AreaChanged; nothing when
    // the area stays as it is.
    void UpdateArea();
    virtual void AreaChanged() {}
    // The frame, then the surface at the drawing area.
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void BevelChanged() override;
    void BoundsChanged() override { UpdateArea(); }
    // Schedules a copy of the surface to the window at the drawing area (no paint of the frame).
    void InvalidateDrawArea();

private:
    TMMDIBCanvas canvas_;
    TRect area_;
};
