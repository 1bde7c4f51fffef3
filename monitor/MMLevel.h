// The level meter and its scale. TMMLevel shows the momentary level of PCM audio as a row of
// coloured spots with a falling peak marker; it is a display of the connector: it takes one
// chunk per trigger pass, finds its peak, averages and shapes it, applies the decay and the gain,
// maps the level to spots on a decibel or a linear scale and redraws the bar when the spot count
// or the peak changed. TMMLevelScale is the strip beside a meter that prints the decibel values
// of the meter's scale and can draw tick marks.
//
// Threading: everything runs on the main thread (the connector calls the display operations
// there, inside its capture lock) except the peak fall, which the shared tick list calls every
// 25 ms on its timer thread. The peak fall changes only the peak spot, its countdown and the
// redraw flag, under the meter's peak lock (taken innermost, only for a few field accesses), and
// asks the main thread for a redraw through one posted message at a time; it never touches the
// widget. The meter calls the tick list (suspend, resume) only from its property setters, never
// from the display operations, so it never waits for the tick list inside the connector's lock.
#pragma once

#include "monitor/MMDIBCv.h"
#include "monitor/MMDisplay.h"
#include "monitor/MMScale.h"
#include "monitor/MMTiming.h"
#include "platform/MainThread.h"
#include "sources/MMACMCvt.h" // TMMBits
#include "sources/MMWave.h"   // TMMMode

#include <QFont>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

enum TMMLevelKind { lkHorizontal, lkVertical };
enum TMMLevelDirection { dirNormal, dirReversed, dirSymetric };
// Of TMMMode, a meter takes mMultiChannel for four channels, the only count above two that PCM
// formats have here.
enum TMMScalePos { spAboveOrLeft, spBelowOrRight, spBoth };

class TMMCustomLevel;
// Replaces the built-in drawing of the bar: the display surface, the rectangle (0, 0, bar width,
// bar height), the shown spot count and the peak spot.
using TMMLevelDrawBar = std::function<void(TObject* sender, TMMDIBCanvas& dib, const TRect& rect,
                                           int nSpots, int peak)>;

class TMMCustomLevel : public TMMDIBGraphicControl, public TMMDisplay {
public:
    static constexpr int32_t FullScale = 32767;
    static constexpr int AverageLength = 10; // chunks in the averaging window
    static constexpr int MaxRing = 32;       // levels in the uniform decay's ring

    // Adds the peak-fall entry to the tick list; EOutOfResources when no timer can be had.
    explicit TMMCustomLevel(TMMComponentOwner* owner, QWidget* parent = nullptr);
    ~TMMCustomLevel() override;

    // ---- the display contract (main thread, inside the connector's lock)
    // Refuses anything but 8 or 16-bit PCM with 1, 2 or 4 channels at 4000..100000 Hz with
    // EMMLevelError "Invalid WaveFormat", keeping BitLength and Mode.
    void SetWaveFormat(const WAVEFORMATEX& format) override;
    void ProcessPCMData(const void* chunk) override;
    void ResetData() override;
    int32_t BytesPerStep() const override { return bytesPerStep_; }

    // Shows a level (0..32767 is full scale; the sign is ignored) through the decay, the gain
    // and the mapping, as the analysis does with every averaged chunk.
    void ShowLevel(int32_t level);

