// The ALSA wave output back end against a real-time sound server: PulseAudio with a null sink,
// whose monitor is recorded, so that what the device reports can be checked against what was
// heard and when.
#include "platform/Threads.h"
#include "platform/WaveOut.h"
#include "support/PulseNullSink.h"
#include "support/WavFixture.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// The same back end pausing by dropping the stream and feeding again (WaveOutAlsa.cpp).
std::shared_ptr<IWaveOutService> MakeAlsaWaveOutServiceWithoutDevicePause();

namespace {

using testsupport::PulseNullSink;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kRate = 44100;
constexpr int kFrameBytes = 4;
// The period the back end asks for (10 ms) and the server grants: the precision of Done.
constexpr int64_t kPeriodFrames = kRate / 100;
// As the output device component plays: ten buffers of 4096 bytes (1024 frames, not a whole
// number of periods).
constexpr int kBuffers = 10;
constexpr uint32_t kBufferBytes = 4096;

WAVEFORMATEX Format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    WAVEFORMATEX format = testsupport::PcmFormat(channels, rate, bits);
    format.wFormatTag = tag;
    return format;
}

// A counting ramp in 16-bit stereo: every dropped or repeated frame shows, and no frame comes
// twice (the left channel counts frames, the right one also counts laps of 65536 frames).
std::vector<int16_t> Ramp(int64_t frames, int seed) {
    std::vector<int16_t> samples(static_cast<std::size_t>(frames) * 2);
    for (int64_t i = 0; i < frames; ++i) {
        samples[2 * i] = static_cast<int16_t>(i * 5 + 1 + seed);
        samples[2 * i + 1] = static_cast<int16_t>(-(i * 3) - 7 - seed + (i >> 16) * 1237);
    }
    return samples;
}

int64_t Frames(const std::vector<int16_t>& samples) {
    return static_cast<int64_t>(samples.size()) / 2;
}

bool FramesEqual(const std::vector<int16_t>& a, int64_t atA, const std::vector<int16_t>& b,
                 int64_t atB, int64_t frames) {
    return std::equal(a.begin() + 2 * atA, a.begin() + 2 * (atA + frames), b.begin() + 2 * atB);
}

// The first frame of `recording` where `signal` starts; -1 when it is not there.
int64_t FindStart(const std::vector<int16_t>& recording, const std::vector<int16_t>& signal) {
    constexpr int64_t kKey = 32;
    for (int64_t i = 0; i + kKey <= Frames(recording); ++i)
        if (FramesEqual(recording, i, signal, 0, kKey))
            return i;
    return -1;
}

// The frames that agree from recording[atRecording] and signal[atSignal] on.
int64_t MatchingRun(const std::vector<int16_t>& recording, int64_t atRecording,
                    const std::vector<int16_t>& signal, int64_t atSignal) {
    int64_t n = 0;
    while (atRecording + n < Frames(recording) && atSignal + n < Frames(signal) &&
           FramesEqual(recording, atRecording + n, signal, atSignal + n, 1))
        ++n;
    return n;
}

// Keeps a failed recording beside its signal, to be listened to.
std::string KeepForListening(const std::string& name, const std::vector<int16_t>& recording,
                             const std::vector<int16_t>& signal) {
    const std::filesystem::path folder = ::testing::TempDir();
    const auto keep = [&](const std::string& suffix, const std::vector<int16_t>& samples) {
        std::vector<uint8_t> bytes(samples.size() * 2);
        std::memcpy(bytes.data(), samples.data(), bytes.size());
        const std::vector<uint8_t> wave =
            testsupport::MakeWave(testsupport::PcmFormat(2, kRate, 16), bytes);
        if (FILE* file = std::fopen((folder / (name + suffix)).c_str(), "wb")) {
            std::fwrite(wave.data(), 1, wave.size(), file);
            std::fclose(file);
        }
    };
    keep("-heard.wav", recording);
    keep("-played.wav", signal);
    return "recording and signal kept as " + (folder / name).string() + "-heard.wav / -played.wav";
}

double Seconds(Clock::duration duration) {
    return std::chrono::duration<double>(duration).count();
}

// The device's position, asked for at one moment and answered at another: it held at some
// time between the two, however long the asking thread was held up.
struct PositionSample {
    int64_t frames;
    Clock::time_point asked;
    Clock::time_point answered;
};

struct DoneRecord {
    uintptr_t serial; // which write this was, in write order
    int64_t position; // the device position inside Done
    Clock::time_point at;
    pid_t thread; // the kernel thread Done ran on
};

