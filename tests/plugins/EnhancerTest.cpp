// The shipped effect's processing: its level with the default settings, its ceiling for any
// input, its look-ahead, silence, the formats it leaves alone, and signals decaying into silence.
#include "plugins/rev_oru/Enhancer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <vector>

namespace {

using Signal = std::function<double(int64_t frame, int channel)>;

// Frames of a signal (full scale = 1.0), rounded and saturated to 16 bits.
std::vector<int16_t> Render(const Signal& signal, int64_t frames, int channels) {
    // Samples are interleaved, so frame f of channel c sits at f * channels + c. A value of
    // exactly 1.0 rounds to 32768 and is clamped to 32767.
    std::vector<int16_t> samples(static_cast<std::size_t>(frames * channels));
    for (int64_t frame = 0; frame < frames; ++frame)
        for (int c = 0; c < channels; ++c)
            samples[static_cast<std::size_t>(frame * channels + c)] = static_cast<int16_t>(
                std::clamp<long>(std::lround(signal(frame, c) * 32768), -32768, 32767));
    return samples;
}

// Runs the samples through in blocks of `block` frames.
void Process(TEnhancer& enhancer, std::vector<int16_t>& samples, int channels, int rate,
             int block = 1024) {
    const auto frames = static_cast<int32_t>(samples.size() / static_cast<std::size_t>(channels));
    // The last call takes whatever is left. With 88200 frames and blocks of 1024 that is 86 full
    // blocks and then 136 frames.
    for (int32_t at = 0; at < frames; at += block)
        enhancer.Process(samples.data() + static_cast<std::ptrdiff_t>(at) * channels,
                         std::min(block, frames - at), channels, rate);
}

// The level is in dB relative to one 16-bit step, not to full scale. A sine of amplitude 0.9 gives
// 20 * log10(0.9 * 32768 / sqrt 2), about 86.4 dB. Tests either compare two such values or compute
// the expected one the same way.
double RmsDb(const std::vector<int16_t>& samples, std::size_t from) {
    double sum = 0;
    for (std::size_t i = from; i < samples.size(); ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return 10 * std::log10(sum / static_cast<double>(samples.size() - from));
}

// The peak is taken as an int, so a sample of -32768 counts as 32768.
int Peak(const std::vector<int16_t>& samples) {
    int peak = 0;
    for (int16_t sample : samples)
        peak = std::max(peak, std::abs(static_cast<int>(sample)));
    return peak;
}

// Every level and range field is set to its top value of 100, and Boosted is switched on. This is
// the hardest drive the settings allow.
TEnhancerSettings Loudest() {
    TEnhancerSettings settings;
    settings.HarmBass = settings.HarmBassRange = settings.DrumBass = settings.DrumBassRange = 100;
    settings.HarmTreble = settings.HarmTrebleRange = settings.Ambience = 100;
    settings.AmbienceRange = settings.DrySignal = settings.Volume = 100;
    settings.Boosted = 1;
    return settings;
}

TEST(Enhancer, TheDefaultsKeepAQuietTonesLevelAtAnyRate) {
    struct Case {
        int rate, channels;
    };
    for (const Case& item : {Case{44100, 2}, Case{44100, 1}, Case{48000, 2}, Case{22050, 2},
                             Case{8000, 1}, Case{96000, 2}}) {
        SCOPED_TRACE(testing::Message() << item.rate << " Hz, " << item.channels << " channels");
        // An amplitude of 0.1 is a sine at -20 dBFS peak, which is about -23 dBFS RMS.
        const double amplitude = std::pow(10.0, -20.0 / 20); // -20 dBFS
        const Signal tone = [&](int64_t frame, int) {
            return amplitude * std::sin(2 * M_PI * 1000 * static_cast<double>(frame) / item.rate);
        };
        const std::vector<int16_t> input = Render(tone, item.rate * 2, item.channels);
        std::vector<int16_t> output = input;
        TEnhancer enhancer;
        Process(enhancer, output, item.channels, item.rate);
        // The second second, when every follower has settled.
        const std::size_t from = input.size() / 2;
        // The effect may shift the level by up to 2 dB either way, with the comparison made over
        // the same half of both streams.
        EXPECT_NEAR(RmsDb(output, from), RmsDb(input, from), 2.0);
    }
}

TEST(Enhancer, NoSampleExceedsTheCeilingWhateverComesIn) {
    const int rate = 44100;
    // The fixed seed gives the same noise on every run, so a failure can be reproduced. The buffer
    // holds two seconds of stereo; mono reads only the channel-0 slots.
    std::mt19937 random(7);
    std::uniform_real_distribution<double> noise(-1.0, 1.0);
    std::vector<double> noiseSamples(static_cast<std::size_t>(rate) * 2 * 2);
    for (double& value : noiseSamples)
        value = noise(random);
    struct Input {
        const char* name;
        Signal signal;
    };
    auto square = [rate](double hz) {
        return [rate, hz](int64_t frame, int) {
            // The phase is the fractional part of frame * hz / rate. At 50 Hz and 44100 Hz a
            // period is 882 frames, 441 high and then 441 low.
            return std::fmod(static_cast<double>(frame) * hz / rate, 1.0) < 0.5 ? 1.0 : -1.0;
        };
    };
    const Input inputs[] = {
        // Full-scale squares: what the volume stage's doubled gain makes of any loud input.
        {"50 Hz square", square(50)},
        {"1 kHz square", square(1000)},
        {"7 kHz square", square(7000)},
        {"full-scale noise",
         [&](int64_t frame, int c) {
             return noiseSamples[static_cast<std::size_t>(frame * 2 + c)];
         }},
        // Lone clicks in silence give the limiter the least time to act.
        {"clicks",
         [](int64_t frame, int c) { return frame % 5000 == 0 ? (c == 0 ? 1.0 : -1.0) : 0.0; }},
        {"bursts",
         [rate](int64_t frame, int) {
             // Each quarter second is 11025 frames at 44100 Hz. Odd quarters carry a full-scale 60
             // Hz sine and even quarters are silent, so the limiter keeps meeting a sudden onset.
             return (frame / (rate / 4)) % 2 == 1
                        ? std::sin(2 * M_PI * 60 * static_cast<double>(frame) / rate)
                        : 0.0;
         }},
    };
    for (const auto& [settingsName, settings] :
         {std::pair{"defaults", TEnhancerSettings{}}, std::pair{"everything at 100", Loudest()}}) {
        for (const Input& input : inputs) {
            for (int channels : {2, 1}) {
                SCOPED_TRACE(testing::Message()
                             << settingsName << ", " << input.name << ", " << channels);
                std::vector<int16_t> samples = Render(input.signal, rate * 2, channels);
                TEnhancer enhancer;
                enhancer.Configure(settings);
                // Blocks of 777 frames put block boundaries at changing points in the signal.
                // 88200 frames end in a short block of 399.
                Process(enhancer, samples, channels, rate, 777);
                EXPECT_LE(Peak(samples), TEnhancer::OutputCeiling);
            }
        }
    }
}

TEST(Enhancer, SilenceStaysDigitalSilence) {
    for (const TEnhancerSettings& settings : {TEnhancerSettings{}, Loudest()}) {
        // That is 88200 samples, one second of stereo.
        std::vector<int16_t> samples(44100 * 2, 0);
        TEnhancer enhancer;
        enhancer.Configure(settings);
        Process(enhancer, samples, 2, 44100);
        EXPECT_EQ(Peak(samples), 0);
    }
}

TEST(Enhancer, TheOutputFollowsTheInputByTheLookAheadAlone) {
    for (int rate : {8000, 44100, 96000}) {
        SCOPED_TRACE(rate);
        // A small click: the limiter leaves it alone, so the peak comes out where it went in,
        // late by the look-ahead.
        const int at = rate / 10;
        // Half a second of mono, with the click a tenth of a second in (4410 at 44100 Hz). A value
        // of 4000 is about -18 dBFS.
        std::vector<int16_t> samples(static_cast<std::size_t>(rate / 2), 0);
        samples[static_cast<std::size_t>(at)] = 4000;
        TEnhancer enhancer;
        Process(enhancer, samples, 1, rate);
        // Ties go to the first largest magnitude, so any later ringing of equal size does not move
        // the measured position.
        const auto peak = std::max_element(samples.begin(), samples.end(),
                                           [](int a, int b) { return std::abs(a) < std::abs(b); });
        const auto delay = static_cast<int>(peak - samples.begin()) - at;
        EXPECT_EQ(delay, TEnhancer::LookAheadFrames(rate) - 1);
        // The look-ahead may delay the output by at most 5 ms, which is 220 frames at 44100 Hz.
        EXPECT_LE(delay, rate * 5 / 1000);
    }
}

TEST(Enhancer, BlocksOfAnySizeGiveTheSameStream) {
    const int rate = 44100;
    const Signal music = [rate](int64_t frame, int c) {
        const double t = static_cast<double>(frame) / rate;
        // A 55 Hz tone whose envelope restarts every half second, plus a steady tone at 3000 Hz on
        // the left and 3100 Hz on the right. The channels therefore differ.
        return 0.7 * std::sin(2 * M_PI * 55 * t) * std::exp(-4 * std::fmod(t, 0.5)) +
               0.3 * std::sin(2 * M_PI * (c == 0 ? 3000 : 3100) * t);
    };
    std::vector<int16_t> whole = Render(music, rate * 2, 2);
    std::vector<int16_t> pieces = whole;
    TEnhancer first;
    TEnhancer second;
    first.Configure(Loudest());
    second.Configure(Loudest());
    // One call takes all 88200 frames, and the other stream goes through in 331-frame calls. Any
    // state lost or reset between calls would make the two outputs differ in some sample.
    Process(first, whole, 2, rate, rate * 2);
    Process(second, pieces, 2, rate, 331);
    EXPECT_TRUE(whole == pieces);
}

TEST(Enhancer, FormatsItCannotProcessPassUntouched) {
    struct Case {
        int channels, rate;
    };
    for (const Case& item : {Case{4, 44100}, Case{2, 500}, Case{2, 400000}}) {
        SCOPED_TRACE(testing::Message() << item.channels << " channels at " << item.rate);
        // A nonzero ramp, so any change to any sample shows. With 4 channels the 4000 samples are
        // 1000 frames, and with 2 channels 2000.
        std::vector<int16_t> samples(4000);
        for (std::size_t i = 0; i < samples.size(); ++i)
            samples[i] = static_cast<int16_t>(i * 17);
        const std::vector<int16_t> before = samples;
        TEnhancer enhancer;
        // This calls the enhancer directly, with no Configure. Four channels, 500 Hz and 400000 Hz
        // are formats it is expected to leave alone.
        enhancer.Process(samples.data(), static_cast<int32_t>(samples.size()) / item.channels,
                         item.channels, item.rate);
        EXPECT_TRUE(samples == before);
    }
}

TEST(Enhancer, ASoundDecayingIntoSilenceLeavesNoSubnormalStateAndEndsInSilence) {
    const int rate = 44100;
    // A loud low tone dying away by 60 dB every 50 ms, then seconds of silence: the tails of
    // every filter, follower and line decay towards zero.
    const Signal decay = [rate](int64_t frame, int) {
        const double t = static_cast<double>(frame) / rate;
        // The envelope falls 60 dB every 0.05 s, so by 0.5 s it is 600 dB down, far below one
        // 16-bit step. From 0.5 s on the input is exact zero.
        return t < 0.5 ? 0.9 * std::sin(2 * M_PI * 80 * t) * std::pow(10.0, -60 * t / 20 / 0.05)
                       : 0.0;
    };
    for (const TEnhancerSettings& settings : {TEnhancerSettings{}, Loudest()}) {
        std::vector<int16_t> samples = Render(decay, rate * 6, 2);
        TEnhancer enhancer;
        enhancer.Configure(settings);
        // Each step covers 1024 samples, which is 512 stereo frames. That makes at / 2 the frame
        // index reported on failure.
        for (std::size_t at = 0; at < samples.size(); at += 1024) {
            enhancer.Process(
                samples.data() + at,
                static_cast<int32_t>(std::min<std::size_t>(1024, samples.size() - at) / 2), 2,
                rate);
            // The check runs after every block and stops the test at the first block that leaves
            // subnormal state.
            ASSERT_FALSE(enhancer.HasSubnormalState()) << "frame " << at / 2;
        }
        // The last second is digital silence again.
        EXPECT_EQ(Peak(std::vector<int16_t>(samples.end() - rate * 2, samples.end())), 0);
    }
}

TEST(Enhancer, LoudProgrammeIsCompressedAndReleasedAfterwards) {
    const int rate = 44100;
    const Signal loudThenQuiet = [rate](int64_t frame, int) {
        const double t = static_cast<double>(frame) / rate;
        // One second at 0.9 amplitude, then three seconds at 0.1.
        return (t < 1 ? 0.9 : 0.1) * std::sin(2 * M_PI * 440 * t);
    };
    std::vector<int16_t> samples = Render(loudThenQuiet, rate * 4, 2);
    TEnhancer enhancer;
    Process(enhancer, samples, 2, rate);
    // The loud second comes out lower than it went in; the quiet end at its own level.
    std::vector<int16_t> loud(samples.begin() + rate, samples.begin() + rate * 2);
    // A 0.9 sine has an RMS of about 20854 steps, about 86.4 dB. The output must be at least 3 dB
    // below that.
    EXPECT_LT(RmsDb(loud, 0), 20 * std::log10(0.9 * 32768 / std::sqrt(2.0)) - 3);
    // The final rate samples are the last half second, more than two seconds after the level drop.
    std::vector<int16_t> quiet(samples.end() - rate, samples.end());
    // A 0.1 sine is about 2317 steps RMS, about 67.3 dB. The output must be within 1 dB of it once
    // the gain has recovered.
    EXPECT_NEAR(RmsDb(quiet, 0), 20 * std::log10(0.1 * 32768 / std::sqrt(2.0)), 1.0);
}

} // namespace
