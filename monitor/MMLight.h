// The light show: three coloured lights whose brightness follows the bass (red), middle (green)
// and treble (yellow) content of the audio. TMMLight is a display of the connector: for every
// chunk of FFTLength frames it windows the samples, transforms them, takes the bins' magnitudes,
// lets them fall by its decay, reduces each of three frequency bands to one level and turns the
// levels into brightness values 0..255.
//
// The lights are laid out and rasterised once (filled circles, or spheres of concentric zones)
// into a map of light areas; a change of brightness recolours only the pixels of the light whose
// brightness changed, and only that light's square is copied to the window.
//
// Threading: main thread only. The connector calls the display operations there, inside its
// capture lock; every drawing on the surface holds the drawing lock.
#pragma once

#include "monitor/MMDIBCv.h"
#include "monitor/MMDisplay.h"
#include "monitor/MMFFT.h"
#include "sources/MMACMCvt.h" // TMMBits
#include "sources/MMWave.h"   // TMMMode

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

enum TMMLightPeakMode { pmRMS, pmPeak, pmAverage };
enum TMMLightKind { lkCircle, lkSphere };
enum TMMLightArrange { laLine, laTriangle };

class TMMLight : public TMMDIBGraphicControl, public TMMDisplay {
public:
    static constexpr int32_t MaxFFTLength = 4096;
    static constexpr int MaxRing = 32; // magnitude rows of the uniform decay
    static constexpr int LightCount = 3;

    // One frequency band in bins: First is -1 for a band that is dropped; End 0 for a band of
    // its first bin alone, else the bin after its last.
    struct TBand {
        int32_t First = -1;
        int32_t End = 0;
        friend bool operator==(const TBand&, const TBand&) = default;
    };
    using TBands = std::array<TBand, LightCount>;

    // Throws std::bad_alloc when not even one magnitude row of the uniform decay can be had.
    explicit TMMLight(TMMComponentOwner* owner, QWidget* parent = nullptr);
    ~TMMLight() override;
    const char* ClassName() const override { return "TMMLight"; }

    // ---- the display contract (main thread, inside the connector's lock)
    // Refuses anything but 8 or 16-bit PCM with 1, 2 or 4 channels at 4000..100000 Hz with
    // EMMLightError "Invalid WaveFormat", keeping the previous settings. Of four channels the
    // first two are measured.
    void SetWaveFormat(const WAVEFORMATEX& format) override;
    void ProcessPCMData(const void* chunk) override;
    void ResetData() override;
    int32_t BytesPerStep() const override { return bytesPerStep_; }

    // ---- properties
    bool Enabled() const { return enabled_; }
    void SetEnabled(bool value);
    TMMBits BitLength() const { return bitLength_; }
    void SetBitLength(TMMBits value);
    TMMMode Mode() const { return mode_; }
    void SetMode(TMMMode value);
    TMMChannel Channel() const { return channel_; }
    void SetChannel(TMMChannel value);
    int32_t SampleRate() const { return sampleRate_; }
    void SetSampleRate(int32_t value); // 8000..100000
    int32_t FFTLength() const { return fftLength_; }
    void SetFFTLength(int32_t value); // 8..4096, lowered to a power of two
    TMMFFTWindow Window() const { return window_; }
    void SetWindow(TMMFFTWindow value);
    TMMDecayMode DecayMode() const { return decayMode_; }
    void SetDecayMode(TMMDecayMode value);
    int Decay() const { return decay_; }
    void SetDecay(int value); // 1..16
    // Magnitudes are multiplied by AmplitudeScale / 100 (0..1000).
    int AmplitudeScale() const;
    void SetAmplitudeScale(int value);
    // Brightness factors in units of 0.0005 (0..1000; 100 = 0.05).
    int GainBass() const { return GainOf(0); }
    void SetGainBass(int value) { SetGain(0, value); }
    int GainMiddle() const { return GainOf(1); }
    void SetGainMiddle(int value) { SetGain(1, value); }
    int GainTreble() const { return GainOf(2); }
    void SetGainTreble(int value) { SetGain(2, value); }
    TMMLightPeakMode PeakMode() const { return peakMode_; }
    void SetPeakMode(TMMLightPeakMode value);
    // Kind and ZoneCount refuse a sphere of more than 78 zones (236 light areas) with
    // EMMDIBError "Invalid count of animated colors", keeping their values.
    TMMLightKind Kind() const { return kind_; }
    void SetKind(TMMLightKind value);
    TMMLightArrange Arrange() const { return arrange_; }
    void SetArrange(TMMLightArrange value);
    int TriangleDist() const { return triangleDist_; }
    void SetTriangleDist(int value); // pixels, at least 2; half of it is the gap
    float SphereHorz() const { return sphereHorz_; }
    void SetSphereHorz(float value); // at least 0
    float SphereVert() const { return sphereVert_; }
    void SetSphereVert(float value); // at least 0
    int ZoneCount() const { return zoneCount_; }
    void SetZoneCount(int value); // at least 1
    // Palette handling of the surface; stored only, the surface here keeps exact colours.
    bool PaletteRealize = true;
    bool PaletteMapped = false;

