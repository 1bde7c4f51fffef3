/*
 * Shows three coloured lights whose brightness follows the energy of a low, a middle and a high
 * frequency band of incoming PCM audio. ProcessPCMData reads fftLength_ frames and picks one
 * channel or the mean of two. It windows the samples, runs a real FFT and turns each bin into a
 * magnitude, optionally smoothed by a decay mode. ShowLevels then reduces each band to a level and
 * a brightness from 0 to 255, and Recolour rewrites only that light's pixels on the DIB canvas.
 * Those pixels are found through areaMap_, which Redraw builds by labelling every pixel with its
 * light and zone. Setters clamp their input, rebuild whatever depends on it (FFT plan, window
 * table, bands, byte count) and mostly finish with Redraw, which also clears the analysis state.
 */
#include "monitor/MMLight.h"

#include "processing/MMPCM.h"

#include <QPaintEvent>
#include <QResizeEvent>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <string>

namespace {

int32_t ClampToInt32(int64_t value) {
    // Published integers are 64 bits wide; out-of-range values saturate instead of wrapping.
    return static_cast<int32_t>(std::clamp<int64_t>(value, INT32_MIN, INT32_MAX));
}

// Round half to even, as the stored factors are read back.
int RoundToInt(double value) {
    return static_cast<int>(std::nearbyint(value));
}

int ChannelCount(TMMMode mode) {
    // Any mode other than mono or stereo is read as four interleaved channels.
    return mode == mMono ? 1 : mode == mStereo ? 2 : 4;
}

// Marks the pixels of the ellipse inscribed in rect (those whose centres lie inside it) with
// label, on a map of width x height.
void FillEllipse(std::vector<uint8_t>& map, int width, int height, const TRect& rect,
                 uint8_t label) {
    // Half-axes of zero or less, from an empty or inverted rectangle, draw nothing.
    const double rx = rect.Width() / 2.0, ry = rect.Height() / 2.0;
    if (rx <= 0 || ry <= 0)
        return;
    const double cx = rect.Left + rx, cy = rect.Top + ry;
    for (int y = std::max(rect.Top, 0); y < std::min(rect.Bottom, height); ++y) {
        // dy is the row centre's distance from the ellipse centre in units of ry; rows with rest
        // below zero lie outside the ellipse.
        const double dy = (y + 0.5 - cy) / ry;
        const double rest = 1 - dy * dy;
        if (rest < 0)
            continue;
        const double span = rx * std::sqrt(rest);
        // Only pixels whose centre x + 0.5 lies within cx +- span are marked. For example, cx 10
        // and span 3 mark pixels 7 through 12.
        const int from = std::max(static_cast<int>(std::ceil(cx - span - 0.5)), 0);
        const int to = std::min(static_cast<int>(std::floor(cx + span - 0.5)), width - 1);
        if (from <= to)
            std::fill(map.begin() + static_cast<std::ptrdiff_t>(y) * width + from,
                      map.begin() + static_cast<std::ptrdiff_t>(y) * width + to + 1, label);
    }
}

TRect Clipped(const TRect& rect, int width, int height) {
    return {std::max(rect.Left, 0), std::max(rect.Top, 0), std::min(rect.Right, width),
            std::min(rect.Bottom, height)};
}

} // namespace

// ---- construction -------------------------------------------------------------------------------

TMMLight::TMMLight(TMMComponentOwner* owner, QWidget* parent)
    : TMMDIBGraphicControl(owner, parent), windowTable_(MaxFFTLength), block_(MaxFFTLength),
      spectrum_(MaxFFTLength), magnitude_(MaxFFTLength / 2), held_(MaxFFTLength / 2),
      ringSum_(MaxFFTLength / 2) {
    // The uniform decay makes do with the rows it can have.
    ring_.reserve(MaxRing);
    // Rows are allocated one at a time, stopping at the first failure. SetDecay limits ringLength_
    // to however many rows were obtained.
    for (int row = 0; row < MaxRing; ++row) {
        auto* magnitudes = new (std::nothrow) int32_t[MaxFFTLength / 2]();
        if (magnitudes == nullptr)
            break;
        ring_.emplace_back(magnitudes);
    }
    // The uniform decay needs at least one row, so having none fails construction.
    if (ring_.empty())
        throw std::bad_alloc();
    // fftLength_ is a power of two, so counting trailing zeros gives its base-two logarithm. For
    // example, 1024 gives 10.
    plan_.reset(CreateFFTPlan(std::countr_zero(static_cast<uint32_t>(fftLength_))));
    UpdateWindowTable();
    bands_ = ComputeBands(sampleRate_, fftLength_);
    UpdateBytesPerStep();
    DIBCanvas().SetBitCount(24);
    resize(194, 90);
    UpdateArea();
}

