// The light show's figures: bands, band levels, the analysis of known signals, the decay, the
// sphere shading, the layout, and the settings' limits and errors.
#include "chain/MMMsgs.h"
#include "monitor/MMLight.h"
#include "processing/MMPCM.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

namespace {

// Exercises TMMLight both through its static helpers (ComputeBands, BandLevel, ZoneIntensity,
// LayoutSquares) and through whole chunks passed to ProcessPCMData, reading Level, Magnitude and
// Brightness back after each chunk. Synthetic tones, cosines, silence and full-scale blocks drive
// lights set up like the main window's, or bare lights given only the settings a case needs. The
// later tests cover the decay modes, overflow events, reset, enabling and visibility, which
// formats are accepted, how setters clamp, the limit on colour areas, sphere shading and the
// layout. Every test builds its own lights, so no state carries from one test to the next.
constexpr double Pi = std::numbers::pi;

// A light of the main window: 345 x 90, spheres, RMS bands, held magnitudes falling within
// about half a second, on 16-bit stereo at 44 100 Hz.
std::unique_ptr<TMMLight> MainWindowLight(TMMChannel channel) {
    auto light = std::make_unique<TMMLight>(nullptr);
    light->SetBounds(0, 0, 345, 90);
    light->SetKind(lkSphere);
    light->SetPeakMode(pmRMS);
    light->SetDecayMode(dmStepUp);
    // With 128-point chunks, Decay 7 gives the fall rate that
    // SilenceDarkensTheLightsOnceTheDecayHasRunOut counts chunks against, so changing it moves
    // that test's bounds.
    light->SetDecay(7);
    WAVEFORMATEX format{};
    MakePCMFormat(format, 16, 2, 44100);
    // SetWaveFormat sets bits, mode and rate together from the format, which also decides
    // BytesPerStep, the chunk size every test feeds.
    light->SetWaveFormat(format);
    light->SetChannel(channel);
    return light;
}

// Consecutive chunks of 16-bit stereo: a tone of hz at amplitude in one channel, silence in the
// other.
class StereoTone {
public:
    StereoTone(double hz, double amplitude, int channel)
        : hz_(hz), amplitude_(amplitude), channel_(channel) {}
    std::vector<int16_t> Next(int frames) {
        // Frames are interleaved, left at even and right at odd indices, so channel_ picks the
        // slot. The other slot keeps the zero the vector was built with.
        std::vector<int16_t> chunk(static_cast<std::size_t>(frames) * 2);
        // frame_ keeps counting across calls, so successive chunks continue one unbroken sine
        // instead of restarting at phase 0 and leaving a step at each chunk boundary.
        for (int i = 0; i < frames; ++i, ++frame_)
            chunk[2 * static_cast<std::size_t>(i) + static_cast<std::size_t>(channel_)] =
                static_cast<int16_t>(
                    std::lround(amplitude_ * std::sin(2 * Pi * hz_ * frame_ / 44100.0)));
        return chunk;
    }

private:
    double hz_, amplitude_;
    int channel_;
    int64_t frame_ = 0;
};

// 16-bit mono chunks of N samples.
std::vector<int16_t> Mono(int n, const std::function<double(int)>& value) {
    // value is called once for each index from 0 to n - 1, and its result is rounded to the
    // nearest integer sample.
    std::vector<int16_t> chunk(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i)
        chunk[static_cast<std::size_t>(i)] = static_cast<int16_t>(std::lround(value(i)));
    return chunk;
}

// Gathers all three lights in band order (bass, middle, treble) so that one EXPECT_EQ can compare
// them.
std::array<int, 3> Brightness(const TMMLight& light) {
    return {light.Brightness(0), light.Brightness(1), light.Brightness(2)};
}

// ---- bands and levels -----------------------------------------------------------------------

TEST(Light, BandsFollowTheSampleRateAndTheLength) {
    using Bands = TMMLight::TBands;
    struct Case {
        int32_t rate, length;
        Bands bands;
    };
    // The cases show how bands encode their bins: First -1 means no bin, End 0 means bin First
    // alone, and otherwise the band runs from First to End - 1.
    const std::vector<Case> cases = {
        // The bass light follows bin 0 alone, the middle one bins 1 and 2, the treble 3 to 62.
        {44100, 128, Bands{{{0, 0}, {1, 3}, {3, 63}}}},
        {11025, 128, Bands{{{0, 4}, {4, 13}, {13, 63}}}},
        {44100, 4096, Bands{{{0, 31}, {31, 106}, {106, 2047}}}},
        // Edges closer than a bin: the middle and treble bands have no bin of their own.
        {100000, 8, Bands{{{0, 0}, {-1, 0}, {-1, 0}}}},
    };
    for (const Case& c : cases) {
        // ComputeBands is static, so the table needs no light. The checks after the loop show that
        // a light recomputes its bands when the rate or the FFT length changes.
        const Bands bands = TMMLight::ComputeBands(c.rate, c.length);
        for (std::size_t j = 0; j < 3; ++j) {
            EXPECT_EQ(bands[j].First, c.bands[j].First) << c.rate << "/" << c.length << " " << j;
            EXPECT_EQ(bands[j].End, c.bands[j].End) << c.rate << "/" << c.length << " " << j;
        }
    }
    // A fresh light starts at 11025 Hz and 128 points, as the first comparison requires.
    TMMLight light(nullptr);
    EXPECT_EQ(light.Bands(), TMMLight::ComputeBands(11025, 128));
    light.SetSampleRate(44100);
    EXPECT_EQ(light.Bands(), TMMLight::ComputeBands(44100, 128));
    light.SetFFTLength(4096);
    EXPECT_EQ(light.Bands(), TMMLight::ComputeBands(44100, 4096));
}

TEST(Light, BandLevelsCountTheFirstBinTwice) {
    // 64 bins are what a 128-point transform yields. Only bins 10 to 12 are non-zero, so each
    // mode's arithmetic can be traced by hand.
    std::vector<int32_t> magnitudes(64, 0);
    magnitudes[10] = 10;
    magnitudes[11] = 20;
    magnitudes[12] = 1000; // beyond the band
    struct Case {
        TMMLight::TBand band;
        TMMLightPeakMode mode;
        int32_t level;
    };
    // Counting the first bin twice shows in the average: 40 / 3 truncates to 13, while bins 10 and
    // 11 alone would average 15. Bin 12's 1000 must not reach any of the first three results.
    const std::vector<Case> cases = {
        {{10, 12}, pmAverage, 13}, // (10 + 10 + 20) / 3
        {{10, 12}, pmRMS, 16},     // Trunc(sqrt((10 + 10 x 10.1 + 20 x 20.1) / 2))
        {{10, 12}, pmPeak, 20},
        {{12, 0}, pmRMS, 1000}, // one bin: its magnitude, whatever the mode
        {{12, 0}, pmAverage, 1000},
        {{-1, 0}, pmPeak, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TMMLight::BandLevel(magnitudes.data(), c.band, c.mode), c.level)
            << c.band.First << ".." << c.band.End << " mode " << c.mode;
}

// ---- the analysis ---------------------------------------------------------------------------

TEST(Light, TonesLightTheLightOfTheirBandOnTheirChannelOnly) {
    // Tones at -12 dBFS. The lights' weights (x1, x2, x4) and the bass tone's spill into bin 1
    // light the middle light too; its level is what stays highest for the middle tone.
    const std::vector<double> tones = {60, 700, 5000};
    // -12 dB is a ratio of 10^(-0.6), about 0.251, so the tone peaks near 8231 of 32767.
    const double amplitude = 32767 * std::pow(10.0, -12 / 20.0);
    using Lights = std::array<int, 3>;
    // Entry [t][i] holds the highest value light i reached while tone t played, taken over both
    // channel runs.
    std::array<Lights, 3> levels{}, brightness{};
    for (std::size_t t = 0; t < tones.size(); ++t) {
        for (int channel : {0, 1}) {
            // The three lights differ only in their channel and receive identical chunks, so any
            // difference between them comes from which samples each light reads.
            auto left = MainWindowLight(chLeft);
            auto right = MainWindowLight(chRight);
            auto both = MainWindowLight(chBoth);
            StereoTone tone(tones[t], amplitude, channel);
            // 100 chunks of 128 frames cover about 0.29 s at 44100 Hz.
            for (int chunk = 0; chunk < 100; ++chunk) {
                const std::vector<int16_t> samples = tone.Next(128);
                for (TMMLight* light : {left.get(), right.get(), both.get()})
                    light->ProcessPCMData(samples.data());
                // lit reads the channel that carries the tone and dark reads the silent one. dark
                // is checked on every chunk, not only at the end.
                const TMMLight& lit = channel == 0 ? *left : *right;
                const TMMLight& dark = channel == 0 ? *right : *left;
                ASSERT_EQ(Brightness(dark), (Lights{0, 0, 0}))
                    << tones[t] << " Hz on channel " << channel << ", chunk " << chunk;
                for (std::size_t i = 0; i < 3; ++i) {
                    // The mean of both channels holds the tone at half its amplitude.
                    ASSERT_LE(both->Level(static_cast<int>(i)), lit.Level(static_cast<int>(i)))
                        << tones[t] << " Hz";
                    levels[t][i] = std::max(levels[t][i], lit.Level(static_cast<int>(i)));
                    brightness[t][i] =
                        std::max(brightness[t][i], lit.Brightness(static_cast<int>(i)));
                }
            }
        }
    }
    for (std::size_t t = 0; t < tones.size(); ++t) {
        // For each tone there are three checks: its own light passes 100, no other light in the
        // same run is brighter, and its own light's level beats what the other tones left there.
        EXPECT_GT(brightness[t][t], 100) << tones[t] << " Hz lights the light of its band";
        for (std::size_t other = 0; other < tones.size(); ++other) {
            if (other == t)
                continue;
            EXPECT_GE(brightness[t][t], brightness[t][other])
                << tones[t] << " Hz: light " << t << " against light " << other;
            EXPECT_GT(levels[t][t], levels[other][t])
                << "light " << t << ": " << tones[t] << " Hz against " << tones[other] << " Hz";
        }
    }
}

TEST(Light, SilenceDarkensTheLightsOnceTheDecayHasRunOut) {
    auto light = MainWindowLight(chLeft);
    // At 44100 Hz and 128 points a bin is about 344 Hz wide, so 60 Hz falls in bin 0, the bass
    // band, and Brightness(0) is the light that reaches 255.
    StereoTone tone(60, 16000, 0);
    for (int chunk = 0; chunk < 20; ++chunk)
        light->ProcessPCMData(tone.Next(128).data());
    ASSERT_EQ(light->Brightness(0), 255);
    // 256 zero samples make exactly one chunk of 128 stereo frames.
    const std::vector<int16_t> silence(256, 0);
    light->ProcessPCMData(silence.data());
    EXPECT_EQ(light->Brightness(0), 255) << "the magnitudes are held and fall by 7 % a chunk";
    int chunks = 1;
    // The cap of 1000 chunks keeps the loop finite if the lights never go dark; the bounds checked
    // below then fail.
    while (Brightness(*light) != std::array<int, 3>{0, 0, 0} && chunks < 1000) {
        light->ProcessPCMData(silence.data());
        ++chunks;
    }
    // By 0.0001 ^ (1/128) a chunk, a bass level of about 17000 takes some 90 chunks (a quarter
    // of a second) to fall below the 20 that light the bass light at all.
    EXPECT_GT(chunks, 60);
    EXPECT_LT(chunks, 150);
    // Ten more silent chunks show that dark lights stay dark, with no rebound from the decay
    // state.
    for (int chunk = 0; chunk < 10; ++chunk) {
        light->ProcessPCMData(silence.data());
        EXPECT_EQ(Brightness(*light), (std::array<int, 3>{0, 0, 0}));
    }
}

TEST(Light, EachDecayModeLetsABinFallItsOwnWay) {
    // A cosine in bin 8 (magnitude m), then silence, with Decay 2: factor 0.1, two rows.
    struct Case {
        TMMDecayMode mode;
        std::vector<double> fractions; // of m, after the tone and after each silent chunk
    };
    const std::vector<Case> cases = {
        {dmNone, {1, 0, 0}},
        {dmStepUp, {1, 0.1, 0.01}},          // held, falling by the factor
        {dmExponential, {0.9, 0.09, 0.009}}, // rising and falling by it
        {dmUniform, {1, 0.5, 0}},            // the mean of the last two chunks
    };
    // Exactly 8 cycles in 128 samples put all of the cosine's energy into bin 8 under a
    // rectangular window. That is why bin 20 must read 0 in every mode and at every step.
    const auto tone = Mono(128, [](int i) { return 8192 * std::cos(2 * Pi * 8 * i / 128); });
    const std::vector<int16_t> silence(128, 0);
    for (const Case& c : cases) {
        TMMLight light(nullptr);
        light.SetBitLength(b16Bit);
        light.SetWindow(fwRectangular);
        light.SetDecayMode(c.mode);
        light.SetDecay(2);
        // Decay 2 at the default 128 points gives a factor of 0.1 and a ring of two chunks. The
        // ring explains dmUniform's 0.5: one tone chunk and one silent chunk average to half.
        EXPECT_FLOAT_EQ(light.DecayFactor(), 0.1f);
        EXPECT_EQ(light.RingLength(), 2);
        light.ProcessPCMData(tone.data());
        const double m = 8191; // 8192 x 32767 / 32768, truncated
        // Step 0 reads the magnitude right after the tone, and each later step first feeds one
        // silent chunk. The tolerance of 1 absorbs integer truncation.
        for (std::size_t step = 0; step < c.fractions.size(); ++step) {
            if (step > 0)
                light.ProcessPCMData(silence.data());
            EXPECT_NEAR(light.Magnitude(8), m * c.fractions[step], 1)
                << "mode " << c.mode << " step " << step;
            EXPECT_EQ(light.Magnitude(20), 0) << "mode " << c.mode << " step " << step;
        }
    }
}

TEST(Light, SamplesAtTheTopOfTheirRangeRaiseOverflowOncePerSample) {
    struct Case {
        const char* what;
        TMMBits bits;
        TMMMode mode;
        TMMChannel channel;
        std::vector<int> samples; // the first frames; the rest is silence
        int overflows;
    };
    // The cases fix the rules: a top sample counts once per sample, -32768 never counts, and with
    // chBoth on stereo the two channels' mean is tested, not either sample alone. chRight ignores
    // a top value in the left slot.
    const std::vector<Case> cases = {
        {"8-bit 255 twice", b8Bit, mMono, chBoth, {255, 254, 255}, 2},
        {"8-bit stereo mean", b8Bit, mStereo, chBoth, {255, 254}, 0},
        {"16-bit -32768", b16Bit, mMono, chBoth, {-32768}, 0},
        {"16-bit 32767", b16Bit, mMono, chBoth, {32767, 32766}, 1},
        {"16-bit mean of both", b16Bit, mStereo, chBoth, {32767, 32766, 32766, 32765}, 1},
        {"16-bit left", b16Bit, mStereo, chLeft, {32767, 0}, 1},
        {"16-bit right", b16Bit, mStereo, chRight, {32767, 0}, 0},
    };
    for (const Case& c : cases) {
        TMMLight light(nullptr);
        // FFT length 8 gives a chunk of eight frames, so the listed samples fill its start.
        light.SetFFTLength(8);
        light.SetBitLength(c.bits);
        light.SetMode(c.mode);
        light.SetChannel(c.channel);
        int overflows = 0;
        light.OnPcmOverflow = [&](TObject* sender) {
            EXPECT_EQ(sender, &light);
            ++overflows;
        };
        // Each chunk is first filled with its format's silence: 128 for unsigned 8-bit samples and
        // 0 for 16-bit ones. Overflow can then come only from the listed samples.
        std::vector<uint8_t> chunk(static_cast<std::size_t>(light.BytesPerStep()),
                                   c.bits == b8Bit ? 128 : 0);
        for (std::size_t i = 0; i < c.samples.size(); ++i) {
            if (c.bits == b8Bit) {
                chunk[i] = static_cast<uint8_t>(c.samples[i]);
            } else {
                const auto sample = static_cast<int16_t>(c.samples[i]);
                // memcpy stores the 16-bit sample in host byte order at any byte offset of the
                // uint8_t buffer.
                std::memcpy(chunk.data() + 2 * i, &sample, sizeof sample);
            }
        }
        light.ProcessPCMData(chunk.data());
        EXPECT_EQ(overflows, c.overflows) << c.what;
    }
}

TEST(Light, AFullScaleBlockLightsItsBandFully) {
    // N values of 32767 without a window sum to twice full scale in bin 0: the bin saturates
    // instead of wrapping round to a small value.
    TMMLight light(nullptr);
    light.SetSampleRate(44100);
    light.SetBitLength(b16Bit);
    light.SetWindow(fwRectangular);
    // A constant block puts all of its energy into bin 0, the bass band.
    const std::vector<int16_t> full(128, 32767);
    light.ProcessPCMData(full.data());
    EXPECT_EQ(light.Magnitude(0), 32767);
    EXPECT_EQ(light.Brightness(0), 255);
}

TEST(Light, ResetDisabledAndHiddenLights) {
    auto light = MainWindowLight(chLeft);
    // 700 Hz lands in bin 2, which is inside the middle band (bins 1 and 2 at 44100 Hz and 128
    // points). That is why Brightness(1) is the light checked.
    StereoTone tone(700, 16000, 0);
    auto feed = [&] {
        for (int chunk = 0; chunk < 5; ++chunk)
            light->ProcessPCMData(tone.Next(128).data());
    };
    feed();
    ASSERT_EQ(light->Brightness(1), 255);
    // ResetData clears magnitudes, levels and brightness together. After it, feeding the same
    // chunks must reach 255 just as a fresh light does.
    light->ResetData();
    EXPECT_EQ(Brightness(*light), (std::array<int, 3>{0, 0, 0}));
    EXPECT_EQ(light->Level(1), 0);
    for (int bin = 0; bin < 64; ++bin)
        ASSERT_EQ(light->Magnitude(bin), 0) << bin;
    feed();
    EXPECT_EQ(light->Brightness(1), 255) << "no decay state survives a reset";

    // Disabling darkens the lights at once and then ignores chunks. Re-enabling a light is not
    // enough while it is hidden: both conditions must hold before it analyses anything.
    light->SetEnabled(false);
    EXPECT_EQ(Brightness(*light), (std::array<int, 3>{0, 0, 0})) << "the lights are redrawn dark";
    feed();
    EXPECT_EQ(Brightness(*light), (std::array<int, 3>{0, 0, 0})) << "chunks are ignored";
    light->SetEnabled(true);
    light->setVisible(false);
    feed();
    EXPECT_EQ(Brightness(*light), (std::array<int, 3>{0, 0, 0}))
        << "a hidden light analyses nothing";
    light->setVisible(true);
    feed();
    EXPECT_EQ(light->Brightness(1), 255);
}

// ---- formats and settings -------------------------------------------------------------------

TEST(Light, TakesTheConnectorsFormatOrRefusesIt) {
    TMMLight light(nullptr);
    WAVEFORMATEX format{};
    MakePCMFormat(format, 16, 2, 22050);
    // Two channels map to mStereo and four to mMultiChannel. BytesPerStep is bytes per sample x
    // channels x FFT length, for example 2 x 2 x 128 = 512.
    light.SetWaveFormat(format);
    EXPECT_EQ(light.BitLength(), b16Bit);
    EXPECT_EQ(light.Mode(), mStereo);
    EXPECT_EQ(light.SampleRate(), 22050);
    EXPECT_EQ(light.BytesPerStep(), 2 * 2 * 128);
    EXPECT_EQ(light.Bands(), TMMLight::ComputeBands(22050, 128));
    MakePCMFormat(format, 8, 4, 8000);
    light.SetWaveFormat(format);
    EXPECT_EQ(light.Mode(), mMultiChannel);
    EXPECT_EQ(light.BytesPerStep(), 4 * 128) << "four channels of 8 bits a frame";

    // Each of these formats is refused, including three channels even though four are accepted.
    // The light keeps every setting of the last accepted format rather than taking part of the new
    // one.
    for (auto [bits, channels, rate] : {std::tuple{24, 2, 44100}, {16, 3, 44100}, {16, 2, 200}}) {
        MakePCMFormat(format, static_cast<uint16_t>(bits), static_cast<uint16_t>(channels),
                      static_cast<uint32_t>(rate));
        try {
            light.SetWaveFormat(format);
            // Reached only if SetWaveFormat returns without throwing.
            ADD_FAILURE() << bits << " bits, " << channels << " channels, " << rate << " Hz";
        } catch (const EMMLightError& error) {
            EXPECT_STREQ(error.what(), "Invalid WaveFormat");
        }
        EXPECT_EQ(light.BitLength(), b8Bit);
        EXPECT_EQ(light.Mode(), mMultiChannel);
        EXPECT_EQ(light.SampleRate(), 8000);
    }
}

TEST(Light, SettersKeepTheirValuesInRange) {
    TMMLight light(nullptr);
    light.SetBitLength(b16Bit);
    light.SetMode(mStereo);
    struct Case {
        const char* what;
        std::function<void(int)> set;
        std::function<int()> get;
        int value, stored;
    };
    // All cases run in order on one light, so each setting persists. The cases show the clamps:
    // FFT lengths from 8 to 4096 (1000 becomes 512), rates from 8000 to 100000, Decay at most 16,
    // scale and gains from 0 to 1000, TriangleDist at least 2, ZoneCount at least 1.
    const std::vector<Case> cases = {
        {"FFTLength", [&](int v) { light.SetFFTLength(v); }, [&] { return light.FFTLength(); },
         1000, 512},
        {"FFTLength", [&](int v) { light.SetFFTLength(v); }, [&] { return light.FFTLength(); }, 5,
         8},
        {"FFTLength", [&](int v) { light.SetFFTLength(v); }, [&] { return light.FFTLength(); },
         9000, 4096},
        {"SampleRate", [&](int v) { light.SetSampleRate(v); }, [&] { return light.SampleRate(); },
         4000, 8000},
        {"SampleRate", [&](int v) { light.SetSampleRate(v); }, [&] { return light.SampleRate(); },
         200000, 100000},
        {"Decay", [&](int v) { light.SetDecay(v); }, [&] { return light.Decay(); }, 99, 16},
        {"AmplitudeScale", [&](int v) { light.SetAmplitudeScale(v); },
         [&] { return light.AmplitudeScale(); }, 1500, 1000},
        {"AmplitudeScale", [&](int v) { light.SetAmplitudeScale(v); },
         [&] { return light.AmplitudeScale(); }, 37, 37},
        {"GainBass", [&](int v) { light.SetGainBass(v); }, [&] { return light.GainBass(); }, -3, 0},
        {"GainMiddle", [&](int v) { light.SetGainMiddle(v); }, [&] { return light.GainMiddle(); },
         333, 333},
        {"GainTreble", [&](int v) { light.SetGainTreble(v); }, [&] { return light.GainTreble(); },
         5000, 1000},
        {"TriangleDist", [&](int v) { light.SetTriangleDist(v); },
         [&] { return light.TriangleDist(); }, 1, 2},
        {"ZoneCount", [&](int v) { light.SetZoneCount(v); }, [&] { return light.ZoneCount(); }, 0,
         1},
    };
    for (const Case& c : cases) {
        c.set(c.value);
        EXPECT_EQ(c.get(), c.stored) << c.what << " " << c.value;
    }
    // The settings persist: the last FFTLength case left 4096 and the mode is 16-bit stereo, so a
    // step is 2 bytes x 2 channels x 4096 frames.
    EXPECT_EQ(light.BytesPerStep(), 2 * 2 * 4096);
    EXPECT_NEAR(light.DecayFactor(), std::pow(0.0001, 1.0 / 65536), 1e-6);
    // These figures follow from Decay 16, clamped from 99, together with the 4096 points left in
    // place above.
    EXPECT_EQ(light.RingLength(), 30);
    // SphereHorz is clamped at 0 from below, like the integer settings.
    light.SetSphereHorz(-1);
    EXPECT_EQ(light.SphereHorz(), 0.0f);
}

TEST(Light, MoreThan236LightAreasAreRefused) {
    TMMLight light(nullptr);
    light.SetZoneCount(78);
    light.SetKind(lkSphere); // 234 areas
    // Returns true only for an EMMDIBError with that exact message. No exception, or a different
    // message, gives false; exceptions of other types propagate and fail the test.
    auto refused = [](const std::function<void()>& change) {
        try {
            change();
        } catch (const EMMDIBError& error) {
            return std::string(error.what()) == "Invalid count of animated colors";
        }
        return false;
    };
    // As spheres, each zone takes three areas, so 79 zones would need 237, one over the limit. The
    // setter throws and ZoneCount stays at 78.
    EXPECT_TRUE(refused([&] { light.SetZoneCount(79); }));
    EXPECT_EQ(light.ZoneCount(), 78);
    light.SetKind(lkCircle);
    light.SetZoneCount(200); // three areas as circles
    // Changing the kind is checked against the same limit: 200 zones as spheres would need 600
    // areas, so SetKind throws and the kind stays lkCircle.
    EXPECT_TRUE(refused([&] { light.SetKind(lkSphere); }));
    EXPECT_EQ(light.Kind(), lkCircle);
}

// ---- shading and layout ---------------------------------------------------------------------

TEST(Light, SphereZonesShadeFromTheRimToTheCentre) {
    struct Case {
        int zone, zones;
        float horz, vert;
        int brightness, intensity;
    };
    // Intensity rises from the rim (zone 0: 42) to the centre (zone 59: 255) and scales with
    // brightness: zone 0 at brightness 100 gives 42 x 100 / 255, truncated to 16. A horz or vert
    // of 0 darkens the zone, and a single zone is lit fully.
    const std::vector<Case> cases = {
        {0, 60, 1, 1, 255, 42},   {1, 60, 1, 1, 255, 63},   {10, 60, 1, 1, 255, 144},
        {30, 60, 1, 1, 255, 221}, {59, 60, 1, 1, 255, 255}, {59, 60, 1, 1, 100, 100},
        {0, 60, 1, 1, 100, 16},   {0, 60, 1, 1, 0, 0},      {59, 60, 0, 1, 255, 0},
        {30, 60, 1, 0, 255, 0},   {0, 1, 1, 1, 255, 255},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TMMLight::ZoneIntensity(c.zone, c.zones, c.horz, c.vert, c.brightness),
                  c.intensity)
            << "zone " << c.zone << " of " << c.zones << ", " << c.horz << " x " << c.vert << " at "
            << c.brightness;
    // With horz 0, every zone is dark, not only those in the table.
    for (int zone = 0; zone < 60; ++zone)
        EXPECT_EQ(TMMLight::ZoneIntensity(zone, 60, 0, 1, 255), 0) << zone;
}

TEST(Light, LightsSitWhereTheLayoutPutsThem) {
    using Squares = std::array<TRect, 3>;
    // The main window's lights: area 343 x 88 in a 1-pixel bevel, a row box of 264 x 88 at 39.
    TMMLight light(nullptr);
    light.SetBounds(0, 0, 345, 90);
    // Each square is 78 x 78: the area's 88 height less 5 on each side. Three squares and two gaps
    // of 10 span 254, starting 5 into the 264-wide box at 39, which puts the left edges at 44, 132
    // and 220.
    const Squares row = {TRect{44, 5, 122, 83}, TRect{132, 5, 210, 83}, TRect{220, 5, 298, 83}};
    EXPECT_EQ(light.DrawArea(), (TRect{1, 1, 344, 89}));
    EXPECT_EQ(light.LightSquares(), row);

    struct Case {
        const char* what;
        int width, height;
        TMMLightArrange arrange;
        int distance;
        Squares squares;
    };
    // The column case is the main-window row with width and height swapped, and its squares are
    // the row's with x and y swapped. An area too small for any square yields three empty
    // rectangles.
    const std::vector<Case> cases = {
        {"column", 88, 343, laLine, 10,
         Squares{TRect{5, 44, 83, 122}, TRect{5, 132, 83, 210}, TRect{5, 220, 83, 298}}},
        {"narrow row", 90, 60, laLine, 4,
         Squares{TRect{2, 17, 28, 43}, TRect{32, 17, 58, 43}, TRect{62, 17, 88, 43}}},
        {"triangle", 343, 88, laTriangle, 10,
         Squares{TRect{132, 8, 166, 42}, TRect{154, 46, 188, 80}, TRect{176, 8, 210, 42}}},
        {"too small", 20, 12, laLine, 10, Squares{}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(TMMLight::LayoutSquares(c.width, c.height, c.arrange, c.distance), c.squares)
            << c.what;

    // SetBounds raises a 1 x 1 request rather than keeping it.
    light.SetBounds(0, 0, 1, 1);
    EXPECT_EQ(light.width(), 7) << "at least twice the bevel and 5";
    EXPECT_EQ(light.height(), 7);
}

} // namespace
