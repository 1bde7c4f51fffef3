// One long file played in slot 1 of the main window for a long time, through the program's own
// chain and the ALSA output into a PulseAudio null sink, as on air: the audible position must
// keep to the wall clock (but for what the device's own clock runs fast or slow: the null sink's
// gains some 40 ppm), what is heard must run on without a gap or a repeated frame, and the
// process must not grow.
//
// TESSARO_PLAYBACK_SECONDS sets how long it plays (25 s by default; scripts/playback runs an
// hour). A line per minute (or per fifth of a short run) tells the time, the position, the
// offset from the wall clock, how far the device's clock has run ahead of it, and the resident
// memory.
#include "WindowFixture.h"

#include "app/Settings.h"
#include "app/Unit1.h"
#include "output/MMWavOut.h"
#include "platform/MainThread.h"
#include "support/PulseNullSink.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace windowtest;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizers keep freed memory aside and map shadow memory as the process runs.
constexpr bool kResidentMemoryMeaningful = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kResidentMemoryMeaningful = false;
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif
#else
constexpr bool kResidentMemoryMeaningful = true;
#endif

int PlaybackSeconds() {
    const char* text = std::getenv("TESSARO_PLAYBACK_SECONDS");
    const int seconds = text != nullptr ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 25;
}

int64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    int64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The ramp of the fixture, written a piece at a time: a file of an hour is 600 MB.
std::string WriteLongRamp(const std::string& path, int64_t frames) {
    std::ofstream out(path, std::ios::binary);
    auto put32 = [&](uint32_t value) { out.write(reinterpret_cast<const char*>(&value), 4); };
    auto put16 = [&](uint16_t value) { out.write(reinterpret_cast<const char*>(&value), 2); };
    const auto dataBytes = static_cast<uint32_t>(frames * 4);
    out.write("RIFF", 4);
    put32(36 + dataBytes);
    out.write("WAVEfmt ", 8);
    put32(16);
    put16(1); // PCM
    put16(2);
    put32(kRate);
    put32(kRate * 4);
    put16(4);
    put16(16);
    out.write("data", 4);
    put32(dataBytes);
    // Ramp(frames, 0) repeats every 20011 frames.
    const std::vector<int16_t> period = Ramp(20011, 0);
    for (int64_t written = 0; written < frames;) {
        const int64_t count = std::min<int64_t>(20011, frames - written);
        out.write(reinterpret_cast<const char*>(period.data()), count * 4);
        written += count;
    }
    return out.good() ? path : std::string();
}

// Frames of the recording that do not follow the frame before them as the ramp does: a gap,
// a skip or a repeated frame. Silence before the file and the fade-in are left out: the check
// starts at the first frame that follows its predecessor.
struct Continuity {
    int64_t checked = 0;
    int64_t broken = 0;
    int64_t firstBroken = -1;
};

Continuity CheckContinuity(const std::vector<int16_t>& heard) {
    Continuity result;
    const int64_t frames = static_cast<int64_t>(heard.size()) / 2;
    auto follows = [&](int64_t i) {
        // left = (37 i) % 20011 - 10000, right = -((53 i) % 20011 - 10000)
        const int left = heard[2 * i] + 10000, previousLeft = heard[2 * i - 2] + 10000;
        const int right = -heard[2 * i + 1] + 10000, previousRight = -heard[2 * i - 1] + 10000;
        return (previousLeft + 37) % 20011 == left && (previousRight + 53) % 20011 == right;
    };
    int64_t i = 1;
    while (i < frames && !follows(i))
        ++i;
    for (; i < frames; ++i) {
        ++result.checked;
        if (!follows(i)) {
            ++result.broken;
            if (result.firstBroken < 0)
                result.firstBroken = i;
        }
    }
    return result;
}

// The position asked for and answered at two moments (ms since Play), and how far the sink had
// played by its own clock then (ms since the recorder started).
struct PositionSample {
    double asked;
    double answered;
    double position; // ms
    double device;   // ms
    // How far the position is behind the wall clock, behind the sink's clock, and how far the
    // sink's clock is ahead of the wall clock (the last two from an arbitrary start).
    double Offset() const { return (asked + answered) / 2 - position; }
    double DeviceOffset() const { return device - position; }
    double DeviceAhead() const { return device - (asked + answered) / 2; }
};

