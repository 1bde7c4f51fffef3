// The shipped effect's cost on the output's service thread: blocks of 1024 frames (the chain's
// 4096-byte buffers) of 44 100 Hz stereo, in times real time on one core ("x_realtime"; the
// module must reach 100). A loud programme that keeps the compressor and the limiter working,
// the same with every setting at 100 (the ambience on), and a sound dying away into silence,
// which must cost no more than the programme: no subnormal slow-down.
#include "plugins/rev_oru/Enhancer.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

constexpr int Rate = 44100;
constexpr int BlockFrames = 1024;
constexpr int Seconds = 10;

// Ten seconds of noise shaped like music (more low than high), with a beat every half second.
std::vector<int16_t> Programme() {
    std::mt19937 random(3);
    std::normal_distribution<double> noise(0, 1);
    std::vector<int16_t> samples(static_cast<std::size_t>(Rate) * Seconds * 2);
    double low = 0;
    double mid = 0;
    for (std::size_t frame = 0; frame < samples.size() / 2; ++frame) {
        const double t = static_cast<double>(frame) / Rate;
        low = 0.995 * low + 0.05 * noise(random);
        mid = 0.9 * mid + 0.1 * noise(random);
        const double beat = std::exp(-10 * std::fmod(t, 0.5)) * std::sin(2 * M_PI * 60 * t);
        const double value = 0.5 * low + 0.5 * mid + 0.05 * noise(random) + 0.4 * beat;
        for (int c = 0; c < 2; ++c)
            samples[frame * 2 + c] = static_cast<int16_t>(
                std::clamp(value * 20000 * (c == 0 ? 1.0 : 0.9), -32768.0, 32767.0));
    }
    return samples;
}

// A loud low tone dying away by 60 dB every 50 ms, then silence to the end.
std::vector<int16_t> DecayIntoSilence() {
    std::vector<int16_t> samples(static_cast<std::size_t>(Rate) * Seconds * 2, 0);
    for (std::size_t frame = 0; frame < static_cast<std::size_t>(Rate); ++frame) {
        const double t = static_cast<double>(frame) / Rate;
        const double value =
            30000 * std::sin(2 * M_PI * 80 * t) * std::pow(10.0, -60 * t / 20 / 0.05);
        samples[frame * 2] = samples[frame * 2 + 1] = static_cast<int16_t>(std::lround(value));
    }
    return samples;
}

TEnhancerSettings Everything() {
    TEnhancerSettings settings;
    settings.HarmBass = settings.HarmBassRange = settings.DrumBass = settings.DrumBassRange = 100;
    settings.HarmTreble = settings.HarmTrebleRange = settings.Ambience = 100;
    settings.AmbienceRange = settings.DrySignal = settings.Volume = 100;
    settings.Boosted = 1;
    return settings;
}

void Run(benchmark::State& state, const std::vector<int16_t>& input,
         const TEnhancerSettings& settings) {
    TEnhancer enhancer;
    enhancer.Configure(settings);
    std::vector<int16_t> block(BlockFrames * 2);
    const std::size_t blocks = input.size() / block.size();
    std::size_t next = 0;
    for (auto _ : state) {
        std::memcpy(block.data(), input.data() + next * block.size(), block.size() * 2);
        enhancer.Process(block.data(), BlockFrames, 2, Rate);
        benchmark::DoNotOptimize(block.data());
        benchmark::ClobberMemory();
        next = (next + 1) % blocks;
    }
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * BlockFrames / Rate, benchmark::Counter::kIsRate);
}

void LoudProgramme(benchmark::State& state) {
    static const std::vector<int16_t> input = Programme();
    Run(state, input, TEnhancerSettings{});
}

void LoudProgrammeEverythingAt100(benchmark::State& state) {
    static const std::vector<int16_t> input = Programme();
    Run(state, input, Everything());
}

void DecayingIntoSilence(benchmark::State& state) {
    static const std::vector<int16_t> input = DecayIntoSilence();
    Run(state, input, Everything());
}

} // namespace

BENCHMARK(LoudProgramme);
BENCHMARK(LoudProgrammeEverythingAt100);
BENCHMARK(DecayingIntoSilence);