    // ---- properties
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value);
    TMMLevelKind Kind() const { return kind_; }
    void SetKind(TMMLevelKind value);
    TMMLevelDirection Direction() const { return direction_; }
    void SetDirection(TMMLevelDirection value);
    int SpotWidth() const { return spotWidth_; }
    void SetSpotWidth(int value); // 1 .. bar length / 3
    int SpotSpace() const { return spotSpace_; }
    void SetSpotSpace(int value); // 0..10
    TColor Bar1Color() const { return barColors_[0]; }
    TColor Bar2Color() const { return barColors_[1]; }
    TColor Bar3Color() const { return barColors_[2]; }
    void SetBarColor(int zone, TColor value); // zone 1..3
    TColor Inactive1Color() const { return inactiveColors_[0]; }
    TColor Inactive2Color() const { return inactiveColors_[1]; }
    TColor Inactive3Color() const { return inactiveColors_[2]; }
    void SetInactiveColor(int zone, TColor value); // zone 1..3
    bool ActiveDoted() const { return activeDoted_; }
    void SetActiveDoted(bool value);
    bool InactiveDoted() const { return inactiveDoted_; }
    void SetInactiveDoted(bool value);
    int Point1() const { return point1_; }
    void SetPoint1(int value); // percent of the spots, 1..100
    int Point2() const { return point2_; }
    void SetPoint2(int value); // percent of the spots, 1..100
    TMMBits BitLength() const { return bitLength_; }
    void SetBitLength(TMMBits value);
    TMMMode Mode() const { return mode_; }
    void SetMode(TMMMode value);
    TMMChannel Channel() const { return channel_; }
    void SetChannel(TMMChannel value) { channel_ = value; }
    int32_t Samples() const { return samples_; }
    void SetSamples(int32_t value); // frames per chunk, at least 1
    int Gain() const { return gain_; }
    void SetGain(int value); // level x (Gain + 8) / 8; values outside -8..32 are ignored
    int Sensitivy() const { return sensitivity_; }
    void SetSensitivy(int value); // decibels at the bottom of the scale, -90..-9
    bool LogAmp() const { return logAmp_; }
    void SetLogAmp(bool value);
    int NumPeaks() const { return numPeaks_; }
    void SetNumPeaks(int value); // 0..5; 0 hides the peak and stops its fall
    int PeakDelay() const;
    void SetPeakDelay(int value); // hold in 50 ms units, 0..50
    int PeakSpeed() const;
    void SetPeakSpeed(int value); // 25 ms ticks per spot of fall, 0..50; 0: the peak vanishes
    TMMDecayMode DecayMode() const { return decayMode_; }
    void SetDecayMode(TMMDecayMode value);
    int Decay() const { return decay_; }
    void SetDecay(int value); // 1..16
    // The shown level in percent of full scale; writing shows clamp(value, 0, 100) percent.
    int Value() const;
    void SetValue(int value);
    int32_t DCOffsetL() const { return dcOffsetL_; }
    void SetDCOffsetL(int32_t value) { dcOffsetL_ = value; }
    int32_t DCOffsetR() const { return dcOffsetR_; }
    void SetDCOffsetR(int32_t value) { dcOffsetR_ = value; }

    // ---- events (main thread)
    TNotifyEvent OnGainOverflow; // the mapped level exceeded the spot count
    TNotifyEvent OnPcmOverflow;  // a chunk's peak reached full scale
    TNotifyEvent OnPaint;        // before every drawing of the bar
    TMMLevelDrawBar OnDrawBar;   // replaces the built-in drawing of the bar
    TNotifyEvent OnIntegral;     // published; the meter never raises it

    // ---- state, for the owner and the tests
    int NumSpots() const { return numSpots_; }
    int Margin() const { return margin_; }
    int Zone1Spots() const { return zone1_; } // p1: the last spot of zone 1
    int Zone2Spots() const { return zone2_; } // p2: the last spot of zone 2
    int ShownSpots() const { return shownSpots_; }
    int PeakSpot() const;
    int PeakCountdown() const;
    int32_t LastPeak() const { return lastPeak_; }   // the last chunk's raw peak
    int32_t LastLevel() const { return lastLevel_; } // the last level shown, before the decay
    // The last level after the decay and the gain, as it was mapped to spots.
    int64_t MappedLevel() const { return mappedLevel_; }
    float DecayFactor() const { return decayFactor_; }
    int RingLength() const { return ringLength_; }
    // The bar area in the control's coordinates, its length and thickness.
    const TRect& BarArea() const { return DrawArea(); }
    int BarLength() const;
    int BarThickness() const;
    // Redraws of the bar so far (each one composes the display surface).
    uint64_t BarDrawings() const { return barDrawings_; }
    // The peak-fall entry of the tick list.
    PTickEntry PeakEntry() const { return peakEntry_; }

    void Loaded() override;
    bool SetPublishedValue(std::string_view name, const TPropertyValue& value) override;