// Plays a signal the way the output device component does: a ring of headers, all written
// while the device is paused, each refilled and written again as soon as it comes back done,
// either inside Done or on a thread of its own that Done hands the header to. The device is
// opened at the priority the component gives it in this program.
class RingPlayer {
public:
    enum class Refill { InsideDone, OnOwnThread };
    // How Play starts: pausing, writing the ring and restarting as the component does;
    // staying paused after the writes; or writing to a device that is already playing.
    enum class Start { Restart, StayPaused, Unpaused };

    RingPlayer(IWaveOutService& service, Refill refill, TThreadPriority priority = tpHighest)
        : service_(service), refill_(refill), priority_(priority) {
        for (int i = 0; i < kBuffers; ++i) {
            data_.emplace_back(kBufferBytes);
            headers_.push_back(WAVEHDR{});
            headers_.back().lpData = data_.back().data();
        }
        if (refill_ == Refill::OnOwnThread)
            refiller_ = std::thread([this] { RefillLoop(); });
    }

    ~RingPlayer() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
            stopped_ = true;
        }
        changed_.notify_all();
        if (refiller_.joinable())
            refiller_.join();
        if (device_) {
            device_->Reset();
            device_->Close();
        }
    }

    int Open(const WAVEFORMATEX& format) {
        const int result = service_.OpenWithPriority(
            WAVE_MAPPER, &format, priority_,
            [this](TWaveOutNotification what, WAVEHDR* hdr) { Notify(what, hdr); }, device_);
        if (result == MMSYSERR_NOERROR) {
            for (WAVEHDR& hdr : headers_)
                EXPECT_EQ(device_->Prepare(&hdr), MMSYSERR_NOERROR);
        }
        return result;
    }

    IWaveOutDevice& Device() { return *device_; }

    // Writes the whole ring (every header is free: the previous play is all done).
    void Play(std::vector<int16_t> signal, Start start = Start::Restart) {
        {
            std::lock_guard lock(mutex_);
            signal_ = std::move(signal);
            cursor_ = 0;
            writeError_ = 0;
            stopped_ = false;
            ends_.clear();
            dones_.clear();
        }
        if (start != Start::Unpaused) {
            ASSERT_EQ(device_->Pause(), MMSYSERR_NOERROR);
        }
        for (WAVEHDR& hdr : headers_) {
            std::lock_guard lock(mutex_);
            FillAndWrite(&hdr);
        }
        started_ = Clock::now();
        if (start == Start::Restart) {
            ASSERT_EQ(device_->Restart(), MMSYSERR_NOERROR);
        }
        restarted_ = Clock::now();
    }

    // Refills no more, as the component does before it resets the device.
    void StopRefilling() {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }

    // Waits until every write has come back done, the signal being written in full or a write
    // having failed, or until the bound passes.
    bool WaitUntilAllDone(Clock::duration bound) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, bound, [&] { return AllDone(); });
    }

    // Waits until the position has reached `frames` (or everything is done), sampling it
    // against the wall clock every few milliseconds on the way.
    bool WaitForPosition(int64_t frames, Clock::duration bound) {
        const auto deadline = Clock::now() + bound;
        std::unique_lock lock(mutex_);
        for (;;) {
            lock.unlock();
            const auto asked = Clock::now();
            int64_t position = 0;
            EXPECT_EQ(device_->GetPosition(position), MMSYSERR_NOERROR);
            const auto now = Clock::now();
            lock.lock();
            positions_.push_back({position, asked, now});
            if (position >= frames || AllDone())
                return true;
            if (now > deadline)
                return false;
            changed_.wait_for(lock, 10ms); // the sampling interval
        }
    }

    std::vector<DoneRecord> Dones() {
        std::lock_guard lock(mutex_);
        return dones_;
    }
    int64_t EndFrame(uintptr_t serial) {
        std::lock_guard lock(mutex_);
        return ends_.at(serial);
    }
    std::size_t Writes() {
        std::lock_guard lock(mutex_);
        return ends_.size();
    }
    std::vector<PositionSample> Positions() {
        std::lock_guard lock(mutex_);
        return positions_;
    }
    int WriteError() {
        std::lock_guard lock(mutex_);
        return writeError_;
    }
    // Just before Restart was called, and once it had returned.
    Clock::time_point Started() const { return started_; }
    Clock::time_point Restarted() const { return restarted_; }
    std::vector<WAVEHDR>& Headers() { return headers_; }
    bool Opened() const { return opened_; }
    bool Closed() const { return closed_; }