double MedianOffset(std::vector<PositionSample>::const_iterator first,
                    std::vector<PositionSample>::const_iterator last,
                    double (PositionSample::*offset)() const = &PositionSample::Offset) {
    std::vector<double> offsets;
    for (auto sample = first; sample != last; ++sample)
        offsets.push_back(((*sample).*offset)());
    if (offsets.empty())
        return 0;
    std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
    return offsets[offsets.size() / 2];
}

TEST_F(WindowTest, ALongFilePlaysOnInTimeWithoutAGapAndWithoutGrowing) {
    if (!PulseNullSink::Installed())
        GTEST_SKIP() << "PulseAudio is not installed (Debian packages pulseaudio, "
                        "pulseaudio-utils, libasound2-plugins)";
    // A sound server of the test's own, which no other test stops or restarts during the run.
    PrivatePulseServer server;
    ASSERT_EQ(server.Start(), "");
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    ASSERT_EQ(PulseNullSink::EnsureRunning(), "");
    SetWaveOutService(nullptr); // the ALSA back end, to the sound server's null sink

    // The recording is handed over in blocks of megabytes. Freed, such a block would raise the
    // allocator's threshold for mapping blocks of their own, and the next one would stay in the
    // heap after it is freed: memory this check counts that the program never asked for.
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    const int seconds = PlaybackSeconds();
    // Memory and sound are looked at once a minute, and at least five times in a short run.
    const int intervalSeconds = std::clamp(seconds / 5, 1, 60);
    const std::string path =
        WriteLongRamp(files.Path("long.wav").string(), int64_t{seconds + 30} * kRate);
    ASSERT_FALSE(path.empty()) << "cannot write the long file";
    Store(BankFileValueName(0, 1), path);
    Store(kValueComp, false); // the ramp heard as it is, so that every frame can be checked
    Start();
    ASSERT_EQ(form->AudioFile(1)->GetFileName(), path);

    PulseNullSink& recorder = PulseNullSink::Recorder();
    ASSERT_EQ(recorder.Start(), "");
    Click(form->PlayButton(1));
    const Clock::time_point started = Clock::now();
    ASSERT_TRUE(form->WaveOut()->State() & TMMWaveOut::wosPlay) << "the output did not start";
    ASSERT_TRUE(errors.empty()) << errors.front();
    const double bytesPerMs = kRate * 4 / 1000.0;

    // The first seconds' samples and the last second's: a log of every sample would grow by a
    // megabyte an hour, which the memory check would count against the program.
    std::vector<PositionSample> early, recent;
    early.reserve(30);
    recent.reserve(20);
    int64_t sampled = 0;
    std::vector<int64_t> resident;
    Continuity heard;
    double nextPosition = 0, nextReport = intervalSeconds * 1000.0;
    double displayLead = 0; // how far the time display runs ahead of what is heard, ms
    std::printf("playback: %d s of %s\n", seconds, path.c_str());
    while (MillisecondsSince(started) < seconds * 1000.0) {
        platform::ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const double now = MillisecondsSince(started);
        if (now >= nextPosition) {
            const double asked = MillisecondsSince(started);
            const auto bytes = static_cast<double>(form->WaveOut()->GetPosition());
            const auto rendered = static_cast<double>(recorder.FramesDelivered());
            const PositionSample sample{asked, MillisecondsSince(started), bytes / bytesPerMs,
                                        rendered * 1000 / kRate};
            if (early.size() < 30)
                early.push_back(sample);
            if (recent.size() == 20)
                recent.erase(recent.begin(), recent.begin() + 10);
            recent.push_back(sample);
            ++sampled;
            displayLead = form->ProgressBar(1)->Position() - sample.position;
            nextPosition += 100;
        }
        if (now >= nextReport) {
            // What was heard since the last look, kept only as long as it is checked.
            const Continuity part = CheckContinuity(recorder.Stop(0));
            ASSERT_EQ(recorder.Start(), "");
            heard.checked += part.checked;
            heard.broken += part.broken;
            if (part.broken > 0 && heard.firstBroken < 0)
                heard.firstBroken = static_cast<int64_t>(now);
            resident.push_back(ResidentBytes());
            const PositionSample& last = recent.back();
            std::printf("playback: %7.1f s  heard %9.1f ms  offset %6.1f ms  device ahead %6.1f "
                        "ms  display ahead %5.0f ms  resident %7.1f MiB  frames checked %lld, "
                        "broken %lld\n",
                        now / 1000, last.position, last.Offset(),
                        last.DeviceAhead() - early.front().DeviceAhead(), displayLead,
                        static_cast<double>(resident.back()) / (1 << 20),
                        static_cast<long long>(part.checked), static_cast<long long>(part.broken));
            std::fflush(stdout);
            nextReport += intervalSeconds * 1000.0;
        }
    }
    const Continuity tail = CheckContinuity(recorder.Stop(0));
    heard.checked += tail.checked;
    heard.broken += tail.broken;
    EXPECT_TRUE(errors.empty()) << errors.front();
    ASSERT_GE(sampled, 40);

    // The position against the wall clock from the moment Play returned, at the end, and its
    // drift since the first seconds (the sound server's start-up latency taken out).
    const auto end = recent.end() - 10, start = early.begin() + 10;
    const double endOffset = MedianOffset(end, recent.end());
    const double startOffset = MedianOffset(start, early.end());
    // A device plays by its own clock, which runs a little fast or slow against the system's;
    // what it has played is what is heard, and the position must keep to that. The null sink's
    // clock is what its monitor delivers.
    const double deviceGain = MedianOffset(end, recent.end(), &PositionSample::DeviceAhead) -
                              MedianOffset(start, early.end(), &PositionSample::DeviceAhead);
    const double deviceDrift = MedianOffset(end, recent.end(), &PositionSample::DeviceOffset) -
                               MedianOffset(start, early.end(), &PositionSample::DeviceOffset);
    const double span = (end->asked - start->asked) / 1000;
    std::printf("playback: after %d s the heard position is %.1f ms behind the wall clock "
                "(%.1f ms after the first seconds; drift %.1f ms); the device's clock gained "
                "%.1f ms on the wall clock (%.1f ppm), the position drifted %.1f ms against it; "
                "resident memory %.1f MiB at the first look, %.1f MiB at the last; %lld frames "
                "heard in order, %lld out of order\n",
                seconds, endOffset, startOffset, endOffset - startOffset, deviceGain,
                span > 0 ? deviceGain / span * 1000 : 0.0, deviceDrift,
                resident.empty() ? 0.0 : static_cast<double>(resident.front()) / (1 << 20),
                resident.empty() ? 0.0 : static_cast<double>(resident.back()) / (1 << 20),
                static_cast<long long>(heard.checked), static_cast<long long>(heard.broken));
    // Within 100 ms of the wall clock at the end, but for what the device's clock gained on it,
    // and no drift against what the device played.
    EXPECT_LE(std::abs(endOffset + deviceGain), 100.0);
    EXPECT_LE(std::abs(deviceDrift), 100.0);
    // A device clock that is off by more than a thousandth (ten times a poor crystal; the null
    // sink's count jitters by tens of milliseconds) would excuse more than the device does.
    EXPECT_LE(std::abs(deviceGain), 50.0 + span) << "the device's clock is not believable";
    // Every interval's recording was checked, and it ran on as the file does.
    EXPECT_GT(heard.checked, int64_t{seconds - 2 * intervalSeconds} * kRate);
    EXPECT_EQ(heard.broken, 0) << "first break in the look at " << heard.firstBroken << " ms";
    if (kResidentMemoryMeaningful && resident.size() >= 2) {
        EXPECT_LE(resident.back() - resident.front(), int64_t{1} << 20)
            << "the process grew while it played";
    }
    form->WaveOut()->CloseDevice();
}

} // namespace