protected:
    void AreaChanged() override;
    void ColorChanged() override;
    void showEvent(QShowEvent* event) override;

private:
    struct PeakState {
        int spot = 0;
        int countdown = 0; // 25 ms ticks until the next fall
        bool redraw = false;
        int delay = 20; // PeakDelay
        int speed = 0;  // PeakSpeed
    };

    // Tick list thread: one 25 ms step of the peak fall.
    void PeakFall();
    // Main thread: the redraw that a fall asked for, unless a shown level made it already.
    void PeakRedraw();
    void Layout();
    void RebuildBackground();
    // Composes the bar on the display surface and schedules its copy to the window.
    void DrawBar(bool onlyChanges = false);
    void Changed(); // after a change of what is seen: the background and the bar
    void ResetDecay();
    void UpdateBytesPerStep();
    int ZoneOf(int spot) const;
    TRect SpotRect(int spot) const;
    void DrawSpot(TMMDIBCanvas& canvas, int spot, TColor color, bool dotted) const;
    void SetSuspended(bool& reason, bool value);
    bool Drawable() const { return enabled_ && Visible(); }
    int32_t ChunkPeak(const void* chunk) const;

    // ---- properties
    bool enabled_ = true;
    TMMLevelKind kind_ = lkHorizontal;
    TMMLevelDirection direction_ = dirNormal;
    int spotWidth_ = 1;
    int spotSpace_ = 1;
    std::array<TColor, 3> barColors_{clAqua, clAqua, clRed};
    std::array<TColor, 3> inactiveColors_{clTeal, clTeal, clMaroon};
    bool activeDoted_ = false;
    bool inactiveDoted_ = false;
    int point1_ = 50;
    int point2_ = 85;
    TMMBits bitLength_ = b8Bit;
    TMMMode mode_ = mMono;
    TMMChannel channel_ = chBoth;
    int32_t samples_ = 50;
    int gain_ = 0;
    int sensitivity_ = -35;
    bool logAmp_ = true;
    int numPeaks_ = 1;
    TMMDecayMode decayMode_ = dmNone;
    int decay_ = 1;
    int32_t dcOffsetL_ = 0;
    int32_t dcOffsetR_ = 0;

    // ---- layout (main thread)
    int numSpots_ = 1;
    int margin_ = 0;
    int zone1_ = 0;
    int zone2_ = 0;
    int32_t bytesPerStep_ = 50;

    // ---- levels (main thread)
    int shownSpots_ = 0;
    int32_t lastPeak_ = 0;
    int32_t lastLevel_ = 0;
    int64_t mappedLevel_ = 0;
    std::array<int64_t, AverageLength> window_{};
    uint16_t collected_ = 0; // values collected since creation, up to AverageLength
    int64_t mean_ = 0;
    float held_ = 0.0f;
    float decayFactor_ = 0.0001f;
    std::array<int32_t, MaxRing> ring_{};
    int ringLength_ = 1;
    int ringIndex_ = 0;
    int filled_ = 0;
    int64_t ringSum_ = 0;

    // ---- the peak, shared with the tick list's thread under peakLock_
    mutable std::mutex peakLock_;
    PeakState peak_;
    // Set by the peak fall when it asks for a redraw, cleared by the redraw on the main thread:
    // at most one request waits. Acquire/release so the redraw sees the fall that asked for it.
    std::atomic<bool> redrawRequested_{false};
    // Carries the peak fall's requests to the main thread.
    static constexpr uint32_t RedrawMessage = 1;
    std::unique_ptr<TMessageWindow> redrawWindow_;

    // ---- drawing (main thread)
    TMMDIBCanvas background_;
    bool backgroundStale_ = false; // a rebuild was skipped while loading or drawn by OnDrawBar
    // What the surface shows of the built-in bar, so that the next drawing changes only the
    // spots that differ; invalid when the surface was drawn otherwise.
    struct DrawnBar {
        bool valid = false;
        int shown = 0;
        int peak = 0;
    } drawn_;
    bool SpotLit(int spot, int shown, int peak) const;
    uint64_t barDrawings_ = 0;
    PTickEntry peakEntry_ = nullptr;
    bool suspendedDisabled_ = false; // the entry is suspended while the meter is disabled
    bool suspendedNoPeaks_ = false;  // and while NumPeaks is 0
};