private:
    bool AllDone() const {
        return (cursor_ == Frames(signal_) || writeError_ != 0) && dones_.size() == ends_.size();
    }

    void Notify(TWaveOutNotification what, WAVEHDR* hdr) {
        if (what == TWaveOutNotification::Opened) {
            opened_ = true;
            return;
        }
        if (what == TWaveOutNotification::Closed) {
            closed_ = true;
            return;
        }
        int64_t position = -1;
        EXPECT_EQ(device_->GetPosition(position), MMSYSERR_NOERROR);
        EXPECT_TRUE((hdr->dwFlags & WHDR_DONE) != 0 && (hdr->dwFlags & WHDR_INQUEUE) == 0);
        std::lock_guard lock(mutex_);
        dones_.push_back({hdr->dwUser, position, Clock::now(), gettid()});
        if (!stopped_) {
            if (refill_ == Refill::InsideDone)
                FillAndWrite(hdr);
            else
                toRefill_.push_back(hdr);
        }
        changed_.notify_all();
    }

    void RefillLoop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [&] { return quit_ || !toRefill_.empty(); });
            if (quit_)
                return;
            WAVEHDR* hdr = toRefill_.front();
            toRefill_.pop_front();
            if (!stopped_)
                FillAndWrite(hdr);
        }
    }

    // Under mutex_. A failed write ends the refilling; the error is kept for the test.
    void FillAndWrite(WAVEHDR* hdr) {
        const int64_t frames =
            std::min<int64_t>(kBufferBytes / kFrameBytes, Frames(signal_) - cursor_);
        if (frames == 0 || writeError_ != 0)
            return;
        std::memcpy(hdr->lpData, signal_.data() + 2 * cursor_,
                    static_cast<std::size_t>(frames) * kFrameBytes);
        hdr->dwBufferLength = static_cast<uint32_t>(frames * kFrameBytes);
        hdr->dwUser = ends_.size();
        cursor_ += frames;
        ends_.push_back(cursor_);
        const int result = device_->Write(hdr);
        if (result != MMSYSERR_NOERROR) {
            writeError_ = result;
            cursor_ -= frames;
            ends_.pop_back();
        }
    }

    IWaveOutService& service_;
    const Refill refill_;
    const TThreadPriority priority_;
    std::unique_ptr<IWaveOutDevice> device_;
    std::vector<std::vector<char>> data_;
    std::vector<WAVEHDR> headers_;
    std::thread refiller_;
    Clock::time_point started_;
    Clock::time_point restarted_;
    std::atomic<bool> opened_{false};
    std::atomic<bool> closed_{false};

    std::mutex mutex_; // guards everything below
    std::condition_variable changed_;
    std::vector<int16_t> signal_;
    int64_t cursor_ = 0; // frames of the signal written so far
    int writeError_ = 0;
    std::vector<int64_t> ends_; // per write: the signal frame its header ends at
    std::vector<DoneRecord> dones_;
    std::deque<WAVEHDR*> toRefill_;
    std::vector<PositionSample> positions_;
    bool stopped_ = false;
    bool quit_ = false;
};

class AlsaWaveOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PulseNullSink::Installed())
            GTEST_SKIP() << "PulseAudio is not installed (Debian packages pulseaudio, "
                            "pulseaudio-utils, libasound2-plugins)";
        ASSERT_EQ(PulseNullSink::EnsureRunning(), "");
        ASSERT_EQ(PulseNullSink::Recorder().Start(), "");
        service_ = MakeAlsaWaveOutService();
    }
    void TearDown() override { PulseNullSink::Recorder().Stop(0); }

    const WAVEFORMATEX cd_ = testsupport::PcmFormat(2, kRate, 16);
    std::shared_ptr<IWaveOutService> service_;
};

TEST_F(AlsaWaveOutTest, ListsPlaybackDevicesAndOpensTheMapper) {
    const int count = service_->NumDevs();
    ASSERT_GT(count, 0);
    TWaveOutCaps caps;
    for (int id = WAVE_MAPPER; id < count; ++id) {
        ASSERT_EQ(service_->GetDevCaps(id, caps), MMSYSERR_NOERROR) << id;
        EXPECT_FALSE(caps.productName.empty()) << id;
        EXPECT_EQ(caps.productName.find('\n'), std::string::npos) << id;
    }
    EXPECT_EQ(service_->GetDevCaps(count, caps), MMSYSERR_BADDEVICEID);
    EXPECT_EQ(service_->GetDevCaps(-2, caps), MMSYSERR_BADDEVICEID);
    std::unique_ptr<IWaveOutDevice> device;
    EXPECT_EQ(service_->Open(count, &cd_, nullptr, device), MMSYSERR_BADDEVICEID);

    RingPlayer player(*service_, RingPlayer::Refill::InsideDone);
    ASSERT_EQ(player.Open(cd_), MMSYSERR_NOERROR);
    EXPECT_TRUE(player.Opened()); // notified inside Open
    EXPECT_EQ(player.Device().Close(), MMSYSERR_NOERROR);
    EXPECT_TRUE(player.Closed()); // notified inside Close
    EXPECT_EQ(player.Device().Close(), MMSYSERR_INVALHANDLE);
}

