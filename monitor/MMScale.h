// Tick strips: the settings of a scale of tick marks (count, enlarged ticks, size, origin, a line
// joining them, colour and 3-D style) and their drawing into a strip of a canvas, optionally in
// three coloured zones. The level scale uses them beside its labels.
//
// Threading: main thread only, like the controls that own them.
#pragma once

#include "monitor/MMDIBCv.h"

#include <array>

class QPainter;

class EMMScaleError : public EMMError {
public:
    using EMMError::EMMError;
};

enum TMMScaleOrigin { soInner, soOuter };
enum TMMScaleStyle { stColor, stLowered, stRaised };

// Zone colouring of the ticks: ticks beyond limit1 (in ticks out of TickCount) take the second
// colour, beyond limit2 the third. In use only with three different colours, limits in
// 0 <= limit1 <= limit2 <= TickCount and the style stColor.
struct TMMScaleZones {
    std::array<TColor, 3> colors{};
    int limit1 = 0, limit2 = 0;
};

// The settings of one scale. Every change raises OnChange, on which the owner repaints.
class TMMCustomScale : public TObject {
public:
    TNotifyEvent OnChange;

    bool Visible() const { return visible_; }
    void SetVisible(bool value);
    int TickCount() const { return tickCount_; }
    void SetTickCount(int value); // at least 2
    int EnlargeEvery() const { return enlargeEvery_; }
    void SetEnlargeEvery(int value); // at least 1
    int Size() const { return size_; }
    void SetSize(int value); // tick length in pixels, at least 1
    TMMScaleOrigin Origin() const { return origin_; }
    void SetOrigin(TMMScaleOrigin value);
    bool Connect() const { return connect_; }
    void SetConnect(bool value);

    // Pixels across a strip: Size, plus the joining line (1, or 2 in a 3-D style).
    int StripSize() const;
    // Draws the ticks into strip on canvas (nullptr raises EMMScaleError "Canvas needed for this
    // operation"). A horizontal strip runs left to right with its ticks across it. fromFarEdge
    // starts the ticks at the strip's bottom (right) edge instead of its top (left) edge.
    void DrawTicks(QPainter* canvas, const TRect& strip, bool horizontal, bool fromFarEdge,
                   const TMMScaleZones& zones) const;

    // Visible, TickCount, EnlargeEvery, Size, Origin, Connect (and Color, Style where
    // published); false when unknown.
    virtual bool SetPublishedValue(std::string_view name, const TPropertyValue& value);

protected:
    explicit TMMCustomScale(bool visible) : visible_(visible) {}
    TColor ScaleColor() const { return color_; }
    void SetScaleColor(TColor value);
    TMMScaleStyle ScaleStyle() const { return style_; }
    void SetScaleStyle(TMMScaleStyle value);
    void Changed();

private:
    template <typename T> void Set(T& field, T value);
    // One line of the given length from (x, y) along or across the strip, in the scale's style.
    void Line(QPainter& painter, int x, int y, int length, bool vertical, TColor color) const;

    bool visible_;
    int tickCount_ = 11;
    int enlargeEvery_ = 5;
    int size_ = 7;
    TMMScaleOrigin origin_ = soInner;
    bool connect_ = false;
    TColor color_ = clBlack;
    TMMScaleStyle style_ = stColor;
};

// A general scale: visible by default, with its own Color and Style.
class TMMScale : public TMMCustomScale {
public:
    TMMScale() : TMMCustomScale(true) {}
    TColor Color() const { return ScaleColor(); }
    void SetColor(TColor value) { SetScaleColor(value); }
    TMMScaleStyle Style() const { return ScaleStyle(); }
    void SetStyle(TMMScaleStyle value) { SetScaleStyle(value); }
    bool SetPublishedValue(std::string_view name, const TPropertyValue& value) override;
};
