/*
 * Turns chunks of PCM audio into a lit spot count on a bar and draws it. ChunkPeak finds the
 * largest sample magnitude on the chosen channel. ProcessPCMData averages the peaks of the last
 * ten chunks. ShowLevel runs that average through the decay mode and the gain, then through a
 * decibel or linear mapping, to get a spot count and a held peak. DrawBar lays the spots over a
 * cached unlit background, redrawing only the spots that changed where it can. PeakFall runs on
 * the tick list's thread, changes the peak only under peakLock_, and posts one message that
 * PeakRedraw handles on the main thread; setters clamp their input and rebuild the layout,
 * background or bar.
 */
#include "monitor/MMLevel.h"

#include "monitor/MMLevelInternal.h"
#include "processing/MMPCM.h"
#include "sources/MMWaveIO.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <string>
#include <utility>

namespace level_detail {

// Saturates instead of wrapping: 5000000000 becomes INT32_MAX and INT32_MIN - 1 becomes INT32_MIN.
int32_t ClampToInt32(int64_t value) {
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Round half to even, saturated to 32 bits.
int32_t RoundToInt32(double value) {
    // NaN has no integer value, so it gives 0; every other value is rounded first and clamped
    // after, so infinities saturate.
    if (std::isnan(value))
        return 0;
    return static_cast<int32_t>(
        std::clamp(std::nearbyint(value), double{INT32_MIN}, double{INT32_MAX}));
}

// SetPublishedValue treats an empty result as a refused value and reports false for it.
std::optional<TMMLevelKind> KindFromValue(const TPropertyValue& value) {
    return EnumFromValue<TMMLevelKind>(
        value, {{"lkHorizontal", lkHorizontal}, {"lkVertical", lkVertical}});
}

std::optional<TMMLevelDirection> DirectionFromValue(const TPropertyValue& value) {
    return EnumFromValue<TMMLevelDirection>(
        value,
        {{"dirNormal", dirNormal}, {"dirReversed", dirReversed}, {"dirSymetric", dirSymetric}});
}

} // namespace level_detail

using level_detail::ClampToInt32;
using level_detail::DirectionFromValue;
using level_detail::EnumFromValue;
using level_detail::KindFromValue;
using level_detail::RoundToInt32;

namespace {

// The largest magnitude a chunk's peak is counted with: a 16-bit sample moved by a DC offset of up
// to full scale. Larger offsets cannot push the level further, and every later sum stays in range.
constexpr int64_t PeakLimit = 2 * int64_t{TMMCustomLevel::FullScale} + 1;

// The shaping of a level before it enters the averaging window.
int64_t Curve(int64_t peak) {
    // Values below 33 pass unchanged; above that, a quadratic is used whose constant term steps up
    // at 230. Example: peak 100 gives -0.0758 + 124.245 + 70.712 = 194.88, which the cast
    // truncates to 194.
    if (peak < 33)
        return peak;
    const double p = static_cast<double>(peak);
    const double offset = peak < 230 ? 70.712 : 181.712;
    return static_cast<int64_t>(-7.57611e-6 * p * p + 1.24245 * p + offset);
}

} // namespace

// ---- the level meter ------------------------------------------------------------------------

TMMCustomLevel::TMMCustomLevel(TMMComponentOwner* owner, QWidget* parent)
    : TMMDIBGraphicControl(owner, parent) {
    // The background gets the same bit count as the display surface, because DrawBar copies its
    // rectangles straight into the surface.
    DIBCanvas().SetBitCount(24);
    background_.SetBitCount(24);
    resize(200, 17);
    UpdateArea();
    UpdateBytesPerStep();
    // The callback ignores the message's fields, so any message posted here ends in PeakRedraw on
    // the thread of the message window.
    redrawWindow_ =
        std::make_unique<TMessageWindow>([this](uint32_t, intptr_t, intptr_t) { PeakRedraw(); });
    // The entry's data pointer is this, but the lambda uses its own capture; a null entry makes
    // the constructor throw before the meter can be used.
    peakEntry_ = TickListAdd(
        TickListPeriodMs, [this](PTickEntry, void*) { PeakFall(); }, this);
    if (peakEntry_ == nullptr)
        throw EOutOfResources();
}

TMMCustomLevel::~TMMCustomLevel() {
    // Once this returns the peak fall neither runs nor comes again; a redraw it asked for is
    // dropped with the message window.
    TickListRemove(peakEntry_);
}

// ---- display contract

void TMMCustomLevel::SetWaveFormat(const WAVEFORMATEX& format) {
    if (!IsValidPCMFormat(&format))
        throw EMMLevelError(LoadResStr(SInvalidWaveFormat));
    // Any bit count other than 16 is taken as 8-bit, and any channel count other than 1 or 2 as
    // mMultiChannel; the check above decides which formats get this far.
    SetBitLength(format.wBitsPerSample == 16 ? b16Bit : b8Bit);
    SetMode(format.nChannels == 1 ? mMono : format.nChannels == 2 ? mStereo : mMultiChannel);
}

// Reads samples_ frames, so the chunk must hold at least BytesPerStep bytes; mMultiChannel frames
// are four samples wide.
int32_t TMMCustomLevel::ChunkPeak(const void* chunk) const {
    const auto* bytes = static_cast<const uint8_t*>(chunk);
    const int channels = mode_ == mMono ? 1 : mode_ == mStereo ? 2 : 4;
    // The offsets are subtracted: stored negated, as the samples' own zero moves.
    const int64_t left = -int64_t{dcOffsetL_};
    const int64_t right = -int64_t{dcOffsetR_};
    // memcpy reads the 16-bit sample in machine byte order without needing the chunk to be 2-byte
    // aligned.
    auto sample16 = [bytes](int32_t index) {
        int16_t value = 0;
        std::memcpy(&value, bytes + 2 * static_cast<std::size_t>(index), sizeof value);
        return int64_t{value};
    };
    auto sample8 = [bytes](int32_t index) { return int64_t{bytes[index]}; };
    int64_t peak = 0;
    for (int32_t i = 0; i < samples_; ++i) {
        // Frame i: the first sample, and the second (the right channel) of a stereo or
        // four-channel frame, whose other channels are not measured.
        const int32_t first = i * channels;
        int64_t value = 0;
        if (bitLength_ == b16Bit) {
            // Mono and chLeft read the first sample, chRight the second, and chBoth the mean of
            // the two offset samples, so a left of 1000 and a right of -1000 give 0.
            if (mode_ == mMono || channel_ == chLeft)
                value = sample16(first) + left;
            else if (channel_ == chRight)
                value = sample16(first + 1) + right;
            else
                value = (sample16(first) + left + sample16(first + 1) + right) / 2;
        } else {
            // 8-bit samples are unsigned around 128 and are scaled by 256 to the 16-bit range: 255
            // gives 32512 and 0 gives -32768 with no offset.
            if (mode_ == mMono || channel_ == chLeft)
                value = (sample8(first) + left - 128) * 256;
            else if (channel_ == chRight)
                value = (sample8(first + 1) + right - 128) * 256;
            else
                value = ((sample8(first) + left + sample8(first + 1) + right) / 2 - 128) * 256;
        }
        // Taking the magnitude in 64 bits keeps -32768 plus any 32-bit offset from overflowing.
        peak = std::max(peak, value < 0 ? -value : value);
    }
    // Example: a 16-bit sample of -32768 with DCOffsetL 32767 gives -65535, exactly PeakLimit;
    // offsets further out are capped here.
    return static_cast<int32_t>(std::min(peak, PeakLimit));
}

// A disabled or hidden meter measures nothing, so the window, the decay and the peak keep their
// state until the next drawable chunk.
void TMMCustomLevel::ProcessPCMData(const void* chunk) {
    if (!Drawable() || chunk == nullptr)
        return;
    int64_t peak = ChunkPeak(chunk);
    // Fires for any chunk reaching 32767, including chunks that get there only through a DC
    // offset.
    if (peak >= FullScale && OnPcmOverflow)
        OnPcmOverflow(this);
    // Stored before Curve, so LastPeak always shows the raw chunk peak.
    lastPeak_ = static_cast<int32_t>(peak);
    // For the first AverageLength chunks since construction, the raw peak goes in without Curve.
    // The first chunk leaves mean_ at 0, and peaks 100 then 200 show 0 and then 100. ResetData
    // does not restart this filling.
    if (collected_ < AverageLength) {
        // Filling the window: the mean of the values before this one.
        window_[collected_] = peak;
        if (collected_ > 0)
            mean_ = std::accumulate(window_.begin(), window_.begin() + collected_, int64_t{0}) /
                    collected_;
        ++collected_;
    } else {
        // Moves every value one slot toward the end and drops the oldest, so window_[0] always
        // holds the newest value.
        std::copy_backward(window_.begin(), window_.end() - 1, window_.end());
        peak = Curve(peak);
        window_[0] = peak;
        // Once the window is full, the mean divides by AverageLength and truncates.
        mean_ = std::accumulate(window_.begin(), window_.end(), int64_t{0}) / AverageLength;
    }
    ShowLevel(static_cast<int32_t>(mean_));
}

// The peak is cleared under the lock so that the tick thread sees either the old peak or none.
// window_, collected_ and mean_ are kept, so averaging goes on from earlier chunks.
void TMMCustomLevel::ResetData() {
    {
        std::lock_guard lock(peakLock_);
        peak_.spot = 0;
        peak_.countdown = 0;
        peak_.redraw = false;
    }
    shownSpots_ = 0;
    lastLevel_ = 0;
    mappedLevel_ = 0;
    ResetDecay();
    DrawBar();
}

void TMMCustomLevel::ShowLevel(int32_t level) {
    // The sign is dropped in 64 bits, so INT32_MIN gives 2147483648, which lastLevel_ stores as
    // INT32_MAX.
    int64_t b = std::abs(int64_t{level});
    lastLevel_ = ClampToInt32(b);
    {
        std::lock_guard lock(peakLock_);
        // Silence with nothing lit and no peak to redraw returns before the decay, so held_ and
        // the ring do not advance.
        if (b == 0 && shownSpots_ == 0 && !peak_.redraw)
            return;
    }

    // ringIndex_ and filled_ advance in every decay mode, although only dmUniform reads the ring.
    if (decayMode_ != dmNone) {
        if (++ringIndex_ >= ringLength_)
            ringIndex_ = 0;
        filled_ = std::min(filled_ + 1, ringLength_);
        switch (decayMode_) {
        case dmStepUp:
            // The held level shrinks by decayFactor_ on each call and jumps to any higher level.
            // Example with Decay 1 (factor 0.01): held 10000, then a level of 50, gives held 100,
            // and 100 is shown.
            held_ = held_ * decayFactor_;
            if (static_cast<float>(b) > held_)
                held_ = static_cast<float>(b);
            else
                b = static_cast<int64_t>(held_);
            break;
        case dmExponential:
            // A one-pole smoothing: a steady level pulls held_ toward itself, and floor keeps the
            // shown value at or below held_.
            held_ = held_ * decayFactor_ + (1.0f - decayFactor_) * static_cast<float>(b);
            b = static_cast<int64_t>(std::floor(held_));
            break;
        case dmUniform:
            // A running sum: the slot about to be overwritten is subtracted and the new level
            // added, so ringSum_ equals the ring's sum. Dividing by filled_ averages only the
            // slots written since the last reset. With Decay 2 (ring of 2), levels 100 then 300
            // show 100, then 200.
            ringSum_ += b - ring_[static_cast<std::size_t>(ringIndex_)];
            ring_[static_cast<std::size_t>(ringIndex_)] = static_cast<int32_t>(b);
            b = ringSum_ / filled_;
            break;
        case dmNone:
            break;
        }
    }

    // Gain counts in eighths: 0 keeps the level, 8 doubles it, -8 zeroes it and 32 multiplies it
    // by 5; the division truncates.
    const int64_t g = b * (gain_ + 8) / 8;
    mappedLevel_ = g;
    const int spots = numSpots_;
    const double sensitivity = sensitivity_;
    double exact = 0;
    // The level is turned into decibels below full scale, never lower than -120 dB. That range is
    // mapped so Sensitivy is spot 0 and 0 dB is the last spot. Example: Sensitivy -35 with 20
    // spots maps -17.5 dB to (-17.5 + 35) * 20 / 35 = 10.
    if (logAmp_) {
        const auto decibels = static_cast<float>(
            20.0 * std::log10(std::max(static_cast<double>(g) / FullScale, 0.000001)));
        exact = (static_cast<double>(decibels) - sensitivity) * spots / -sensitivity;
    } else {
        // The threshold is the amplitude at Sensitivy dB, and from there to full scale the level
        // is mapped linearly. Example: Sensitivy -20 gives a threshold of 3276.7, and a level of
        // 18021.85 fills 10 of 20 spots.
        const auto threshold = static_cast<float>(FullScale / std::pow(10.0, -sensitivity / 20));
        exact = (static_cast<double>(g) - threshold) * spots / (FullScale - threshold);
    }
    // Negative counts, such as those from silence in log mode, become 0. Symmetric meters halve
    // the count.
    int c = std::max(RoundToInt32(exact), 0);
    if (direction_ == dirSymetric)
        c /= 2;
    // An overrun raises OnGainOverflow and is capped, so the count never exceeds the layout.
    if (c > spots) {
        if (OnGainOverflow)
            OnGainOverflow(this);
        c = spots;
    }

    {
        std::lock_guard lock(peakLock_);
        // A level at or above the held peak takes the peak over and restarts the hold, which
        // counts ticks: PeakDelay 20 gives 41 ticks before the first fall.
        if (c >= peak_.spot && c > 0 && numPeaks_ > 0) {
            // A level that stays at its peak restarts the hold but changes nothing on screen:
            // only a peak that moves asks for a drawing, or a steady level would redraw the bar
            // at every chunk.
            if (c != peak_.spot)
                peak_.redraw = true;
            peak_.spot = c;
            peak_.countdown = peak_.delay * 2 + 1;
        }
        if (c == shownSpots_ && !peak_.redraw)
            return;
        peak_.redraw = false;
    }
    // Updated even when the meter is not drawable, so the next drawing shows it.
    shownSpots_ = c;
    if (Drawable())
        DrawBar(true);
}

// ---- peak fall

void TMMCustomLevel::PeakFall() {
    {
        // A peak holds until its countdown runs out, then drops one spot every PeakSpeed ticks, or
        // vanishes at once when the speed is 0. Example: a new peak at spot 10 with delay 20 and
        // speed 2 holds 41 ticks, falls to 9, then to 8 two ticks later. A countdown of 0 falls on
        // the next tick.
        std::lock_guard lock(peakLock_);
        if (peak_.spot <= 0)
            return;
        if (--peak_.countdown > 0)
            return;
        if (peak_.speed == 0) {
            peak_.spot = 0;
            peak_.countdown = 0;
        } else {
            --peak_.spot;
            peak_.countdown = peak_.speed;
        }
        peak_.redraw = true;
    }
    // The next shown level would draw the fall; a meter that is not fed any more shows it
    // through this request. One request waits at a time.
    if (!redrawRequested_.exchange(true, std::memory_order_acq_rel))
        redrawWindow_->PostMessage(RedrawMessage);
}

void TMMCustomLevel::PeakRedraw() {
    // Cleared before the peak is read, so a fall that comes after this point posts a new message
    // instead of being lost.
    redrawRequested_.store(false, std::memory_order_release);
    if (!Drawable())
        return;
    {
        std::lock_guard lock(peakLock_);
        if (!peak_.redraw)
            return; // a shown level has drawn it already
        peak_.redraw = false;
    }
    DrawBar(true);
}

// The lock is taken because the tick thread writes the peak.
int TMMCustomLevel::PeakSpot() const {
    std::lock_guard lock(peakLock_);
    return peak_.spot;
}

int TMMCustomLevel::PeakCountdown() const {
    std::lock_guard lock(peakLock_);
    return peak_.countdown;
}

// ---- layout and drawing

int TMMCustomLevel::BarLength() const {
    return kind_ == lkHorizontal ? DrawArea().Width() : DrawArea().Height();
}

int TMMCustomLevel::BarThickness() const {
    return kind_ == lkHorizontal ? DrawArea().Height() : DrawArea().Width();
}

// Fits as many spot-plus-space pitches as the bar holds, with no space needed after the last spot,
// and centres them. Example: length 198, width 3, space 1 give pitch 4, 199 / 4 = 49 spots and
// margin (1 + 198 - 196) / 2 = 1.
void TMMCustomLevel::Layout() {
    spotWidth_ = std::max(spotWidth_, 1);
    const int length = BarLength();
    const int pitch = spotWidth_ + spotSpace_;
    numSpots_ = std::max((length + spotSpace_) / pitch, 1);
    margin_ = (spotSpace_ + length - numSpots_ * pitch) / 2;
    // Zone ends as spot numbers, truncated: 50 and 85 percent of 49 spots give 24 and 41.
    zone1_ = point1_ * numSpots_ / 100;
    zone2_ = point2_ * numSpots_ / 100;
    RebuildBackground();
    {
        std::lock_guard lock(peakLock_);
        // Spot numbers from the old layout mean nothing in the new one, so the peak and the shown
        // count start from zero.
        peak_.spot = 0;
    }
    shownSpots_ = 0;
}

int TMMCustomLevel::ZoneOf(int spot) const {
    // If Point2 gives fewer spots than Point1, zone 1 is empty and every spot past zone1_ is in
    // zone 2.
    return spot <= zone1_ ? 0 : spot <= zone2_ ? 1 : 2;
}

// Normal horizontal bars grow left to right and normal vertical bars bottom to top; reversed and
// symmetric meters flip both. Example: margin 1, pitch 4, width 3 puts spot 2 of a normal
// horizontal bar at x 5 to 8.
TRect TMMCustomLevel::SpotRect(int spot) const {
    const int pitch = spotWidth_ + spotSpace_;
    const int length = BarLength();
    const int thickness = BarThickness();
    const int fromStart = margin_ + (spot - 1) * pitch;        // spot 1 at the start of the bar
    const int fromEnd = length - margin_ - (spot - 1) * pitch; // spot 1 at its end
    const bool reversed = direction_ != dirNormal;
    if (kind_ == lkHorizontal)
        return reversed ? TRect{fromEnd - spotWidth_, 0, fromEnd, thickness}
                        : TRect{fromStart, 0, fromStart + spotWidth_, thickness};
    return reversed ? TRect{0, fromStart, thickness, fromStart + spotWidth_}
                    : TRect{0, fromEnd - spotWidth_, thickness, fromEnd};
}

void TMMCustomLevel::DrawSpot(TMMDIBCanvas& canvas, int spot, TColor color, bool dotted) const {
    // Spots outside 1..numSpots_ are ignored, which lets the symmetric and peak drawing pass spots
    // past either end.
    if (spot < 1 || spot > numSpots_)
        return;
    canvas.SetColor(color);
    if (dotted)
        canvas.FillRectDotted(SpotRect(spot));
    else
        canvas.FillRect(SpotRect(spot));
}

void TMMCustomLevel::RebuildBackground() {
    if (IsLoading() || OnDrawBar) {
        backgroundStale_ = true; // rebuilt when the built-in bar is drawn again
        return;
    }
    backgroundStale_ = false;
    TMMDIBDrawing drawing;
    background_.SetSize(DrawArea().Width(), DrawArea().Height());
    background_.SetColor(Color());
    background_.Fill();
    // Every spot is drawn unlit in its zone's colour, so a copy of the background alone shows the
    // empty bar.
    for (int spot = 1; spot <= numSpots_; ++spot)
        DrawSpot(background_, spot, inactiveColors_[static_cast<std::size_t>(ZoneOf(spot))],
                 inactiveDoted_);
}

void TMMCustomLevel::DrawBar(bool onlyChanges) {
    if (IsLoading())
        return;
    // Counted for every drawing, including those done by OnDrawBar.
    ++barDrawings_;
    if (OnPaint)
        OnPaint(this);
    // The shown count and the peak are read once, so the tick thread cannot change the peak
    // partway through a drawing.
    const int shown = shownSpots_;
    const int peak = PeakSpot();
    TMMDIBCanvas& canvas = DIBCanvas();
    if (backgroundStale_ && !OnDrawBar)
        RebuildBackground();
    {
        TMMDIBDrawing drawing;
        // A new level or a fallen peak grows or shrinks the bar by a few spots: only the spots
        // whose state changed are drawn, lit or copied back from the unlit background. Every
        // other change draws the whole bar.
        const bool incremental = onlyChanges && !OnDrawBar && enabled_ &&
                                 direction_ != dirSymetric && drawn_.valid && !backgroundStale_ &&
                                 canvas.Width() == background_.Width() &&
                                 canvas.Height() == background_.Height();
        // An incremental drawing needs the surface to still show the built-in bar recorded in
        // drawn_, at the background's size. Symmetric meters move five spots around a centre, so
        // they are always drawn whole.
        if (incremental) {
            for (int spot = 1; spot <= numSpots_; ++spot) {
                const bool lit = SpotLit(spot, shown, peak);
                if (lit == SpotLit(spot, drawn_.shown, drawn_.peak))
                    continue;
                if (lit)
                    DrawSpot(canvas, spot, barColors_[static_cast<std::size_t>(ZoneOf(spot))],
                             activeDoted_);
                else
                    canvas.CopyRectFrom(background_, SpotRect(spot));
            }
        }
        // drawn_ is recorded after every drawing, but it is valid only for an enabled built-in bar
        // that is not symmetric, the only case the incremental path relies on.
        drawn_ = {!OnDrawBar && enabled_ && direction_ != dirSymetric, shown, peak};
        if (incremental) {
            // drawn above
        } else if (OnDrawBar) {
            // OnDrawBar gets the whole surface with no background copied into it first.
            OnDrawBar(this, canvas, TRect{0, 0, canvas.Width(), canvas.Height()}, shown, peak);
        } else {
            // A full drawing starts from the unlit background; a disabled meter shows nothing
            // more.
            canvas.CopyFrom(background_);
            if (enabled_) {
                auto barColor = [this](int spot) {
                    return barColors_[static_cast<std::size_t>(ZoneOf(spot))];
                };
                int firstPeak = peak;
                if (direction_ != dirSymetric) {
                    for (int spot = 1; spot <= shown; ++spot)
                        DrawSpot(canvas, spot, barColor(spot), activeDoted_);
                } else {
                    // Five spots around the shown count, all in the colour of its zone.
                    const int centre = std::clamp(shown, 1, numSpots_);
                    // The centre is clamped to 1..numSpots_, so a shown count of 0 lights spots 1
                    // to 3, and spots -1 and 0 are skipped.
                    for (int spot = centre - 2; spot <= centre + 2; ++spot)
                        DrawSpot(canvas, spot, barColor(centre), activeDoted_);
                    // In symmetric mode the peak spots start two above the peak, at the top of its
                    // five-spot group.
                    firstPeak = peak + 2;
                }
                // The peak spots are drawn only while the bar is below the peak, NumPeaks of them
                // down from firstPeak, each in its own zone's colour.
                if (numPeaks_ > 0 && shown < peak)
                    for (int i = 0; i < numPeaks_; ++i)
                        DrawSpot(canvas, firstPeak - i, barColor(firstPeak - i), activeDoted_);
            }
        }
    }
    InvalidateDrawArea();
}

// Must match the full drawing for bars that are not symmetric, or incremental drawings would
// differ from a full one. Example: shown 4, peak 9 and NumPeaks 2 light spots 1 to 4, 8 and 9.
bool TMMCustomLevel::SpotLit(int spot, int shown, int peak) const {
    if (spot <= shown)
        return true;
    // The peak spots: NumPeaks of them down from the peak, while the bar is below it.
    return numPeaks_ > 0 && shown < peak && spot <= peak && spot > peak - numPeaks_;
}

void TMMCustomLevel::Changed() {
    // Skipped while loading; Loaded does the layout and the drawing afterwards.
    if (IsLoading())
        return;
    RebuildBackground();
    DrawBar();
    update();
}

void TMMCustomLevel::AreaChanged() {
    // Layout clears the peak and the shown count, so a new area starts with an empty bar.
    Layout();
    DrawBar();
    update();
}

void TMMCustomLevel::ColorChanged() {
    Changed();
}

void TMMCustomLevel::showEvent(QShowEvent* event) {
    TMMDIBGraphicControl::showEvent(event);
    DrawBar(); // the peak may have fallen while the meter was hidden
}

void TMMCustomLevel::Loaded() {
    TMMDIBGraphicControl::Loaded();
    Layout();
    DrawBar();
    update();
}

// ---- decay and format

void TMMCustomLevel::ResetDecay() {
    // Clears every mode's state, so the next level starts a fresh hold, average or ring.
    held_ = 0.0f;
    ringIndex_ = 0;
    filled_ = 0;
    ringSum_ = 0;
    ring_.fill(0);
}

void TMMCustomLevel::UpdateBytesPerStep() {
    const int channels = mode_ == mMono ? 1 : mode_ == mStereo ? 2 : 4;
    // Example: 16-bit stereo with 50 frames gives 2 * 2 * 50 = 200 bytes; mMultiChannel counts
    // four channels.
    bytesPerStep_ = (bitLength_ == b16Bit ? 2 : 1) * channels * samples_;
}

// ---- property setters

void TMMCustomLevel::SetSuspended(bool& reason, bool value) {
    if (reason == value)
        return;
    reason = value;
    // Each reason suspends once and resumes once, so the entry runs exactly when neither holds.
    if (value)
        TickListSuspend(peakEntry_);
    else
        TickListResume(peakEntry_);
}

void TMMCustomLevel::SetEnabled(bool value) {
    if (value == enabled_)
        return;
    enabled_ = value;
    // Disabling draws the empty bar and then suspends the peak fall; enabling lays out again,
    // which also clears the peak, and resumes the fall.
    if (!value) {
        ResetData();
        SetSuspended(suspendedDisabled_, true);
    } else {
        Layout();
        DrawBar();
        SetSuspended(suspendedDisabled_, false);
    }
    update();
}

void TMMCustomLevel::SetKind(TMMLevelKind value) {
    if (value == kind_)
        return;
    kind_ = value;
    // When the control's shape does not suit the new kind, its width and height are swapped; a
    // square control takes the AreaChanged branch.
    const bool tall = height() > width();
    if ((value == lkHorizontal && tall) || (value == lkVertical && width() > height()))
        SetBounds(x(), y(), height(), width());
    else
        AreaChanged(); // the same area, but the bar's length and thickness swap
}

void TMMCustomLevel::SetDirection(TMMLevelDirection value) {
    if (value == direction_)
        return;
    direction_ = value;
    Changed();
}

void TMMCustomLevel::SetSpotWidth(int value) {
    // The upper bound follows the current bar length: 200 pixels allow up to 66, and bars shorter
    // than 6 pixels allow only 1.
    value = std::clamp(value, 1, std::max(BarLength() / 3, 1));
    if (value == spotWidth_)
        return;
    spotWidth_ = value;
    AreaChanged();
}

void TMMCustomLevel::SetSpotSpace(int value) {
    value = std::clamp(value, 0, 10);
    if (value == spotSpace_)
        return;
    spotSpace_ = value;
    AreaChanged();
}

void TMMCustomLevel::SetBarColor(int zone, TColor value) {
    // Zones are 1-based here but 0-based in the arrays; other zone numbers and unchanged colours
    // return without a redraw.
    if (zone < 1 || zone > 3 || barColors_[static_cast<std::size_t>(zone - 1)] == value)
        return;
    barColors_[static_cast<std::size_t>(zone - 1)] = value;
    Changed();
}

void TMMCustomLevel::SetInactiveColor(int zone, TColor value) {
    if (zone < 1 || zone > 3 || inactiveColors_[static_cast<std::size_t>(zone - 1)] == value)
        return;
    inactiveColors_[static_cast<std::size_t>(zone - 1)] = value;
    Changed();
}

void TMMCustomLevel::SetActiveDoted(bool value) {
    if (value == activeDoted_)
        return;
    activeDoted_ = value;
    Changed();
}

void TMMCustomLevel::SetInactiveDoted(bool value) {
    if (value == inactiveDoted_)
        return;
    inactiveDoted_ = value;
    Changed();
}

void TMMCustomLevel::SetPoint1(int value) {
    // Point1 and Point2 are clamped separately and never ordered against each other.
    value = std::clamp(value, 1, 100);
    if (value == point1_)
        return;
    point1_ = value;
    AreaChanged();
}

void TMMCustomLevel::SetPoint2(int value) {
    value = std::clamp(value, 1, 100);
    if (value == point2_)
        return;
    point2_ = value;
    AreaChanged();
}

void TMMCustomLevel::SetBitLength(TMMBits value) {
    // Nothing is redrawn; the next chunk is read with the new format and size.
    bitLength_ = value;
    UpdateBytesPerStep();
}

void TMMCustomLevel::SetMode(TMMMode value) {
    mode_ = value;
    UpdateBytesPerStep();
}

void TMMCustomLevel::SetSamples(int32_t value) {
    // At most what keeps BytesPerStep in 32 bits for four 16-bit channels.
    samples_ = std::clamp(value, 1, INT32_MAX / 8);
    UpdateBytesPerStep();
}

void TMMCustomLevel::SetGain(int value) {
    // Out-of-range gains are dropped rather than clamped, so the previous gain stays.
    if (value >= -8 && value <= 32)
        gain_ = value;
}

void TMMCustomLevel::SetSensitivy(int value) {
    // Takes effect at the next shown level; nothing is redrawn here.
    sensitivity_ = std::clamp(value, -90, -9);
}

void TMMCustomLevel::SetLogAmp(bool value) {
    logAmp_ = value;
}

void TMMCustomLevel::SetNumPeaks(int value) {
    value = std::clamp(value, 0, 5);
    if (value == numPeaks_)
        return;
    numPeaks_ = value;
    {
        // Zeroing the countdown makes a held peak fall on the next tick; a NumPeaks of 0 suspends
        // the entry for its own reason, separate from Enabled.
        std::lock_guard lock(peakLock_);
        peak_.countdown = 0;
    }
    SetSuspended(suspendedNoPeaks_, value == 0);
    Changed();
}

int TMMCustomLevel::PeakDelay() const {
    std::lock_guard lock(peakLock_);
    return peak_.delay;
}

void TMMCustomLevel::SetPeakDelay(int value) {
    std::lock_guard lock(peakLock_);
    // Both peak setters zero the countdown, so a held peak starts falling, or vanishes at speed 0,
    // on the next tick.
    peak_.delay = std::clamp(value, 0, 50);
    peak_.countdown = 0;
}

int TMMCustomLevel::PeakSpeed() const {
    std::lock_guard lock(peakLock_);
    return peak_.speed;
}

void TMMCustomLevel::SetPeakSpeed(int value) {
    std::lock_guard lock(peakLock_);
    peak_.speed = std::clamp(value, 0, 50);
    peak_.countdown = 0;
}

void TMMCustomLevel::SetDecayMode(TMMDecayMode value) {
    if (value == decayMode_)
        return;
    decayMode_ = value;
    ResetDecay();
}

void TMMCustomLevel::SetDecay(int value) {
    value = std::clamp(value, 1, 16);
    if (value == decay_)
        return;
    decay_ = value;
    // 0.0001 to the power 1 / 2^value, by square roots in single precision.
    float factor = 0.0001f;
    // Example: Decay 1 gives 0.01, Decay 2 gives 0.1, and Decay 4 gives about 0.562.
    for (int i = 0; i < value; ++i)
        factor = std::sqrt(factor);
    decayFactor_ = factor;
    // Decay 1 gives a ring of 1 and Decay 16 a ring of 30.
    ringLength_ = std::clamp(2 * value - 2, 1, MaxRing);
    // The uniform ring restarts because its length changed; the other modes only keep ringIndex_
    // inside a shorter ring.
    if (decayMode_ == dmUniform)
        ResetDecay();
    else
        ringIndex_ = std::min(ringIndex_, ringLength_ - 1);
}

// Turns the shown spot count back into percent of full scale. Linear mode gives the share of
// spots; log mode gives the amplitude at that spot's decibels, divided by the gain. Example:
// Sensitivy -40, 20 spots, 10 shown and Gain 0 give -20 dB, 0.1, so 10 percent.
int TMMCustomLevel::Value() const {
    const int shown = shownSpots_;
    if (shown == 0)
        return 0;
    if (!logAmp_)
        return RoundToInt32(shown * 100.0 / numSpots_);
    if (gain_ == -8)
        return 0; // no level reaches the meter through a gain of 0
    const double sensitivity = sensitivity_;
    const double decibels = sensitivity - sensitivity * shown / numSpots_;
    return RoundToInt32(std::pow(10.0, decibels / 20) * 8 / (gain_ + 8) * 100);
}

void TMMCustomLevel::SetValue(int value) {
    value = std::clamp(value, 0, 100);
    // Goes through ShowLevel like a measured level, so the decay, gain and mapping apply: 50
    // percent becomes 16383.5, which rounds to 16384.
    ShowLevel(RoundToInt32(value * static_cast<double>(FullScale) / 100));
}

// Dispatches on the type held in value. Booleans go to the four flags; colours and enumerations
// are matched by name whatever the type; integers go to the numeric properties; anything else goes
// to the base class. Returns false when a colour or enumeration value is refused.
bool TMMCustomLevel::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    const auto* flag = std::get_if<bool>(&value);
    const auto* number = std::get_if<int64_t>(&value);
    // Integers are saturated to 32 bits before the setters clamp them further, so 5000000000
    // reaches them as INT32_MAX.
    const int32_t n = number != nullptr ? ClampToInt32(*number) : 0;
    if (flag != nullptr) {
        if (name == "Enabled")
            SetEnabled(*flag);
        else if (name == "ActiveDoted")
            SetActiveDoted(*flag);
        else if (name == "InactiveDoted")
            SetInactiveDoted(*flag);
        else if (name == "LogAmp")
            SetLogAmp(*flag);
        else
            return TMMDIBGraphicControl::SetPublishedValue(name, value);
        return true;
    }
    static constexpr std::array<std::string_view, 3> barColorNames = {"Bar1Color", "Bar2Color",
                                                                      "Bar3Color"};
    static constexpr std::array<std::string_view, 3> inactiveColorNames = {
        "Inactive1Color", "Inactive2Color", "Inactive3Color"};
    // A name that matches a zone's bar or inactive colour is handled here; if ColorFromValue
    // refuses the value, false is returned and nothing changes.
    for (int zone = 1; zone <= 3; ++zone) {
        const bool bar = name == barColorNames[static_cast<std::size_t>(zone - 1)];
        if (!bar && name != inactiveColorNames[static_cast<std::size_t>(zone - 1)])
            continue;
        const auto color = ColorFromValue(value);
        if (!color)
            return false;
        bar ? SetBarColor(zone, *color) : SetInactiveColor(zone, *color);
        return true;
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
    if (name == "BitLength") {
        const auto bits = EnumFromValue<TMMBits>(value, {{"b8Bit", b8Bit}, {"b16Bit", b16Bit}});
        if (bits)
            SetBitLength(*bits);
        return bits.has_value();
    }
    if (name == "Mode") {
        const auto mode = EnumFromValue<TMMMode>(
            value, {{"mMono", mMono}, {"mStereo", mStereo}, {"mMultiChannel", mMultiChannel}});
        if (mode)
            SetMode(*mode);
        return mode.has_value();
    }
    if (name == "Channel") {
        const auto channel = EnumFromValue<TMMChannel>(
            value, {{"chBoth", chBoth}, {"chLeft", chLeft}, {"chRight", chRight}});
        if (channel)
            SetChannel(*channel);
        return channel.has_value();
    }
    if (name == "DecayMode") {
        const auto mode = EnumFromValue<TMMDecayMode>(value, {{"dmNone", dmNone},
                                                              {"dmStepUp", dmStepUp},
                                                              {"dmExponential", dmExponential},
                                                              {"dmUniform", dmUniform}});
        if (mode)
            SetDecayMode(*mode);
        return mode.has_value();
    }
    // A name from the numeric list that comes with a non-integer value reaches the base class.
    if (number == nullptr)
        return TMMDIBGraphicControl::SetPublishedValue(name, value);
    if (name == "SpotWidth")
        SetSpotWidth(n);
    else if (name == "SpotSpace")
        SetSpotSpace(n);
    else if (name == "Point1")
        SetPoint1(n);
    else if (name == "Point2")
        SetPoint2(n);
    else if (name == "Samples")
        SetSamples(n);
    else if (name == "Gain")
        SetGain(n);
    else if (name == "Sensitivy")
        SetSensitivy(n);
    else if (name == "NumPeaks")
        SetNumPeaks(n);
    else if (name == "PeakDelay")
        SetPeakDelay(n);
    else if (name == "PeakSpeed")
        SetPeakSpeed(n);
    else if (name == "Decay")
        SetDecay(n);
    else if (name == "Value")
        SetValue(n);
    else if (name == "DCOffsetL")
        SetDCOffsetL(n);
    else if (name == "DCOffsetR")
        SetDCOffsetR(n);
    else
        return TMMDIBGraphicControl::SetPublishedValue(name, value);
    return true;
}