TMMLight::~TMMLight() = default;

// ---- the display contract -----------------------------------------------------------------------

void TMMLight::SetWaveFormat(const WAVEFORMATEX& format) {
    // An invalid format throws before any setting changes. Anything that is not 16 bits is taken
    // as 8 bits.
    if (!IsValidPCMFormat(&format))
        throw EMMLightError(LoadResStr(SInvalidWaveFormat));
    SetBitLength(format.wBitsPerSample == 16 ? b16Bit : b8Bit);
    SetMode(format.nChannels == 1 ? mMono : format.nChannels == 2 ? mStereo : mMultiChannel);
    SetSampleRate(static_cast<int32_t>(format.nSamplesPerSec));
}

// Expects chunk to hold fftLength_ frames of ChannelCount(mode_) interleaved samples. It returns
// without effect while disabled, hidden or given no chunk.
void TMMLight::ProcessPCMData(const void* chunk) {
    if (!enabled_ || !Visible() || chunk == nullptr)
        return;
    const auto* bytes = static_cast<const uint8_t*>(chunk);
    const int32_t n = fftLength_;
    const int channels = ChannelCount(mode_);
    // The sample of frame i that is measured: the only one, the left or right one, or the mean
    // of both (truncated toward zero).
    const bool both = mode_ != mMono && channel_ == chBoth;
    const int offset = mode_ != mMono && channel_ == chRight ? 1 : 0;
    auto sample16 = [bytes](int64_t index) {
        int16_t value = 0;
        std::memcpy(&value, bytes + 2 * index, sizeof value);
        return int32_t{value};
    };
    const int32_t limit = bitLength_ == b16Bit ? (both ? 32765 : 32766) : 254;
    // Each frame whose measured value exceeds limit counts as one overflow, reported once per
    // frame after drawing.
    int32_t overflows = 0;
    for (int32_t i = 0; i < n; ++i) {
        const int64_t first = static_cast<int64_t>(i) * channels;
        int32_t v = 0;
        int64_t x = 0;
        if (bitLength_ == b16Bit) {
            v = both ? (sample16(first) + sample16(first + 1)) / 2 : sample16(first + offset);
            x = int64_t{v} * windowTable_[static_cast<std::size_t>(i)] / 32768;
        } else {
            v = both ? (bytes[first] + bytes[first + 1]) / 2 : bytes[first + offset];
            // 8-bit samples are unsigned, so 128 is subtracted to centre them on zero before
            // windowing.
            x = int64_t{v - 128} * windowTable_[static_cast<std::size_t>(i)] / 128;
        }
        if (v > limit)
            ++overflows;
        block_[static_cast<std::size_t>(i)] = static_cast<float>(x);
    }

    // The transform runs in place, so block_ holds the packed spectrum afterwards.
    RealFFT(plan_.get(), block_.data(), 1);
    // The spectrum in 16 bits, a bin's parts scaled to the amplitude of a sine. A block at the
    // top of the range (a full-scale DC or square wave) saturates rather than wrapping round to a
    // small value, which would darken the light that should be brightest.
    const float scale = static_cast<float>(n / 2);
    for (int32_t p = 0; p < n; ++p) {
        const auto value = static_cast<int32_t>(block_[static_cast<std::size_t>(p)] / scale);
        spectrum_[static_cast<std::size_t>(p)] =
            static_cast<int16_t>(std::clamp<int32_t>(value, INT16_MIN, INT16_MAX));
    }

    // The ring index moves before the row is written, so ringRow is the oldest row and is
    // overwritten this chunk. filled_ counts rows holding data, up to ringLength_.
    if (++ringIndex_ >= ringLength_)
        ringIndex_ = 0;
    filled_ = std::min(filled_ + 1, ringLength_);
    int32_t* ringRow = ring_[static_cast<std::size_t>(ringIndex_)].get();
    for (int32_t k = 0; k < n / 2; ++k) {
        const auto bin = static_cast<std::size_t>(k);
        // Bin k is read as its real part at 2k and its imaginary part at 2k + 1 of the packed
        // spectrum.
        const int64_t re = spectrum_[2 * bin];
        const int64_t im = spectrum_[2 * bin + 1];
        // In 64 bits: two parts of -32768 would overflow 32.
        const double energy = static_cast<double>(re * re + im * im);
        // The magnitude is the length of the bin's complex value, times the amplitude factor
        // (AmplitudeScale / 100).
        auto m = static_cast<int32_t>(std::sqrt(energy) * static_cast<double>(amplitudeFactor_));
        switch (decayMode_) {
        case dmStepUp:
            // Step-up holds the peak and lets it fall by decayFactor_ each chunk. For example,
            // factor 0.5, a hold of 100 and a new 30 show 50.
            held_[bin] *= decayFactor_;
            if (static_cast<float>(m) >= held_[bin])
                held_[bin] = static_cast<float>(m);
            else
                m = static_cast<int32_t>(held_[bin]);
            break;
        case dmExponential:
            // Exponential blends the hold toward the new value. For example, factor 0.5, a hold of
            // 100 and a new 20 give 60.
            held_[bin] = held_[bin] * decayFactor_ + (1.0f - decayFactor_) * static_cast<float>(m);
            m = static_cast<int32_t>(std::floor(held_[bin]));
            break;
        case dmUniform:
            // ringSum_ keeps the sum of the filled rows by swapping the overwritten value for the
            // new one. For example, rows 10, 20 and 30 (sum 60) with 40 replacing 10 give a sum of
            // 90 and a mean of 30.
            ringSum_[bin] += m - ringRow[bin];
            ringRow[bin] = m;
            m = ringSum_[bin] / filled_;
            break;
        case dmNone:
            break;
        }
        magnitude_[bin] = m;
    }
    ShowLevels(true);
    // Once the chunk is shown, so that a handler that changes the settings cannot meet a chunk
    // half analysed.
    for (int32_t i = 0; i < overflows && OnPcmOverflow; ++i)
        OnPcmOverflow(this);
}