TEST_F(AlsaWaveOutTest, QueryFormatTakesPlainPcmOnly) {
    struct Case {
        WAVEFORMATEX format;
        int expected;
    };
    WAVEFORMATEX badBlockAlign = cd_;
    badBlockAlign.nBlockAlign = 3;
    const Case cases[] = {
        {cd_, MMSYSERR_NOERROR},
        {Format(WAVE_FORMAT_PCM, 1, 22050, 8), MMSYSERR_NOERROR},
        {Format(WAVE_FORMAT_PCM, 2, 48000, 24), MMSYSERR_NOERROR},
        {Format(WAVE_FORMAT_PCM, 2, 44100, 32), MMSYSERR_NOERROR},
        {Format(WAVE_FORMAT_PCM, 2, 44100, 12), WAVERR_BADFORMAT},
        {Format(WAVE_FORMAT_IEEE_FLOAT, 2, 44100, 32), WAVERR_BADFORMAT},
        {Format(WAVE_FORMAT_MPEGLAYER3, 2, 44100, 16), WAVERR_BADFORMAT},
        {Format(WAVE_FORMAT_EXTENSIBLE, 2, 44100, 16), WAVERR_BADFORMAT},
        {badBlockAlign, WAVERR_BADFORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "tag " << c.format.wFormatTag << ", " << c.format.nChannels << " ch, "
                     << c.format.nSamplesPerSec << " Hz, " << c.format.wBitsPerSample << " bits");
        EXPECT_EQ(service_->QueryFormat(WAVE_MAPPER, &c.format), c.expected);
        if (c.expected == WAVERR_BADFORMAT) {
            std::unique_ptr<IWaveOutDevice> device;
            EXPECT_EQ(service_->Open(WAVE_MAPPER, &c.format, nullptr, device), WAVERR_BADFORMAT);
            EXPECT_EQ(device, nullptr);
        }
    }
}

void PrintTo(RingPlayer::Refill refill, std::ostream* out) {
    *out << (refill == RingPlayer::Refill::InsideDone ? "refill inside Done"
                                                      : "refill on own thread");
}

class AlsaWaveOutPlayTest : public AlsaWaveOutTest,
                            public ::testing::WithParamInterface<RingPlayer::Refill> {};

TEST_P(AlsaWaveOutPlayTest, PlaysEveryFrameInRealTimeAndReportsDoneOnceHeard) {
    // 2 s and a piece of a buffer: the last header is short.
    const std::vector<int16_t> signal = Ramp(2 * kRate + 333, 0);
    const double duration = static_cast<double>(Frames(signal)) / kRate;
    RingPlayer player(*service_, GetParam());
    ASSERT_EQ(player.Open(cd_), MMSYSERR_NOERROR);
    player.Play(signal);
    ASSERT_TRUE(player.WaitForPosition(Frames(signal), 10s));
    ASSERT_TRUE(player.WaitUntilAllDone(5s)) << player.Dones().size() << " of " << player.Writes();
    ASSERT_EQ(player.WriteError(), MMSYSERR_NOERROR);
    const std::vector<int16_t> recording = PulseNullSink::Recorder().Stop();

    // Done in write order, each once its header's last frame could have been heard: by the
    // device's position and by the wall clock since playing started.
    const std::vector<DoneRecord> dones = player.Dones();
    ASSERT_EQ(dones.size(), player.Writes());
    for (std::size_t i = 0; i < dones.size(); ++i) {
        ASSERT_EQ(dones[i].serial, i);
        const int64_t end = player.EndFrame(i);
        EXPECT_GE(dones[i].position, end - kPeriodFrames) << "header " << i;
        EXPECT_GE(Seconds(dones[i].at - player.Started()),
                  static_cast<double>(end - kPeriodFrames) / kRate)
            << "header " << i;
    }
    const double elapsed = Seconds(dones.back().at - player.Started());
    EXPECT_NEAR(elapsed, duration, 0.05 * duration);
    int64_t position = 0;
    EXPECT_EQ(player.Device().GetPosition(position), MMSYSERR_NOERROR);
    EXPECT_EQ(position, Frames(signal));

    // The position follows the wall clock while playing, and never goes back. It lags the time
    // since Restart returned by no more than the first frame took to be heard (it sounds at
    // once), and never runs ahead of the time since Restart was called (by more than the
    // wavering of the server's latency estimate).
    int64_t previous = 0;
    for (const PositionSample& sample : player.Positions()) {
        EXPECT_GE(sample.frames, previous);
        previous = sample.frames;
        if (sample.frames > 0 && sample.frames < Frames(signal)) {
            const double heard = static_cast<double>(sample.frames) / kRate;
            EXPECT_LE(heard - Seconds(sample.answered - player.Started()), 0.015)
                << "ahead at frame " << sample.frames;
            EXPECT_LE(Seconds(sample.asked - player.Restarted()) - heard, 0.050)
                << "behind at frame " << sample.frames;
        }
    }

    const int64_t start = FindStart(recording, signal);
    ASSERT_GE(start, 0) << KeepForListening("play-start", recording, signal);
    EXPECT_EQ(MatchingRun(recording, start, signal, 0), Frames(signal))
        << KeepForListening("play", recording, signal);
}

