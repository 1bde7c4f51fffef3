// Cost of one chunk on a light show of the main window (345 x 90, spheres of 60 zones, RMS bands,
// held magnitudes), fed 16-bit stereo at 44 100 Hz, for transform lengths 128 and 4096. A chunk
// of 128 frames is 2.9 ms of audio; its analysis and drawing must cost far less.
//   "Steady": the same chunk again and again, so no brightness changes and nothing is drawn.
//   "Moving": loud and quiet chunks in turn, so the lights change at every chunk and every chunk
//   also recolours and repaints them (the worst case).
#include "monitor/MMLight.h"
#include "processing/MMPCM.h"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace {

// Chunks of a tone mixing the three bands' centres, left channel only, at the given amplitudes.
std::vector<std::vector<int16_t>> Chunks(int frames, const std::vector<double>& amplitudes) {
    std::vector<std::vector<int16_t>> chunks;
    int64_t frame = 0;
    for (double amplitude : amplitudes) {
        std::vector<int16_t> chunk(static_cast<std::size_t>(frames) * 2);
        for (std::size_t i = 0; i < static_cast<std::size_t>(frames); ++i, ++frame) {
            const double t = static_cast<double>(frame) / 44100;
            double value = 0;
            for (double hz : {150.0, 750.0, 1750.0})
                value += std::sin(2 * std::numbers::pi * hz * t) / 3;
            chunk[2 * i] = static_cast<int16_t>(amplitude * value);
        }
        chunks.push_back(chunk);
    }
    return chunks;
}

void Feed(benchmark::State& state, const std::vector<double>& amplitudes) {
    const auto length = static_cast<int>(state.range(0));
    TMMLight light(nullptr);
    light.SetBounds(0, 0, 345, 90);
    light.SetKind(lkSphere);
    light.SetPeakMode(pmRMS);
    light.SetDecayMode(dmStepUp);
    light.SetDecay(7);
    light.SetFFTLength(length);
    WAVEFORMATEX format{};
    MakePCMFormat(format, 16, 2, 44100);
    light.SetWaveFormat(format);
    light.SetChannel(chLeft);
    // The decay would hold a loud chunk's magnitudes through the quiet one: none here, so the
    // moving chunks change the lights every time.
    if (amplitudes.size() > 1)
        light.SetDecayMode(dmNone);
    const auto chunks = Chunks(length, amplitudes);
    std::size_t next = 0;
    for (int i = 0; i < 4; ++i)
        light.ProcessPCMData(chunks[next++ % chunks.size()].data());
    const uint64_t recolouredBefore = light.Recolourings();
    for (auto _ : state) {
        light.ProcessPCMData(chunks[next++ % chunks.size()].data());
        benchmark::ClobberMemory();
    }
    state.counters["recolourings_per_chunk"] =
        benchmark::Counter(static_cast<double>(light.Recolourings() - recolouredBefore) /
                           static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

void Steady(benchmark::State& state) {
    Feed(state, {12000});
}

void Moving(benchmark::State& state) {
    Feed(state, {16000, 1500});
}

BENCHMARK(Steady)->Arg(128)->Arg(4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(Moving)->Arg(128)->Arg(4096)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