void TMMLight::ResetData() {
    // The lights are repainted at once, so they go dark without waiting for audio.
    ClearData();
    ShowLevels(true);
}

// Clears the spectrum, magnitudes, decay history and each light's record without repainting;
// callers repaint afterwards.
void TMMLight::ClearData() {
    std::fill(spectrum_.begin(), spectrum_.end(), int16_t{0});
    std::fill(magnitude_.begin(), magnitude_.end(), 0);
    ResetDecay();
    for (Light& light : lights_)
        light = Light{};
}

// Zeroes the held values, the ring rows and their sums, and restarts the ring, so no decay mode
// sees older data.
void TMMLight::ResetDecay() {
    std::fill(held_.begin(), held_.end(), 0.0f);
    std::fill(ringSum_.begin(), ringSum_.end(), 0);
    for (const auto& row : ring_)
        std::fill(row.get(), row.get() + MaxFFTLength / 2, 0);
    ringIndex_ = 0;
    filled_ = 0;
}

// ---- levels and brightness ----------------------------------------------------------------------

TMMLight::TBands TMMLight::ComputeBands(int32_t sampleRate, int32_t fftLength) {
    // Edges between the centres 150, 750 and 1750 Hz, in single precision.
    static const std::array<float, LightCount> edges = {0.0f, std::sqrt(150.0f * 750.0f),
                                                        std::sqrt(750.0f * 1750.0f)};
    // For example, at 44100 Hz with 1024 points the edges fall near bins 7.8 and 26.6. They round
    // to 8 and 27, giving bands starting at 0, 8 and 27.
    const int32_t half = fftLength / 2;
    TBands bands;
    for (std::size_t j = 0; j < bands.size(); ++j) {
        const double bin = std::nearbyint(static_cast<double>(edges[j]) / sampleRate * fftLength);
        // The lowest sample rate keeps every edge far below the last bin; the clamp only keeps
        // the index inside the magnitudes.
        bands[j].First = static_cast<int32_t>(std::clamp(bin, 0.0, static_cast<double>(half - 1)));
    }
    // Each band ends where the next begins. BandLevel reads up to End - 1, and the last band ends
    // at half - 1.
    bands[0].End = bands[1].First;
    bands[1].End = bands[2].First;
    bands[2].End = half - 1;
    for (TBand& band : bands)
        if (band.First + 1 >= band.End)
            band.End = 0; // its first bin alone
    // This runs from the top down, so when two bands share a first bin the lower one keeps it.
    for (std::size_t j = bands.size() - 1; j > 0; --j)
        if (bands[j].First == bands[j - 1].First)
            bands[j] = TBand{}; // no bin of its own: dropped
    return bands;
}

