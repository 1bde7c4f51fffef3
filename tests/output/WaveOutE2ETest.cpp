// A wave file played by the wave file reader through the wave output on a real sound server
// (PulseAudio with a null sink, reached through ALSA), recorded from the sink's monitor.
#include "chain/MMMsgs.h"
#include "output/MMWavOut.h"
#include "sources/MMWave.h"
#include "support/PulseNullSink.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QThread>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace {

using namespace testsupport;
using Clock = std::chrono::steady_clock;

// 16-bit stereo at 44100 Hz: a tone on the left, a counting ramp on the right, so that every
// frame is distinct and a dropped or repeated one shows.
std::vector<int16_t> Signal(int frames) {
    std::vector<int16_t> samples(static_cast<std::size_t>(frames) * 2);
    for (int i = 0; i < frames; ++i) {
        samples[2 * i] =
            static_cast<int16_t>(std::lround(9000 * std::sin(2 * M_PI * 441 * i / 44100.0)));
        samples[2 * i + 1] = static_cast<int16_t>((i * 7) % 30011 - 15000);
    }
    return samples;
}

int64_t FindStart(const std::vector<int16_t>& recording, const std::vector<int16_t>& signal) {
    const int64_t key = 64;
    const int64_t frames = static_cast<int64_t>(recording.size()) / 2;
    for (int64_t i = 0; i + key <= frames; ++i)
        if (std::equal(signal.begin(), signal.begin() + 2 * key, recording.begin() + 2 * i))
            return i;
    return -1;
}

void Keep(const std::string& name, const std::vector<int16_t>& samples) {
    std::vector<uint8_t> bytes(samples.size() * 2);
    std::memcpy(bytes.data(), samples.data(), bytes.size());
    std::ofstream out(std::filesystem::path(::testing::TempDir()) / name, std::ios::binary);
    const auto wave = MakeWave(PcmFormat(2, 44100, 16), bytes);
    out.write(reinterpret_cast<const char*>(wave.data()),
              static_cast<std::streamsize>(wave.size()));
}

// The position in ms, asked for and answered at two moments (ms since the start): it held at
// some time between the two, however long the sampling thread was held up.
struct PositionSample {
    double asked;
    double answered;
    int64_t position;
};

// What playing a file through the wave output on the sound server gave.
struct Played {
    std::vector<int16_t> recording; // the sink's monitor from just before the start
    bool stopped = false;           // the end of the file stopped the device
    QThread* stoppedOn = nullptr;
    double stoppedAt = 0; // ms since the start
    int stateAfter = 0;
    std::vector<PositionSample> positions;
};

// Plays `signal` from a wave file through the wave file reader and the wave output (as this
// program sets it up: ten buffers of 4096 bytes, the service thread at tpHighest) to the ALSA
// mapper, until the end of the file stops the device.
void PlayThroughTheOutput(const std::vector<int16_t>& signal, Played& played) {
    ASSERT_EQ(PulseNullSink::EnsureRunning(), "");
    SetWaveOutService(nullptr); // the ALSA back end
    std::vector<uint8_t> bytes(signal.size() * 2);
    std::memcpy(bytes.data(), signal.data(), bytes.size());
    TempDir dir;
    const std::string path = dir.Write("signal.wav", MakeWave(PcmFormat(2, 44100, 16), bytes));

    TMMComponentOwner owner;
    auto* reader = new TMMWaveFile(&owner);
    reader->SetFileName(path);
    auto* out = new TMMWaveOut(&owner);
    out->SetDeviceID(MapperId);
    out->SetBufferSize(4096);
    out->SetNumBuffers(10);
    out->SetCallBackMode(cmThread);
    out->SetPriority(tpHighest);
    out->TimeFormat = tfMillisecond;
    out->SetInput(reader);
    Clock::time_point started;
    out->OnStop = [&](TObject*) {
        played.stopped = true;
        played.stoppedOn = QThread::currentThread();
        played.stoppedAt =
            std::chrono::duration<double, std::milli>(Clock::now() - started).count();
    };

    ASSERT_EQ(PulseNullSink::Recorder().Start(), "");
    started = Clock::now();
    out->StartDevice();
    const auto bound = std::chrono::milliseconds(signal.size() / 2 * 1000 / 44100 + 8000);
    while (!played.stopped && Clock::now() - started < bound) {
        platform::ProcessMessages();
        const auto since = [&] {
            return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        };
        const double asked = since();
        const int64_t position = out->GetPosition();
        played.positions.push_back({asked, since(), position});
        std::this_thread::sleep_for(std::chrono::milliseconds(5)); // the sampling interval
    }
    played.recording = PulseNullSink::Recorder().Stop();
    played.stateAfter = out->State();
    out->CloseDevice();
}

