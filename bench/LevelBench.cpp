// Cost of one chunk on the level meter, as the connector hands it out about every millisecond:
// the master meter (417 x 16, 208 spots) fed 200-byte chunks of 16-bit stereo. "Steady" keeps the
// level (the meter analyses and draws nothing); "moving" changes the spot count with every chunk,
// so every chunk also composes the bar (the worst case). A chunk must cost far below a
// millisecond, or the main thread falls behind the sound.
#include "monitor/MMLevel.h"

#include <QApplication>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

// Chunks of a 1 kHz tone at 44 100 Hz, 50 frames each, at the given amplitudes in turn.
std::vector<std::vector<int16_t>> Chunks(const std::vector<double>& amplitudes) {
    std::vector<std::vector<int16_t>> chunks;
    int frame = 0;
    for (double amplitude : amplitudes) {
        std::vector<int16_t> chunk(100);
        for (int i = 0; i < 50; ++i, ++frame) {
            const auto sample =
                static_cast<int16_t>(amplitude * std::sin(2 * M_PI * 1000 * frame / 44100.0));
            chunk[2 * static_cast<std::size_t>(i)] = sample;
            chunk[2 * static_cast<std::size_t>(i) + 1] = sample;
        }
        chunks.push_back(chunk);
    }
    return chunks;
}

void Feed(benchmark::State& state, const std::vector<double>& amplitudes) {
    TMMLevel meter(nullptr);
    meter.SetBounds(0, 0, 417, 16);
    meter.SetPoint1(50);
    meter.SetPoint2(99);
    meter.SetSensitivy(-54);
    meter.SetPeakDelay(30);
    meter.SetPeakSpeed(1);
    meter.SetBitLength(b16Bit);
    meter.SetMode(mStereo);
    const auto chunks = Chunks(amplitudes);
    std::size_t next = 0;
    for (int i = 0; i < 20; ++i) // past the averaging window's first filling
        meter.ProcessPCMData(chunks[next++ % chunks.size()].data());
    const uint64_t drawnBefore = meter.BarDrawings();
    for (auto _ : state) {
        meter.ProcessPCMData(chunks[next++ % chunks.size()].data());
        benchmark::ClobberMemory();
    }
    state.counters["redraws_per_chunk"] =
        benchmark::Counter(static_cast<double>(meter.BarDrawings() - drawnBefore) /
                           static_cast<double>(state.iterations()));
    state.SetItemsProcessed(state.iterations());
}

void Steady(benchmark::State& state) {
    Feed(state, {12000});
}

// Amplitudes far apart, so that the averaged level (and the spot count) moves at every chunk.
void Moving(benchmark::State& state) {
    std::vector<double> amplitudes;
    for (int i = 0; i < 64; ++i)
        amplitudes.push_back(i % 2 == 0 ? 300.0 + 400 * i : 32000.0 - 400 * i);
    Feed(state, amplitudes);
}

BENCHMARK(Steady);
BENCHMARK(Moving);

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