// Reduces a band's bins to one level by root mean square, peak or mean. A band with a negative
// First reads as 0.
int32_t TMMLight::BandLevel(const int32_t* magnitudes, const TBand& band, TMMLightPeakMode mode) {
    if (band.First < 0)
        return 0;
    int32_t level = magnitudes[band.First];
    if (band.End <= 0)
        return level;
    // The first bin counts twice: once as the start value and once among the visited bins.
    switch (mode) {
    case pmRMS: {
        float sum = static_cast<float>(level);
        for (int32_t k = band.First; k < band.End; ++k) {
            const auto m = static_cast<float>(magnitudes[k]);
            // Each bin adds m * (m + 0.1), and the sum is divided by the number of bins in the
            // band.
            sum = sum + m * (m + 0.1f);
        }
        level = static_cast<int32_t>(
            std::sqrt(sum / static_cast<float>(std::max(band.End - band.First, 1))));
        break;
    }
    case pmPeak:
        for (int32_t k = band.First; k < band.End; ++k)
            level = std::max(level, magnitudes[k]);
        break;
    case pmAverage: {
        int64_t sum = level;
        for (int32_t k = band.First; k < band.End; ++k)
            sum += magnitudes[k];
        // For example, bins 10, 20 and 30 with First 0 and End 3 give (10 + 60) / 4 = 17.
        level = static_cast<int32_t>(sum / (1 + band.End - band.First));
        break;
    }
    }
    return level;
}

// Brightness is trunc(gain * weight * level) clamped to 0..255, with weights 1, 2 and 4 for the
// three lights. For example, gain 0.25, weight 2 and level 100 give 50.
void TMMLight::ShowLevels(bool repaint) {
    // The bands that are not dropped feed the lights in order; a light without one keeps its
    // level.
    std::size_t next = 0;
    for (const TBand& band : bands_)
        if (band.First >= 0)
            lights_[next++].level = BandLevel(magnitude_.data(), band, peakMode_);
    static constexpr std::array<double, LightCount> weights = {1, 2, 4};
    for (std::size_t i = 0; i < lights_.size(); ++i) {
        Light& light = lights_[i];
        const double exact = static_cast<double>(gainFactors_[i]) * weights[i] * light.level;
        const int brightness = static_cast<int>(std::clamp(std::trunc(exact), 0.0, 255.0));
        // An unchanged brightness skips both recolouring and repainting.
        if (brightness == light.brightness)
            continue;
        light.brightness = brightness;
        Recolour(static_cast<int>(i));
        if (repaint) {
            const TRect& square = squares_[i];
            const TRect& area = DrawArea();
            // squares_ are relative to the draw area, so they are shifted by its corner before
            // invalidating.
            update(QRect(area.Left + square.Left, area.Top + square.Top, square.Width(),
                         square.Height()));
        }
    }
}

TColor TMMLight::LightColor(int light, int intensity) {
    // Light 0 is red, light 1 green and light 2 yellow, each at the given intensity.
    return light == 0   ? RGBColor(intensity, 0, 0)
           : light == 1 ? RGBColor(0, intensity, 0)
                        : RGBColor(intensity, intensity, 0);
}

// Shades a sphere from zone 0 at the rim to zoneCount - 1 at the centre. For example, 4 zones,
// both shapes 1 and brightness 200 give the rim g = 2 and h = 127, so intensity 99, while the
// centre keeps 200. A shape of zero or less gives 0.
int TMMLight::ZoneIntensity(int zone, int zoneCount, float sphereHorz, float sphereVert,
                            int brightness) {
    if (sphereHorz <= 0 || sphereVert <= 0 || zoneCount < 1)
        return 0;
    const double count = zoneCount;
    const double horz = sphereHorz, vert = sphereVert;
    // The zone's distance from the centre, no further out than the sphere's horizontal extent.
    double distance = std::min<double>(zoneCount - zone - 1, std::trunc(count * horz));
    distance = std::max(distance, 0.0);
    const double s = distance / horz;
    const double g = std::trunc(std::sqrt(std::max(count * count - s * s, 0.0)) * vert);
    // Products before quotients, so that whole results come out whole.
    const double h = std::trunc(g * 255 / (count * vert));
    return static_cast<int>(std::clamp(std::trunc(brightness * h / 255), 0.0, 255.0));
}

// ---- drawing ------------------------------------------------------------------------------------