// The level meter of a description.
class TMMLevel : public TMMCustomLevel {
public:
    using TMMCustomLevel::TMMCustomLevel;
    const char* ClassName() const override { return "TMMLevel"; }
};

// The tick strip settings of a level scale: hidden by default.
class TMMLevScale : public TMMCustomScale {
public:
    TMMLevScale() : TMMCustomScale(false) {}
};

// The strip of decibel labels (and tick marks) beside a level meter.
class TMMLevelScale : public TMMGraphicControl {
public:
    explicit TMMLevelScale(TMMComponentOwner* owner, QWidget* parent = nullptr);
    const char* ClassName() const override { return "TMMLevelScale"; }

    TMMLevelKind Kind() const { return kind_; }
    void SetKind(TMMLevelKind value);
    TMMLevelDirection Direction() const { return direction_; }
    void SetDirection(TMMLevelDirection value);
    int ScaleTicks() const { return scaleTicks_; }
    void SetScaleTicks(int value); // at least 2
    int Point1() const { return point1_; }
    void SetPoint1(int value); // 1..100
    int Point2() const { return point2_; }
    void SetPoint2(int value); // 1..100
    TColor Scale1Color() const { return colors_[0]; }
    TColor Scale2Color() const { return colors_[1]; }
    TColor Scale3Color() const { return colors_[2]; }
    void SetScaleColor(int zone, TColor value); // zone 1..3
    int Sensitivy() const { return sensitivity_; }
    void SetSensitivy(int value); // -90..-9
    bool LogAmp() const { return logAmp_; }
    void SetLogAmp(bool value);
    TMMScalePos ScalePos() const { return scalePos_; }
    void SetScalePos(TMMScalePos value);
    TMMLevScale& Scale() { return scale_; }
    // "Small Fonts" of 8 pixels (6 points), without smoothing; the nearest face stands in.
    const QFont& Font() const { return font_; }
    void SetFont(const QFont& value);

    // One label as painted: its text, colour and rectangle (for the owner and the tests).
    struct Label {
        std::string text;
        TColor color;
        TRect rect;
    };
    // The labels that a paint draws, in the order it draws them.
    std::vector<Label> Labels() const;

    bool SetPublishedValue(std::string_view name, const TPropertyValue& value) override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // The client rectangle less the tick strips; each strip's rectangle and origin.
    struct Strip {
        TRect rect;
        bool fromFarEdge;
    };
    TRect LabelArea(std::vector<Strip>* strips) const;
    TMMScaleZones TickZones() const;
    void Changed() { update(); }

    TMMLevelKind kind_ = lkHorizontal;
    TMMLevelDirection direction_ = dirNormal;
    int scaleTicks_ = 8;
    int point1_ = 50;
    int point2_ = 85;
    std::array<TColor, 3> colors_{clWhite, clWhite, clRed};
    int sensitivity_ = -35;
    bool logAmp_ = true;
    TMMScalePos scalePos_ = spBoth;
    TMMLevScale scale_;
    QFont font_;
};

// Makes "TMMLevel" and "TMMLevelScale" known to descriptions of components.
void RegisterLevelClasses();