INSTANTIATE_TEST_SUITE_P(Refill, AlsaWaveOutPlayTest,
                         ::testing::Values(RingPlayer::Refill::InsideDone,
                                           RingPlayer::Refill::OnOwnThread),
                         [](const auto& testInfo) {
                             return testInfo.param == RingPlayer::Refill::InsideDone
                                        ? "InsideDone"
                                        : "OnOwnThread";
                         });

struct PauseCase {
    const char* name;
    bool devicePause;
};

void PrintTo(const PauseCase& pauseCase, std::ostream* out) {
    *out << pauseCase.name;
}

class AlsaWaveOutPauseTest : public AlsaWaveOutTest,
                             public ::testing::WithParamInterface<PauseCase> {};

TEST_P(AlsaWaveOutPauseTest, PauseHoldsThePositionAndRestartGoesOnWhereItStopped) {
    auto service = GetParam().devicePause ? service_ : MakeAlsaWaveOutServiceWithoutDevicePause();
    const std::vector<int16_t> signal = Ramp(kRate * 3 / 2, 11);
    RingPlayer player(*service, RingPlayer::Refill::InsideDone);
    ASSERT_EQ(player.Open(cd_), MMSYSERR_NOERROR);
    player.Play(signal);
    ASSERT_TRUE(player.WaitForPosition(kRate * 4 / 10, 5s));
    ASSERT_EQ(player.Device().Pause(), MMSYSERR_NOERROR);
    int64_t paused = 0;
    ASSERT_EQ(player.Device().GetPosition(paused), MMSYSERR_NOERROR);
    const auto pausedAt = Clock::now();
    const std::size_t donesBefore = player.Dones().size();

    // Held for 300 ms (the length of the pause is what is tested): the position stays, and
    // nothing past it is reported played.
    player.WaitForPosition(Frames(signal), 300ms);
    for (const PositionSample& sample : player.Positions()) {
        if (sample.asked > pausedAt) {
            EXPECT_EQ(sample.frames, paused);
        }
    }
    const std::vector<DoneRecord> dones = player.Dones();
    for (std::size_t i = donesBefore; i < dones.size(); ++i)
        EXPECT_LE(player.EndFrame(dones[i].serial), paused);

    ASSERT_EQ(player.Device().Restart(), MMSYSERR_NOERROR);
    ASSERT_TRUE(player.WaitUntilAllDone(10s));
    int64_t position = 0;
    EXPECT_EQ(player.Device().GetPosition(position), MMSYSERR_NOERROR);
    EXPECT_EQ(position, Frames(signal));
    const std::vector<int16_t> recording = PulseNullSink::Recorder().Stop();

    // Heard: the signal up to about the pause, a silence as long as the pause, then the rest.
    // Pausing the device keeps every frame. Feeding again from the position loses none either,
    // but repeats what the sink had taken ahead of its reported delay: the null sink renders
    // up to its latency (20 ms with the recorder) ahead and, never rewinding, plays that; the
    // position itself is good to a period.
    const int64_t start = FindStart(recording, signal);
    ASSERT_GE(start, 0) << KeepForListening("pause-start", recording, signal);
    const int64_t before = MatchingRun(recording, start, signal, 0);
    EXPECT_NEAR(static_cast<double>(before), static_cast<double>(paused), kPeriodFrames * 5);
    int64_t gapEnd = start + before;
    while (gapEnd < Frames(recording) && recording[2 * gapEnd] == 0 &&
           recording[2 * gapEnd + 1] == 0)
        ++gapEnd;
    EXPECT_GE(gapEnd - (start + before), kRate / 4) << "the pause was not heard";
    int64_t resumed = -1;
    for (int64_t at = std::max<int64_t>(0, before - 4 * kPeriodFrames);
         at <= before + 4 * kPeriodFrames && resumed < 0; ++at)
        if (FramesEqual(recording, gapEnd, signal, at, 32))
            resumed = at;
    ASSERT_GE(resumed, 0) << KeepForListening(std::string("pause-") + GetParam().name, recording,
                                              signal);
    if (GetParam().devicePause)
        EXPECT_EQ(resumed, before);
    else
        EXPECT_LE(before - resumed, kRate / 50 + kPeriodFrames);
    EXPECT_LE(resumed, before) << "frames were skipped";
    EXPECT_EQ(MatchingRun(recording, gapEnd, signal, resumed), Frames(signal) - resumed)
        << KeepForListening(std::string("pause-") + GetParam().name, recording, signal);
}