std::array<TRect, TMMLight::LightCount>
TMMLight::LayoutSquares(int width, int height, TMMLightArrange arrange, int triangleDist) {
    // t is half the gap between the lights and r each light's radius. Line layout fits three
    // squares in a row or column. Triangle layout puts two squares above and one centred below.
    // The box is centred in width by height.
    const int t = triangleDist / 2;
    std::array<TRect, LightCount> squares{};
    int boxWidth = 0, boxHeight = 0, r = 0;
    std::array<QPoint, LightCount> corners; // of each square in the box
    if (arrange == laLine) {
        const bool row = width >= height;
        if (row) {
            boxWidth = width / 3 > height ? 3 * height : width;
            boxHeight = width / 3 > height ? height : width / 3;
            // For example, width 150, height 40 and gap 2 give a 120 by 40 box with r 19. The
            // squares are 38 pixels wide, start at x 16, 56 and 96, and are centred in the box.
            r = boxWidth / 3 / 2 - t;
        } else {
            boxWidth = height / 3 > width ? width : height / 3;
            boxHeight = height / 3 > width ? 3 * width : height;
            r = boxHeight / 3 / 2 - t;
        }
        for (int i = 0; i < LightCount; ++i) {
            const int along = 2 * i * r + (2 * i + 1) * t;
            corners[static_cast<std::size_t>(i)] = row ? QPoint(along, t) : QPoint(t, along);
        }
    } else {
        const int side = std::min(width, height);
        r = (side - 4 * t) / 4;
        const int a = t + r;
        boxWidth = 4 * a;
        boxHeight = static_cast<int>(std::trunc(a * (2 + std::sqrt(3.0))));
        const std::array<QPoint, LightCount> centres = {QPoint(boxWidth / 2 - r - t, r + t),
                                                        QPoint(boxWidth / 2, boxHeight - t - r),
                                                        QPoint(boxWidth / 2 + r + t, r + t)};
        for (std::size_t i = 0; i < centres.size(); ++i)
            corners[i] = centres[i] - QPoint(r, r);
    }
    // A radius below one pixel leaves all squares empty, so nothing is drawn.
    if (r < 1)
        return squares;
    const int boxLeft = (width - boxWidth) / 2, boxTop = (height - boxHeight) / 2;
    for (std::size_t i = 0; i < squares.size(); ++i) {
        const int left = boxLeft + corners[i].x(), top = boxTop + corners[i].y();
        squares[i] = {left, top, left + 2 * r, top + 2 * r};
    }
    return squares;
}

int TMMLight::AreaCount(TMMLightKind kind, int zoneCount) const {
    // A sphere needs one palette area per zone per light; a circle needs one per light.
    return kind == lkSphere ? LightCount * zoneCount : LightCount;
}

void TMMLight::Redraw() {
    // Skipped while loading; Loaded runs it once the settings are complete.
    if (IsLoading())
        return;
    // This throws before the canvas is touched when the areas would exceed the canvas's animated
    // colours.
    if (AreaCount(kind_, zoneCount_) > TMMDIBCanvas::MaxAnimatedColors)
        throw EMMDIBError("Invalid count of animated colors");
    areasPerLight_ = kind_ == lkSphere ? zoneCount_ : 1;
    TMMDIBCanvas& canvas = DIBCanvas();
    const int width = canvas.Width(), height = canvas.Height();
    {
        TMMDIBDrawing drawing;
        canvas.SetColor(Color());
        canvas.Fill();
    }
    ClearData();
    squares_ = LayoutSquares(DrawArea().Width(), DrawArea().Height(), arrange_, triangleDist_);
    // Every pixel starts at area 0, the background. A light's pixels are labelled 1 + light *
    // areasPerLight_ + zone.
    areaMap_.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 0);
    for (int i = 0; i < LightCount; ++i) {
        const TRect& square = squares_[static_cast<std::size_t>(i)];
        if (square.IsEmpty())
            continue;
        const int first = 1 + i * areasPerLight_;
        if (kind_ == lkCircle) {
            FillEllipse(areaMap_, width, height, square, static_cast<uint8_t>(first));
            continue;
        }
        // Zones from the rim inwards, each a smaller ellipse about the square's centre.
        const int w = square.Width(), h = square.Height();
        const int cx = square.Left + w / 2, cy = square.Top + h / 2;
        for (int zone = 0; zone < zoneCount_; ++zone) {
            // Inner zones are drawn later over outer ones, leaving rings. For example, width 40
            // with 4 zones gives half-widths of 20, 15, 10 and 5.
            const int rx = w / 2 - w * zone / (2 * zoneCount_);
            const int ry = h / 2 - h * zone / (2 * zoneCount_);
            FillEllipse(areaMap_, width, height, {cx - rx, cy - ry, cx + rx, cy + ry},
                        static_cast<uint8_t>(first + zone));
        }
    }
    ShowLevels(false); // every light's record was reset: all are coloured
    update();
}