// Every frame of the signal was heard, once and in order.
void ExpectHeardWhole(const std::vector<int16_t>& recording, const std::vector<int16_t>& signal,
                      const std::string& name) {
    const int64_t frames = static_cast<int64_t>(signal.size()) / 2;
    const int64_t start = FindStart(recording, signal);
    if (start < 0 || recording.size() < static_cast<std::size_t>(2 * (start + frames))) {
        Keep(name + "-heard.wav", recording);
        FAIL() << "the signal was not heard whole; recording kept in " << ::testing::TempDir();
    }
    const bool same = std::equal(signal.begin(), signal.end(), recording.begin() + 2 * start);
    if (!same)
        Keep(name + "-heard.wav", recording);
    EXPECT_TRUE(same) << "what was heard differs from the file; recording kept in "
                      << ::testing::TempDir();
}

TEST(WaveOutOnASoundServer, AWaveFilePlaysEveryFrameInRealTime) {
    if (!PulseNullSink::Installed())
        GTEST_SKIP() << "PulseAudio is not installed (Debian packages pulseaudio, "
                        "pulseaudio-utils, libasound2-plugins)";
    const std::vector<int16_t> signal = Signal(2 * 44100);
    Played played;
    PlayThroughTheOutput(signal, played);
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(played.stopped) << "the end of the file did not stop the device";
    EXPECT_EQ(played.stoppedOn, QCoreApplication::instance()->thread());
    EXPECT_EQ(played.stateAfter, TMMWaveOut::wosOpen); // stopped, still open

    // The wall time at which the position was 0, from the middle of the run; every position
    // while playing must then agree with the clock.
    std::vector<PositionSample> playing;
    std::vector<double> offsets;
    for (const PositionSample& sample : played.positions)
        if (sample.position > 0 && sample.position < 1900) {
            playing.push_back(sample);
            offsets.push_back((sample.asked + sample.answered) / 2 -
                              static_cast<double>(sample.position));
        }
    ASSERT_FALSE(offsets.empty());
    std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
    const double heardAt = offsets[offsets.size() / 2];
    for (const PositionSample& sample : playing) {
        const double position = static_cast<double>(sample.position);
        EXPECT_GE(sample.answered - position, heardAt - 50.0) << "ahead at " << position;
        EXPECT_LE(sample.asked - position, heardAt + 50.0) << "behind at " << position;
    }
    // From the first frame heard to the stop after the last: the file's real duration, within
    // 5 % (the stop comes once the last buffer has been heard, within a device period).
    EXPECT_NEAR(played.stoppedAt - heardAt, 2000.0, 100.0);
    if (std::getenv("TESSARO_E2E_VERBOSE") != nullptr)
        for (const PositionSample& sample : played.positions)
            std::printf("%8.1f %8.1f %6lld %8.1f\n", sample.asked, sample.answered,
                        static_cast<long long>(sample.position),
                        sample.asked - static_cast<double>(sample.position) - heardAt);

    ExpectHeardWhole(played.recording, signal, "e2e");
}