INSTANTIATE_TEST_SUITE_P(Pause, AlsaWaveOutPauseTest,
                         ::testing::Values(PauseCase{"DevicePause", true},
                                           PauseCase{"DropAndFeedAgain", false}),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

TEST_F(AlsaWaveOutTest, PausedBeforeTheFirstWriteWaitsForRestart) {
    const std::vector<int16_t> signal = Ramp(kBuffers * kBufferBytes / kFrameBytes, 23);
    RingPlayer player(*service_, RingPlayer::Refill::InsideDone);
    ASSERT_EQ(player.Open(cd_), MMSYSERR_NOERROR);
    player.Play(signal, RingPlayer::Start::StayPaused);
    player.WaitForPosition(1, 300ms); // how long it is held is what is tested
    for (const PositionSample& sample : player.Positions())
        EXPECT_EQ(sample.frames, 0);
    EXPECT_TRUE(player.Dones().empty());
    EXPECT_EQ(player.Device().Unprepare(&player.Headers()[0]), WAVERR_STILLPLAYING);
    EXPECT_EQ(player.Device().Close(), WAVERR_STILLPLAYING);

    ASSERT_EQ(player.Device().Restart(), MMSYSERR_NOERROR);
    ASSERT_TRUE(player.WaitUntilAllDone(5s));
    const std::vector<int16_t> recording = PulseNullSink::Recorder().Stop();
    const int64_t start = FindStart(recording, signal);
    ASSERT_GE(start, 0) << KeepForListening("paused-start", recording, signal);
    EXPECT_EQ(MatchingRun(recording, start, signal, 0), Frames(signal))
        << KeepForListening("paused-start", recording, signal);
    EXPECT_EQ(player.Device().Close(), MMSYSERR_NOERROR);
}

// A closed device leaves its stream set up for the next open of the same format (Play closes
// and opens the output every time): each of several plays in a row is heard whole, from its
// first frame, with the position counted from 0, also after a device of another format was
// opened and closed between them.
TEST_F(AlsaWaveOutTest, OpeningAgainAfterACloseTakesTheKeptStreamAndPlaysWhole) {
    const WAVEFORMATEX mono = testsupport::PcmFormat(1, 22050, 16);
    for (int play = 1; play <= 3; ++play) {
        SCOPED_TRACE(::testing::Message() << "play " << play);
        if (play == 3) {
            RingPlayer other(*service_, RingPlayer::Refill::InsideDone);
            ASSERT_EQ(other.Open(mono), MMSYSERR_NOERROR);
        }
        ASSERT_EQ(PulseNullSink::Recorder().Start(), "");
        const std::vector<int16_t> signal = Ramp(kRate / 2, play);
        {
            RingPlayer player(*service_, RingPlayer::Refill::InsideDone);
            ASSERT_EQ(player.Open(cd_), MMSYSERR_NOERROR);
            player.Play(signal);
            ASSERT_TRUE(player.WaitUntilAllDone(5s));
            int64_t position = -1;
            EXPECT_EQ(player.Device().GetPosition(position), MMSYSERR_NOERROR);
            EXPECT_EQ(position, Frames(signal));
        }
        const std::vector<int16_t> recording = PulseNullSink::Recorder().Stop();
        const int64_t start = FindStart(recording, signal);
        ASSERT_GE(start, 0) << KeepForListening("again-start", recording, signal);
        EXPECT_EQ(MatchingRun(recording, start, signal, 0), Frames(signal))
            << KeepForListening("again", recording, signal);
    }
}

TEST_F(AlsaWaveOutTest, ResetReturnsEveryQueuedHeaderAndPlaysAfresh) {
    RingPlayer player(*service_, RingPlayer::Refill::OnOwnThread);
    ASSERT_EQ(player.Open(cd_), MMSYSERR_NOERROR);
    const std::vector<int16_t> first = Ramp(3 * kRate, 5);
    player.Play(first);
    ASSERT_TRUE(player.WaitForPosition(kRate * 3 / 10, 5s));
    player.StopRefilling();
    int64_t heardBefore = 0;
    ASSERT_EQ(player.Device().GetPosition(heardBefore), MMSYSERR_NOERROR);
    const auto resetFrom = Clock::now();
    ASSERT_EQ(player.Device().Reset(), MMSYSERR_NOERROR);
    const double resetTook = Seconds(Clock::now() - resetFrom);
    // Everything back before Reset returned, in order, and the position starts again.
    const std::vector<DoneRecord> dones = player.Dones();
    EXPECT_EQ(dones.size(), player.Writes());
    for (std::size_t i = 0; i < dones.size(); ++i)
        EXPECT_EQ(dones[i].serial, i);
    for (const WAVEHDR& hdr : player.Headers())
        EXPECT_EQ(hdr.dwFlags & (WHDR_DONE | WHDR_INQUEUE), WHDR_DONE);
    int64_t position = -1;
    EXPECT_EQ(player.Device().GetPosition(position), MMSYSERR_NOERROR);
    EXPECT_EQ(position, 0);

    // The reset silenced the device at once: of the ring it held (232 ms) nothing more was
    // heard than what played while Reset ran, a period the position may lag, and what the
    // sound server had taken on ahead.
    const std::vector<int16_t> stopped = PulseNullSink::Recorder().Stop();
    const int64_t firstStart = FindStart(stopped, first);
    ASSERT_GE(firstStart, 0) << KeepForListening("reset-first", stopped, first);
    EXPECT_LE(MatchingRun(stopped, firstStart, first, 0) - heardBefore,
              static_cast<int64_t>((resetTook + 0.050) * kRate))
        << "the device played on after the reset";

    // New writes after the reset play in full, counted from 0.
    const std::vector<int16_t> second = Ramp(kRate / 2, 777);
    ASSERT_EQ(PulseNullSink::Recorder().Start(), "");
    player.Play(second);
    ASSERT_TRUE(player.WaitUntilAllDone(5s));
    EXPECT_EQ(player.Device().GetPosition(position), MMSYSERR_NOERROR);
    EXPECT_EQ(position, Frames(second));
    const std::vector<int16_t> recording = PulseNullSink::Recorder().Stop();
    const int64_t start = FindStart(recording, second);
    ASSERT_GE(start, 0) << KeepForListening("reset-start", recording, second);
    EXPECT_EQ(MatchingRun(recording, start, second, 0), Frames(second))
        << KeepForListening("reset", recording, second);
    EXPECT_EQ(player.Device().Close(), MMSYSERR_NOERROR);
}

struct Scheduling {
    int policy = -1;
    int priority = -1; // the real-time priority, 0 for ordinary scheduling
    int nice = 0;      // counts only under ordinary scheduling
    bool operator==(const Scheduling& other) const {
        if (policy != other.policy || priority != other.priority)
            return false;
        return policy != SCHED_OTHER || nice == other.nice;
    }
};

std::ostream& operator<<(std::ostream& out, const Scheduling& scheduling) {
    return out << "policy " << scheduling.policy << ", priority " << scheduling.priority
               << ", nice " << scheduling.nice;
}

Scheduling SchedulingOf(pid_t thread) {
    Scheduling scheduling;
    scheduling.policy = sched_getscheduler(thread);
    sched_param param{};
    if (sched_getparam(thread, &param) == 0)
        scheduling.priority = param.sched_priority;
    scheduling.nice = getpriority(PRIO_PROCESS, static_cast<id_t>(thread));
    return scheduling;
}

// What a thread of this process gets at `priority`: real-time scheduling where the process may
// use it, else the nearest nice value it may take.
Scheduling SchedulingAt(TThreadPriority priority) {
    Scheduling scheduling;
    std::thread probe([&] {
        ApplyThreadPriority(pthread_self(), gettid(), PlatformThreadPriority(priority));
        scheduling = SchedulingOf(gettid());
    });
    probe.join();
    return scheduling;
}

std::set<pid_t> ThreadsOfThisProcess() {
    std::set<pid_t> threads;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        threads.insert(static_cast<pid_t>(std::stol(entry.path().filename().string())));
    return threads;
}

TEST_F(AlsaWaveOutTest, TheThreadsThatFeedTheDeviceRunAtItsPriority) {
    const Scheduling highest = SchedulingAt(tpHighest);
    const Scheduling normal = SchedulingAt(tpNormal);
    if (highest == normal)
        GTEST_SKIP() << "this process may not raise a thread's priority";

    RingPlayer player(*service_, RingPlayer::Refill::InsideDone, tpHighest);
    const std::set<pid_t> before = ThreadsOfThisProcess();
    ASSERT_EQ(player.Open(cd_), MMSYSERR_NOERROR);
    // The device's writer, and whatever ALSA's plug-in started for the stream (the sound
    // server client's event loop, which carries the audio to the server).
    std::vector<pid_t> started;
    for (pid_t thread : ThreadsOfThisProcess())
        if (before.count(thread) == 0)
            started.push_back(thread);
    ASSERT_FALSE(started.empty());
    for (pid_t thread : started)
        EXPECT_EQ(SchedulingOf(thread), highest) << "thread " << thread;

    // Done comes on the writer, at the same priority; SetPriority moves it.
    player.Play(Ramp(2 * kBufferBytes / kFrameBytes, 8));
    ASSERT_TRUE(player.WaitUntilAllDone(5s));
    const pid_t writer = player.Dones().front().thread;
    EXPECT_NE(std::find(started.begin(), started.end(), writer), started.end());
    EXPECT_EQ(player.Device().SetPriority(tpNormal), MMSYSERR_NOERROR);
    EXPECT_EQ(SchedulingOf(writer), normal);
    EXPECT_EQ(player.Device().SetPriority(tpHighest), MMSYSERR_NOERROR);
    EXPECT_EQ(SchedulingOf(writer), highest);
}

// Opens the player's device on a server of the test's own: the mapper's stream connects to
// the server named at open.
int OpenOn(const testsupport::PrivatePulseServer& server, RingPlayer& player,
           const WAVEFORMATEX& format) {
    const char* previous = std::getenv("PULSE_SERVER");
    const std::string restore = previous != nullptr ? previous : "";
    setenv("PULSE_SERVER", server.Address().c_str(), 1);
    const int opened = player.Open(format);
    if (previous != nullptr)
        setenv("PULSE_SERVER", restore.c_str(), 1);
    else
        unsetenv("PULSE_SERVER");
    return opened;
}

TEST_F(AlsaWaveOutTest, PlaysOnAfterTheSoundServerStalled) {
    // A server held up (by a loaded machine) wakes with its stream run dry and waits for the
    // device's start threshold before it plays again: a threshold beyond what the caller keeps
    // queued would hold the device for ever.
    testsupport::PrivatePulseServer server;
    ASSERT_EQ(server.Start(), "");
    RingPlayer player(*service_, RingPlayer::Refill::InsideDone);
    ASSERT_EQ(OpenOn(server, player, cd_), MMSYSERR_NOERROR);
    const std::vector<int16_t> signal = Ramp(2 * kRate, 17);
    player.Play(signal);
    ASSERT_TRUE(player.WaitForPosition(kRate / 2, 5s));
    server.Freeze();
    std::this_thread::sleep_for(800ms); // how long the server is held up is what is tested
    server.Thaw();
    ASSERT_TRUE(player.WaitUntilAllDone(10s))
        << player.Dones().size() << " of " << player.Writes() << " buffers came back";
    int64_t position = 0;
    EXPECT_EQ(player.Device().GetPosition(position), MMSYSERR_NOERROR);
    EXPECT_EQ(position, Frames(signal));
}

TEST_F(AlsaWaveOutTest, ALostServerReturnsTheQueueAndFailsFurtherWrites) {
    testsupport::PrivatePulseServer server;
    ASSERT_EQ(server.Start(), "");
    RingPlayer player(*service_, RingPlayer::Refill::InsideDone);
    ASSERT_EQ(OpenOn(server, player, cd_), MMSYSERR_NOERROR);

    player.Play(Ramp(5 * kRate, 3));
    ASSERT_TRUE(player.WaitForPosition(1, 5s));
    server.Kill();
    // Every header comes back (the refills in Done fail), and the device still resets and
    // closes.
    ASSERT_TRUE(player.WaitUntilAllDone(5s)) << player.Dones().size() << " of " << player.Writes();
    EXPECT_LT(player.WriteError(), 0);
    WAVEHDR& hdr = player.Headers()[0];
    const int written = player.Device().Write(&hdr);
    EXPECT_LT(written, 0);
    EXPECT_FALSE(service_->ErrorText(written).empty());
    EXPECT_EQ(player.Device().Reset(), MMSYSERR_NOERROR);
    EXPECT_EQ(player.Device().Close(), MMSYSERR_NOERROR);
}

// A failed open told apart as a person needs it: the codes ALSA answers for a busy device and
// for no device at all are neither a refused format nor each other.
TEST(AlsaWaveOutErrors, BusyAndMissingDevicesAreToldApartFromARefusedFormat) {
    const std::shared_ptr<IWaveOutService> service = MakeAlsaWaveOutService();
    struct Case {
        int code;
        int kind;
    };
    for (const Case& item :
         {Case{-EBUSY, MMSYSERR_ALLOCATED}, Case{-EAGAIN, MMSYSERR_ALLOCATED},
          Case{-ENOENT, MMSYSERR_NODRIVER}, Case{-ENODEV, MMSYSERR_NODRIVER},
          Case{-ECONNREFUSED, MMSYSERR_NODRIVER}, Case{MMSYSERR_BADDEVICEID, MMSYSERR_NODRIVER},
          Case{WAVERR_BADFORMAT, WAVERR_BADFORMAT}, Case{-EIO, -EIO}})
        EXPECT_EQ(service->KindOfError(item.code), item.kind) << item.code;
}

} // namespace