void TMMLight::Recolour(int light) {
    // Every call is counted, including those that return without drawing.
    ++recolourings_;
    TMMDIBCanvas& canvas = DIBCanvas();
    const int width = canvas.Width(), height = canvas.Height();
    const TRect square = Clipped(squares_[static_cast<std::size_t>(light)], width, height);
    // This returns when the map was not built for the canvas's current size, so the map is never
    // indexed beyond its length.
    if (square.IsEmpty() ||
        areaMap_.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
        return;
    const int brightness = std::max(lights_[static_cast<std::size_t>(light)].brightness, 0);
    std::array<QRgb, TMMDIBCanvas::MaxAnimatedColors> colours{};
    for (int area = 0; area < areasPerLight_; ++area) {
        const int intensity = kind_ == lkCircle ? brightness
                                                : ZoneIntensity(area, zoneCount_, sphereHorz_,
                                                                sphereVert_, brightness);
        colours[static_cast<std::size_t>(area)] = ColorToRgb(LightColor(light, intensity));
    }
    const int first = 1 + light * areasPerLight_;
    TMMDIBDrawing drawing;
    for (int y = square.Top; y < square.Bottom; ++y) {
        auto* pixels = reinterpret_cast<QRgb*>(canvas.ScanLine(y));
        const uint8_t* areas = areaMap_.data() + static_cast<std::size_t>(y) * width;
        for (int x = square.Left; x < square.Right; ++x) {
            // Only pixels labelled with one of this light's areas change; the background and other
            // lights keep their colours.
            const int area = areas[x] - first;
            if (area >= 0 && area < areasPerLight_)
                pixels[x] = colours[static_cast<std::size_t>(area)];
        }
    }
}

void TMMLight::AreaChanged() {
    Redraw();
}

void TMMLight::KeepMinimumSize() {
    // For example, a bevel inset of 2 keeps each side at least 9 pixels.
    const int least = 2 * Bevel().Inset() + 5;
    if (width() < least || height() < least)
        resize(std::max(width(), least), std::max(height(), least));
}

void TMMLight::BoundsChanged() {
    KeepMinimumSize();
    UpdateArea();
}

void TMMLight::resizeEvent(QResizeEvent* event) {
    KeepMinimumSize();
    // The size is corrected before the base class handles the resize.
    TMMDIBGraphicControl::resizeEvent(event);
}

void TMMLight::BevelChanged() {
    KeepMinimumSize();
    TMMDIBGraphicControl::BevelChanged();
}

void TMMLight::ColorChanged() {
    Redraw();
}

void TMMLight::paintEvent(QPaintEvent* event) {
    // Lights whose record was reset since they were last coloured take their colour now.
    if (!IsLoading())
        ShowLevels(true);
    TMMDIBGraphicControl::paintEvent(event);
}

void TMMLight::Loaded() {
    TMMDIBGraphicControl::Loaded();
    // Bands are rebuilt from the loaded rate and length, and Redraw draws for the first time after
    // loading.
    bands_ = ComputeBands(sampleRate_, fftLength_);
    Redraw();
}

// ---- properties ---------------------------------------------------------------------------------

void TMMLight::UpdateBytesPerStep() {
    // For example, 16-bit stereo at 1024 points is 2 * 2 * 1024 = 4096 bytes per step.
    bytesPerStep_ = (bitLength_ == b16Bit ? 2 : 1) * ChannelCount(mode_) * fftLength_;
}

void TMMLight::UpdateWindowTable() {
    MakeWindowTable(windowTable_.data(), window_,
                    std::countr_zero(static_cast<uint32_t>(fftLength_)));
}

void TMMLight::SetEnabled(bool value) {
    if (value == enabled_)
        return;
    enabled_ = value;
    // Redraw also clears all levels, so a toggled light starts dark.
    Redraw();
}

void TMMLight::SetBitLength(TMMBits value) {
    bitLength_ = value;
    UpdateBytesPerStep();
}

void TMMLight::SetMode(TMMMode value) {
    mode_ = value;
    UpdateBytesPerStep();
}

void TMMLight::SetChannel(TMMChannel value) {
    channel_ = value;
    UpdateBytesPerStep();
}

void TMMLight::SetSampleRate(int32_t value) {
    // The rate is kept between 8000 and 100000 Hz. A change rebuilds the bands and, through
    // Redraw, clears the data.
    value = std::clamp(value, 8000, 100000);
    if (value == sampleRate_)
        return;
    sampleRate_ = value;
    bands_ = ComputeBands(sampleRate_, fftLength_);
    Redraw();
}

void TMMLight::SetFFTLength(int32_t value) {
    // The length is clamped to 8..4096 and rounded down to a power of two. For example, 1000
    // becomes 512.
    value = static_cast<int32_t>(std::bit_floor(static_cast<uint32_t>(std::clamp(value, 8, 4096))));
    if (value == fftLength_)
        return;
    // The new plan is built before any member changes. The window table, bands and byte count all
    // follow the new length.
    TFFTPlanPtr plan(CreateFFTPlan(std::countr_zero(static_cast<uint32_t>(value))));
    plan_ = std::move(plan);
    fftLength_ = value;
    UpdateWindowTable();
    bands_ = ComputeBands(sampleRate_, fftLength_);
    UpdateBytesPerStep();
    Redraw();
}

void TMMLight::SetWindow(TMMFFTWindow value) {
    window_ = value;
    UpdateWindowTable();
}

void TMMLight::SetDecayMode(TMMDecayMode value) {
    if (value == decayMode_)
        return;
    decayMode_ = value;
    // Switching modes discards the old mode's history, which the new mode would read differently.
    ResetDecay();
}

void TMMLight::SetDecay(int value) {
    value = std::clamp(value, 1, 16);
    if (value == decay_)
        return;
    decay_ = value;
    // 0.0001 to the power 1 / 2^value, by square roots in single precision.
    float factor = 0.0001f;
    for (int i = 0; i < value; ++i)
        factor = std::sqrt(factor);
    decayFactor_ = factor;
    // The ring holds 2 * value - 2 rows, at least 1 and no more than were allocated. For example,
    // value 5 gives 8 rows.
    ringLength_ = std::min(std::clamp(2 * value - 2, 1, MaxRing), static_cast<int>(ring_.size()));
    // The uniform mode's rows and sums no longer match the new length, so they are cleared. Other
    // modes only keep the index and count inside it.
    if (decayMode_ == dmUniform) {
        ResetDecay();
    } else {
        ringIndex_ = std::min(ringIndex_, ringLength_ - 1);
        filled_ = std::min(filled_, ringLength_);
    }
}

int TMMLight::AmplitudeScale() const {
    // The factor is stored, and the property is read back as factor / 0.01 rounded. For example,
    // 1.5 reads as 150.
    return RoundToInt(static_cast<double>(amplitudeFactor_) / 0.01);
}

void TMMLight::SetAmplitudeScale(int value) {
    // The range is 0..1000. Equal values skip ClearData, so a repeated setting keeps the displayed
    // levels.
    value = std::clamp(value, 0, 1000);
    if (value == AmplitudeScale())
        return;
    amplitudeFactor_ = static_cast<float>(value) * 0.01f;
    ClearData();
}

int TMMLight::GainOf(int light) const {
    // The gain is stored as 0.0005 per unit, so 1000 gives 0.5.
    return RoundToInt(static_cast<double>(gainFactors_[static_cast<std::size_t>(light)]) / 0.0005);
}

void TMMLight::SetGain(int light, int value) {
    value = std::clamp(value, 0, 1000);
    if (value == GainOf(light))
        return;
    gainFactors_[static_cast<std::size_t>(light)] = static_cast<float>(value) * 0.0005f;
    ClearData();
}

void TMMLight::SetPeakMode(TMMLightPeakMode value) {
    if (value == peakMode_)
        return;
    peakMode_ = value;
    // The current magnitudes are reduced again at once, so the change shows without new audio.
    ShowLevels(true);
}

void TMMLight::SetKind(TMMLightKind value) {
    if (value == kind_)
        return;
    // The check comes before the change, so an exception leaves the previous kind in place.
    if (AreaCount(value, zoneCount_) > TMMDIBCanvas::MaxAnimatedColors)
        throw EMMDIBError("Invalid count of animated colors");
    kind_ = value;
    Redraw();
}

void TMMLight::SetArrange(TMMLightArrange value) {
    if (value == arrange_)
        return;
    arrange_ = value;
    Redraw();
}

void TMMLight::SetTriangleDist(int value) {
    // The gap is at least 2 pixels, so each light's inset t is at least 1.
    value = std::max(value, 2);
    if (value == triangleDist_)
        return;
    triangleDist_ = value;
    Redraw();
}

void TMMLight::SetSphereHorz(float value) {
    value = std::max(value, 0.0f);
    if (value == sphereHorz_)
        return;
    sphereHorz_ = value;
    Redraw();
}

void TMMLight::SetSphereVert(float value) {
    value = std::max(value, 0.0f);
    if (value == sphereVert_)
        return;
    sphereVert_ = value;
    Redraw();
}

void TMMLight::SetZoneCount(int value) {
    value = std::max(value, 1);
    if (value == zoneCount_)
        return;
    // The check comes before the change, so an exception leaves the previous zone count in place.
    if (AreaCount(kind_, value) > TMMDIBCanvas::MaxAnimatedColors)
        throw EMMDIBError("Invalid count of animated colors");
    zoneCount_ = value;
    Redraw();
}

// Returns true only when the name is handled and the value accepted. Names this control does not
// handle go to the base class.
bool TMMLight::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    const auto* flag = std::get_if<bool>(&value);
    const auto* number = std::get_if<int64_t>(&value);
    if (flag != nullptr) {
        if (name == "Enabled")
            SetEnabled(*flag);
        else if (name == "PaletteRealize")
            PaletteRealize = *flag;
        else if (name == "PaletteMapped")
            PaletteMapped = *flag;
        else
            return TMMDIBGraphicControl::SetPublishedValue(name, value);
        return true;
    }
    // setEnum starts from the current value and calls the setter only when EnumValue accepts the
    // value; otherwise it returns false and nothing changes.
    auto setEnum = [&](auto setter, auto current, std::initializer_list<const char*> names) {
        auto item = current;
        if (!EnumValue(value, names, item))
            return false;
        setter(item);
        return true;
    };
    if (name == "BitLength")
        return setEnum([this](TMMBits v) { SetBitLength(v); }, bitLength_, {"b8Bit", "b16Bit"});
    if (name == "Mode")
        return setEnum([this](TMMMode v) { SetMode(v); }, mode_,
                       {"mMono", "mStereo", "mMultiChannel"});
    if (name == "Channel")
        return setEnum([this](TMMChannel v) { SetChannel(v); }, channel_,
                       {"chBoth", "chLeft", "chRight"});
    if (name == "Window")
        return setEnum([this](TMMFFTWindow v) { SetWindow(v); }, window_,
                       {"fwRectangular", "fwHamming", "fwHanning", "fwBlackman", "fwGaussian",
                        "fwWelch", "fwParzen"});
    if (name == "DecayMode")
        return setEnum([this](TMMDecayMode v) { SetDecayMode(v); }, decayMode_,
                       {"dmNone", "dmStepUp", "dmExponential", "dmUniform"});
    if (name == "PeakMode")
        return setEnum([this](TMMLightPeakMode v) { SetPeakMode(v); }, peakMode_,
                       {"pmRMS", "pmPeak", "pmAverage"});
    if (name == "Kind")
        return setEnum([this](TMMLightKind v) { SetKind(v); }, kind_, {"lkCircle", "lkSphere"});
    if (name == "Arrange")
        return setEnum([this](TMMLightArrange v) { SetArrange(v); }, arrange_,
                       {"laLine", "laTriangle"});
    // The text must parse as a number in full, so "1.5x" is refused. Text that std::stof cannot
    // convert also returns false.
    if (name == "SphereHorz" || name == "SphereVert") {
        // A whole number, or a decimal text.
        float shape = 0;
        if (number != nullptr) {
            shape = static_cast<float>(*number);
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            try {
                std::size_t used = 0;
                shape = std::stof(*text, &used);
                if (used != text->size())
                    return false;
            } catch (const std::exception&) {
                return false;
            }
        } else {
            return false;
        }
        name == "SphereHorz" ? SetSphereHorz(shape) : SetSphereVert(shape);
        return true;
    }
    if (number == nullptr)
        return TMMDIBGraphicControl::SetPublishedValue(name, value);
    // Integers are saturated to 32 bits before each setter applies its own range.
    const int32_t n = ClampToInt32(*number);
    if (name == "SampleRate")
        SetSampleRate(n);
    else if (name == "FFTLength")
        SetFFTLength(n);
    else if (name == "Decay")
        SetDecay(n);
    else if (name == "AmplitudeScale")
        SetAmplitudeScale(n);
    else if (name == "GainBass")
        SetGainBass(n);
    else if (name == "GainMiddle")
        SetGainMiddle(n);
    else if (name == "GainTreble")
        SetGainTreble(n);
    else if (name == "TriangleDist")
        SetTriangleDist(n);
    else if (name == "ZoneCount")
        SetZoneCount(n);
    else
        return TMMDIBGraphicControl::SetPublishedValue(name, value);
    return true;
}

void RegisterLightClass() {
    // Registers a factory under the class name so that a light can be created by name.
    RegisterComponentClass("TMMLight",
                           [](TMMComponentOwner* owner) { return new TMMLight(owner); });
}