// Threads that only burn processor time, several on every core, at ordinary priority: a
// machine busy compiling or rendering. They stop when the object goes, or after a minute at
// the latest.
class BusyCores {
public:
    explicit BusyCores(unsigned perCore) {
        const unsigned count = perCore * std::max(1u, std::thread::hardware_concurrency());
        const auto deadline = Clock::now() + std::chrono::minutes(1);
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this, deadline] {
                uint64_t spins = 0;
                // Relaxed: the flag only asks the thread to stop, it hands over no data.
                while (!stop_.load(std::memory_order_relaxed))
                    if ((++spins & 0xFFFFF) == 0 && Clock::now() > deadline)
                        return;
            });
    }
    ~BusyCores() {
        stop_.store(true, std::memory_order_relaxed);
        for (std::thread& thread : threads_)
            thread.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// Whether this process may raise a thread above ordinary scheduling (real-time scheduling,
// or a nice value below 0).
bool MayRaiseThreadPriority() {
    bool raised = false;
    std::thread probe([&] {
        const int thread = static_cast<int>(gettid());
        ApplyThreadPriority(pthread_self(), thread, PlatformThreadPriority(tpHighest));
        raised = sched_getscheduler(0) != SCHED_OTHER ||
                 getpriority(PRIO_PROCESS, static_cast<id_t>(thread)) < 0;
    });
    probe.join();
    return raised;
}

TEST(WaveOutOnASoundServer, AWaveFilePlaysEveryFrameOnABusyMachine) {
    if (!PulseNullSink::Installed())
        GTEST_SKIP() << "PulseAudio is not installed (Debian packages pulseaudio, "
                        "pulseaudio-utils, libasound2-plugins)";
    if (!MayRaiseThreadPriority())
        GTEST_SKIP() << "this process may not raise a thread's priority: the output's threads "
                        "run at ordinary priority, covered only by the 232 ms it keeps queued";
    // Four seconds with three busy threads on every core: a thread that feeds the device at
    // ordinary priority, or a device buffer of a few periods, lets the sound run dry here.
    const std::vector<int16_t> signal = Signal(4 * 44100);
    Played played;
    {
        BusyCores busy(3);
        PlayThroughTheOutput(signal, played);
    }
    if (HasFatalFailure())
        return;
    ASSERT_TRUE(played.stopped) << "the end of the file did not stop the device";
    ExpectHeardWhole(played.recording, signal, "e2e-busy");
}

TEST(WaveOutWithoutASoundDevice, OpeningSaysThereIsNoDeviceAndDoesNotBlameTheFormat) {
    // No sound server where the mapper's plug-in looks for one, as on a machine without sound
    // (these machines have no sound card either).
    TempDir dir;
    const char* previous = std::getenv("PULSE_SERVER");
    const std::string restore = previous != nullptr ? previous : "";
    setenv("PULSE_SERVER", ("unix:" + dir.Path("no-server").string()).c_str(), 1);
    // A back end of its own, which keeps no stream that an earlier test opened.
    SetWaveOutService(MakeAlsaWaveOutService());
    std::string message = "(no error)";
    {
        TMMComponentOwner owner;
        auto* out = new TMMWaveOut(&owner);
        out->SetDeviceID(MapperId);
        const WAVEFORMATEX format = PcmFormat(2, 44100, 16);
        out->SetPWaveFormat(&format);
        try {
            out->OpenDevice();
            out->CloseDevice();
        } catch (const EMMWaveOutError& error) {
            message = error.what();
        }
    }
    SetWaveOutService(nullptr);
    if (previous != nullptr)
        setenv("PULSE_SERVER", restore.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    if (message == "(no error)")
        GTEST_SKIP() << "this machine has a sound device that plays without a sound server";
    EXPECT_TRUE(message.starts_with("WaveOutOpen:\n\rThere is no sound device to play on (") ||
                message == "No wave audio playing device found")
        << message;
    EXPECT_EQ(message.find("format"), std::string::npos) << message;
}

} // namespace