    // ---- events (main thread)
    TNotifyEvent OnPcmOverflow; // once for every sample that reached the top of its range

    // ---- state, for the owner and the tests
    const TBands& Bands() const { return bands_; }
    // The brightness a light shows (0..255; -1 after a reset, until the next showing) and the
    // level its band gave it.
    int Brightness(int light) const { return lights_[static_cast<std::size_t>(light)].brightness; }
    int32_t Level(int light) const { return lights_[static_cast<std::size_t>(light)].level; }
    // A bin's magnitude after the decay (bin < FFTLength / 2).
    int32_t Magnitude(int bin) const { return magnitude_[static_cast<std::size_t>(bin)]; }
    float DecayFactor() const { return decayFactor_; }
    int RingLength() const { return ringLength_; }
    // The squares of the three lights on the surface (empty when the lights are not drawn).
    const std::array<TRect, LightCount>& LightSquares() const { return squares_; }
    // Recolourings of a light so far: one per light whose brightness changed.
    uint64_t Recolourings() const { return recolourings_; }

    // ---- the figures behind the display
    static TBands ComputeBands(int32_t sampleRate, int32_t fftLength);
    // One band's level from the bins' magnitudes.
    static int32_t BandLevel(const int32_t* magnitudes, const TBand& band, TMMLightPeakMode mode);
    // Where the lights lie in a drawing area of width x height.
    static std::array<TRect, LightCount> LayoutSquares(int width, int height,
                                                       TMMLightArrange arrange, int triangleDist);
    // The colour of light 0, 1 or 2 at an intensity 0..255.
    static TColor LightColor(int light, int intensity);
    // The intensity of zone (0 outermost .. zoneCount - 1) of a sphere at a brightness.
    static int ZoneIntensity(int zone, int zoneCount, float sphereHorz, float sphereVert,
                             int brightness);

    void Loaded() override;
    bool SetPublishedValue(std::string_view name, const TPropertyValue& value) override;

protected:
    void AreaChanged() override;
    void BoundsChanged() override;
    void BevelChanged() override;
    void ColorChanged() override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    struct Light {
        int brightness = -1;
        int32_t level = 0;
    };

    int GainOf(int light) const;
    void SetGain(int light, int value);
    void UpdateBytesPerStep();
    void UpdateWindowTable();
    void ResetDecay();
    // Clears magnitudes, spectrum, decay and the lights' records (ResetData without repaint).
    void ClearData();
    // Band levels, brightness and recolouring from the current magnitudes; repaints what changed
    // when repaint is set.
    void ShowLevels(bool repaint);
    void Recolour(int light);
    // Lays out and rasterises the lights, then shows them dark; repaints the whole control.
    void Redraw();
    int AreaCount(TMMLightKind kind, int zoneCount) const;
    void KeepMinimumSize();

    // ---- properties
    bool enabled_ = true;
    TMMBits bitLength_ = b8Bit;
    TMMMode mode_ = mMono;
    TMMChannel channel_ = chBoth;
    int32_t sampleRate_ = 11025;
    int32_t fftLength_ = 128;
    TMMFFTWindow window_ = fwHamming;
    TMMDecayMode decayMode_ = dmNone;
    int decay_ = 1;
    float amplitudeFactor_ = 1.0f;
    std::array<float, LightCount> gainFactors_{0.05f, 0.05f, 0.05f};
    TMMLightPeakMode peakMode_ = pmPeak;
    TMMLightKind kind_ = lkCircle;
    TMMLightArrange arrange_ = laLine;
    int triangleDist_ = 10;
    float sphereHorz_ = 1.0f;
    float sphereVert_ = 1.0f;
    int zoneCount_ = 60;

    // ---- analysis (sized once for the longest transform)
    int32_t bytesPerStep_ = 128;
    TFFTPlanPtr plan_;
    std::vector<int32_t> windowTable_;
    std::vector<float> block_;
    std::vector<int16_t> spectrum_;
    std::vector<int32_t> magnitude_;
    std::vector<float> held_;
    std::vector<int32_t> ringSum_;
    std::vector<std::unique_ptr<int32_t[]>> ring_;
    float decayFactor_ = 0.0001f;
    int ringLength_ = 1;
    int ringIndex_ = 0;
    int filled_ = 0;
    TBands bands_{};
    std::array<Light, LightCount> lights_{};

    // ---- drawing
    // Per pixel of the surface: 0 for the background, else 1 + the light area drawn there
    // (light i's area j is i x areasPerLight + j).
    std::vector<uint8_t> areaMap_;
    std::array<TRect, LightCount> squares_{};
    int areasPerLight_ = 1;
    uint64_t recolourings_ = 0;
};

// Makes "TMMLight" known to descriptions of components.
void RegisterLightClass();
