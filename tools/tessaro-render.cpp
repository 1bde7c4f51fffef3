// Renders audio through the program's own components into a wave file, for tests, benchmarks
// and checks. Prints one JSON line with the figures of the run.
//
//   tessaro-render [--stage reader|source|chain] [--loops N] [--volume V] [--effect on|off]
//                  [--realtime] [--device ID] [--seconds S] [--monitor LOG.jsonl]
//                  INPUT OUTPUT.wav
//
// With --effect on the chain's effect stage runs the shipped module rev_oru.so (beside the tool)
// with its default settings, written to the registry first as the program writes them at start.
//
// With --monitor the chain's connectors feed the master meter and the light shows as in the main
// window, and every trigger of the first connector writes
// {"t_ms": ..., "level": ..., "lights": [[b, m, t], [b, m, t]]} to LOG.jsonl: the time since the
// device began to play (wall clock with --realtime, the device position otherwise), the master
// meter's Value and the brightness (0..255) of the bass, middle and treble lights of the left and
// the right light show.
#include "app/AudioChain.h"
#include "app/Settings.h"
#include "chain/MMMsgs.h"
#include "monitor/MMConect.h"
#include "monitor/MMLevel.h"
#include "monitor/MMLight.h"
#include "output/MMWavOut.h"
#include "platform/MainThread.h"
#include "platform/OutputFile.h"
#include "platform/Threads.h"
#include "platform/WaveOutVirtual.h"
#include "processing/MMPlugIn.h"
#include "processing/MMVolume.h"
#include "processing/MMWMixer.h"
#include "sources/MMACMCvt.h"
#include "sources/MMAudio.h"
#include "sources/MMWave.h"
#include "sources/MMWaveIO.h"

#include <QApplication>
#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Options {
    std::string stage = "chain";
    int loops = 0;
    std::optional<double> seconds;
    std::optional<int> volume;
    std::optional<bool> effect;
    bool realtime = false;
    std::optional<int> device;
    std::optional<std::string> monitor;
    std::string input;
    std::string output;
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

int ParseInt(const std::string& text, const char* what) {
    try {
        std::size_t used = 0;
        const int value = std::stoi(text, &used);
        if (used == text.size())
            return value;
    } catch (const std::exception&) {
    }
    throw UsageError(std::string("invalid value for ") + what + ": " + text);
}

// The most extra passes a slot can be asked for: the mixer keeps the loop count in 16 bits.
constexpr int kMaxLoops = 65535;
// The longest render --seconds may ask for: a day of audio.
constexpr double kMaxSeconds = 86400;

Options ParseArguments(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&](const char* what) -> std::string {
            if (i + 1 >= argc)
                throw UsageError(std::string("missing value for ") + what);
            return argv[++i];
        };
        if (arg == "--stage")
            options.stage = value("--stage");
        else if (arg == "--loops")
            options.loops = ParseInt(value("--loops"), "--loops");
        else if (arg == "--seconds") {
            const std::string text = value("--seconds");
            char* end = nullptr;
            const double seconds = std::strtod(text.c_str(), &end);
            if (end == text.c_str() || *end != '\0' || !std::isfinite(seconds) || seconds < 0 ||
                seconds > kMaxSeconds)
                throw UsageError("invalid value for --seconds: " + text + " (0 to 86400)");
            options.seconds = seconds;
        } else if (arg == "--volume")
            options.volume = ParseInt(value("--volume"), "--volume");
        else if (arg == "--effect") {
            const std::string text = value("--effect");
            if (text != "on" && text != "off")
                throw UsageError("invalid value for --effect: " + text);
            options.effect = text == "on";
        } else if (arg == "--realtime")
            options.realtime = true;
        else if (arg == "--device")
            options.device = ParseInt(value("--device"), "--device");
        else if (arg == "--monitor")
            options.monitor = value("--monitor");
        else if (arg.rfind("--", 0) == 0)
            throw UsageError("unknown option " + arg);
        else
            positional.push_back(arg);
    }
    if (positional.size() != 2)
        throw UsageError("expected INPUT and OUTPUT.wav");
    if (options.loops < 0 || options.loops > kMaxLoops)
        throw UsageError("--loops takes 0 to 65535");
    options.input = positional[0];
    options.output = positional[1];
    return options;
}

// Says why INPUT cannot be read, where the components would only call it an invalid file.
void CheckInputReadable(const std::string& input) {
    // Non-blocking, so that a FIFO without a writer does not hold the check.
    const int fd = ::open(input.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + input + ": " + std::strerror(errno));
    struct stat info {};
    const bool folder = ::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode);
    ::close(fd);
    if (folder)
        throw std::runtime_error("cannot open " + input + ": " + std::strerror(EISDIR));
}

// Writing OUTPUT (or the log) would truncate INPUT when both name the same file, through links
// too.
void CheckOutputIsNotInput(const std::string& input, const std::string& output,
                           const char* what = "OUTPUT") {
    struct stat in {
    }, out{};
    if (::stat(input.c_str(), &in) == 0 && ::stat(output.c_str(), &out) == 0 &&
        in.st_dev == out.st_dev && in.st_ino == out.st_ino)
        throw UsageError(std::string(what) + " is the INPUT file: " + output);
}

// Writes the rendered stream into a wave file of the stream's own format, as it comes: the header
// goes first with sizes that Finish puts right.
class WaveWriter {
public:
    WaveWriter(const std::string& name, const WAVEFORMATEX* format) : name_(name) {
        if (WaveIOFromFormat(block_, format) != WIOERR_NOERROR ||
            WaveIOCreate(block_, name) != WIOERR_NOERROR) {
            Free();
            throw std::runtime_error("Unable to create " + name);
        }
    }
    ~WaveWriter() { Free(); }
    WaveWriter(const WaveWriter&) = delete;
    WaveWriter& operator=(const WaveWriter&) = delete;

    void Write(const char* data, int32_t count) {
        if (WaveIOWrite(block_, data, count) != count)
            throw std::runtime_error("Error writing the output file");
        written_ += count;
    }
    // The bytes of sound written so far.
    int64_t Written() const { return written_; }
    void Finish() {
        if (WaveIOFinish(block_) != WIOERR_NOERROR)
            throw std::runtime_error("Error completing the output file");
    }
    // After Finish: keeps only the first count bytes of sound written (count <= Written()), as
    // if no more had been written. The sound is the file's last chunk.
    void Trim(int64_t count);
    // Removes what a failed render began to write.
    void Discard() {
        Free();
        ::unlink(name_.c_str());
    }

private:
    void Free() {
        if (block_ != nullptr)
            WaveIOFree(block_);
    }
    const std::string name_;
    PWaveIOCB block_ = nullptr;
    int64_t written_ = 0;
};

void WaveWriter::Trim(int64_t count) {
    if (count >= written_)
        return;
    const auto fail = [] { return std::runtime_error("Error completing the output file"); };
    const int fd = ::open(name_.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        throw fail();
    const auto le32 = [](const uint8_t* at) {
        return static_cast<uint32_t>(at[0]) | static_cast<uint32_t>(at[1]) << 8 |
               static_cast<uint32_t>(at[2]) << 16 | static_cast<uint32_t>(at[3]) << 24;
    };
    const auto put32 = [fd](uint32_t value, off_t at) {
        const uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                                  static_cast<uint8_t>(value >> 16),
                                  static_cast<uint8_t>(value >> 24)};
        return ::pwrite(fd, bytes, sizeof bytes, at) == static_cast<ssize_t>(sizeof bytes);
    };
    // The chunks behind "RIFF", its size and "WAVE", up to "data".
    off_t at = 12;
    bool done = false;
    for (;;) {
        uint8_t header[8];
        if (::pread(fd, header, sizeof header, at) != static_cast<ssize_t>(sizeof header))
            break;
        const uint32_t size = le32(header + 4);
        if (std::memcmp(header, "data", 4) != 0) {
            at += 8 + size + (size & 1);
            continue;
        }
        // An empty "data" chunk is written as four bytes of zeros, as Finish writes it.
        const uint32_t kept = count > 0 ? static_cast<uint32_t>(count) : 4;
        const uint8_t zeros[4] = {};
        const off_t end = at + 8 + kept;
        done = ::ftruncate(fd, end) == 0 &&
               (count > 0 || ::pwrite(fd, zeros, sizeof zeros, at + 8) == 4) &&
               put32(kept, at + 4) && put32(static_cast<uint32_t>(end - 8), 4);
        break;
    }
    ::close(fd);
    if (!done)
        throw fail();
    written_ = count;
}

struct Figures {
    int64_t frames = 0;
    double secondsAudio = 0;
    double secondsWall = 0;
    double firstBufferMs = -1;
};

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Pulls an opened and started source to its end as a device would (in pulls of the source's
// buffer size, with the loop passes asked for) and writes what it delivers to OUTPUT.
Figures PullToFile(TMMDSPComponent& source, const WAVEFORMATEX& format, const Options& options,
                   Clock::time_point loadStart) {
    WaveWriter writer(options.output, &format);
    const int32_t size = source.GetBufferSize();
    std::vector<char> data(static_cast<std::size_t>(size));
    TMMChainHdr header{};
    header.lpData = data.data();
    const int64_t byteLimit =
        options.seconds ? static_cast<int64_t>(*options.seconds * format.nAvgBytesPerSec) : -1;
    const uint16_t blockAlign = format.nBlockAlign > 0 ? format.nBlockAlign : 1;
    int32_t loopsLeft = options.loops;
    Figures figures;
    int64_t written = 0;
    for (;;) {
        header.dwBufferLength = static_cast<uint32_t>(size);
        header.dwBytesRecorded = 0;
        header.dwLooping = options.loops > 0 ? MMChainTrue : 0;
        header.dwLoopCount = options.loops;
        header.dwLoopsLeft = loopsLeft;
        header.dwLoopWrapped = 0;
        bool more = false;
        source.BufferLoad(&header, more);
        loopsLeft = header.dwLoopsLeft;
        if (figures.firstBufferMs < 0)
            figures.firstBufferMs = MillisecondsSince(loadStart);
        int64_t got = static_cast<int32_t>(header.dwBytesRecorded);
        if (got <= 0)
            break;
        if (byteLimit >= 0 && written + got > byteLimit)
            got = (byteLimit - written) / blockAlign * blockAlign;
        writer.Write(data.data(), static_cast<int32_t>(got));
        written += got;
        if (!more || (byteLimit >= 0 && written >= byteLimit))
            break;
    }
    writer.Finish();
    figures.frames = written / blockAlign;
    figures.secondsAudio = static_cast<double>(written) / format.nAvgBytesPerSec;
    figures.secondsWall = MillisecondsSince(loadStart) / 1000.0;
    return figures;
}

// The wave file reader alone, pulled to its end as a device would pull it.
Figures RenderReader(const Options& options) {
    const auto loadStart = Clock::now();
    TMMComponentOwner owner;
    auto* reader = new TMMWaveFile(&owner);
    reader->SetFileName(options.input);
    const WAVEFORMATEX* format = reader->GetPWaveFormat();
    if (format == nullptr || format->nAvgBytesPerSec == 0)
        throw EMMWaveError(LoadResStr(SInvalidWaveFile));
    // The whole record: a compressed format carries its extra bytes behind it.
    const TMMFormatPtr fileFormat = CopyFormatPtr(format);
    reader->SetBufferSize(4096);
    reader->Open();
    reader->Start();
    Figures figures = PullToFile(*reader, *fileFormat, options, loadStart);
    reader->Close();
    return figures;
}

// Takes what the output writes to its device on to OUTPUT, up to a limit (negative: none), and
// the time from the start of the load to the first buffer handed to the device. The copies run on
// the service thread, which must neither allocate nor wait for the disk: it copies into a ring
// made here, and the main thread writes the ring out to OUTPUT (Drain), so a render of any length
// takes the same memory. Should the service thread ever fill the ring, it waits for the main
// thread to drain it.
class DeviceCapture {
public:
    DeviceCapture(TMMWaveOut& out, int64_t limit, Clock::time_point loadStart)
        : out_(out), ring_(std::make_shared<Ring>(limit)) {
        // The handler keeps the ring: the device, not this object, decides when the last copy
        // into it is over.
        out.OnBufferFilled = [ring = ring_, loadStart](TObject*, PMMChainHdr hdr) {
            int64_t expected = -1;
            ring->firstBufferUs.compare_exchange_strong(
                expected,
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - loadStart)
                    .count());
            ring->Append(hdr->lpData, hdr->dwBytesRecorded);
        };
    }
    // The device stops before anything of the render goes, whichever way it ends.
    ~DeviceCapture() {
        Close();
        try {
            out_.CloseDevice();
        } catch (...) {
            // reported through OnError; nothing more can be done while unwinding
        }
    }
    DeviceCapture(const DeviceCapture&) = delete;
    DeviceCapture& operator=(const DeviceCapture&) = delete;

    // Main thread: writes what was captured since the last call to writer, as far as the first
    // upTo bytes of the capture reach (negative: all); what lies beyond is let go, so upTo must
    // be where the stream ends for good, never a count of what was captured so far.
    void Drain(WaveWriter& writer, int64_t upTo = -1) {
        const int64_t bytes = ring_->bytes.load(std::memory_order_acquire);
        int64_t drained = ring_->drained.load(std::memory_order_relaxed);
        while (drained < bytes) {
            const int64_t offset = drained % kRingBytes;
            const int64_t piece = std::min(bytes - drained, kRingBytes - offset);
            const int64_t wanted = upTo < 0 ? piece : std::clamp<int64_t>(upTo - drained, 0, piece);
            if (wanted > 0)
                writer.Write(ring_->data.get() + offset, static_cast<int32_t>(wanted));
            drained += piece;
            // Release: the service thread reuses the space only after it was written out.
            ring_->drained.store(drained, std::memory_order_release);
        }
    }
    // Main thread, once the device is closed: lets a service thread still waiting go on.
    void Close() { ring_->closing.store(true); }

    int64_t Bytes() const { return ring_->bytes.load(); }
    bool Full() const { return ring_->limit >= 0 && ring_->bytes.load() >= ring_->limit; }
    double FirstBufferMs() const {
        return static_cast<double>(ring_->firstBufferUs.load()) / 1000.0;
    }

private:
    static constexpr int64_t kRingBytes = int64_t{4} << 20; // about 24 s of the mix

    struct Ring {
        explicit Ring(int64_t limitBytes)
            : limit(limitBytes), data(std::make_unique<char[]>(kRingBytes)) {}

        // Service thread.
        void Append(const char* from, uint32_t length) {
            int64_t at = bytes.load(std::memory_order_relaxed);
            int64_t left = length;
            if (limit >= 0)
                left = std::min(left, limit - at);
            while (left > 0) {
                // Acquire: pairs with Drain's release.
                int64_t room;
                while ((room = kRingBytes - (at - drained.load(std::memory_order_acquire))) == 0) {
                    if (closing.load())
                        return;
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                const int64_t offset = at % kRingBytes;
                const int64_t count = std::min({left, room, kRingBytes - offset});
                std::memcpy(data.get() + offset, from, static_cast<std::size_t>(count));
                from += count;
                at += count;
                left -= count;
                // Release: the main thread that sees the new count sees the bytes.
                bytes.store(at, std::memory_order_release);
            }
        }

        const int64_t limit;
        const std::unique_ptr<char[]> data;
        std::atomic<int64_t> bytes{0};   // captured since the start
        std::atomic<int64_t> drained{0}; // of those, written to OUTPUT
        std::atomic<int64_t> firstBufferUs{-1};
        std::atomic<bool> closing{false};
    };

    TMMWaveOut& out_;
    const std::shared_ptr<Ring> ring_;
};

// How long what the output keeps queued takes to play, with a margin.
int64_t QueuedMs(TMMWaveOut& out, const WAVEFORMATEX& format) {
    return 1000LL * out.BufferSize() * out.GetNumBuffers() /
               std::max<int64_t>(format.nAvgBytesPerSec, 1) +
           100;
}

// The wave file reader played through the wave output in real time: to the ALSA device when one
// is named, else to the virtual device. OUTPUT receives what was written to the device.
Figures RenderRealtime(const Options& options) {
    const auto loadStart = Clock::now();
    if (!options.device)
        SetWaveOutService(std::make_shared<TVirtualWaveOutService>(TVirtualClock::RealTime, 1));
    TMMComponentOwner owner;
    auto* reader = new TMMWaveFile(&owner);
    reader->SetFileName(options.input);
    const WAVEFORMATEX* format = reader->GetPWaveFormat();
    if (format == nullptr || format->nAvgBytesPerSec == 0)
        throw EMMWaveError(LoadResStr(SInvalidWaveFile));
    // The whole record: a compressed format carries its extra bytes behind it.
    const TMMFormatPtr fileFormat = CopyFormatPtr(format);
    auto* out = new TMMWaveOut(&owner);
    out->SetDeviceID(options.device.value_or(0));
    out->SetBufferSize(4096);
    out->SetNumBuffers(10);
    out->SetCallBackMode(cmThread);
    out->SetPriority(tpHighest);
    out->SetInput(reader);
    out->SetLooping(options.loops > 0);
    out->SetLoopCount(static_cast<uint16_t>(options.loops));

    int64_t limit = -1;
    if (options.seconds) {
        limit = static_cast<int64_t>(*options.seconds * fileFormat->nAvgBytesPerSec);
        limit -= limit % std::max<int>(fileFormat->nBlockAlign, 1);
    }
    WaveWriter writer(options.output, fileFormat.get());
    bool stopped = false;
    out->OnStop = [&](TObject*) { stopped = true; };
    try {
        DeviceCapture capture(*out, limit, loadStart);
        out->StartDevice();
        // Until the end of the data has played (the device stops itself), or, with --seconds,
        // until what was written up to the limit has played out of the device's queue.
        int64_t limitPlayedAt = -1;
        while (!stopped && out->State() != TMMWaveOut::wosClosed) {
            platform::ProcessMessages();
            capture.Drain(writer);
            if (capture.Full() && limitPlayedAt < 0)
                limitPlayedAt = MonotonicMilliseconds() + QueuedMs(*out, *fileFormat);
            if (limitPlayedAt >= 0 && MonotonicMilliseconds() >= limitPlayedAt)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        capture.Close();
        out->CloseDevice();
        platform::ProcessMessages(); // a failure handed over from the service thread shows here
        capture.Drain(writer);
        writer.Finish();
        Figures figures;
        figures.frames = writer.Written() / std::max<int>(fileFormat->nBlockAlign, 1);
        figures.secondsAudio = static_cast<double>(writer.Written()) / fileFormat->nAvgBytesPerSec;
        figures.secondsWall = MillisecondsSince(loadStart) / 1000.0;
        figures.firstBufferMs = capture.FirstBufferMs();
        out->OnStop = nullptr;
        return figures;
    } catch (...) {
        // The capture has stopped the device by now.
        out->OnStop = nullptr;
        writer.Discard();
        throw;
    }
}

// The audio file source alone, pulled to its end: its PCM format, without the short silent
// tail it ends with.
Figures RenderSource(const Options& options) {
    const auto loadStart = Clock::now();
    TMMComponentOwner owner;
    auto* source = new TMMAudioFile(&owner);
    auto* puller = new TMMSectionDriver(&owner);
    source->SetOutput(puller);
    source->SetFileName(options.input);
    const WAVEFORMATEX* format = source->GetPWaveFormat();
    if (source->IsEmpty() || format == nullptr || format->nAvgBytesPerSec == 0)
        throw EMMAudioError("This is not a valid Audiofile");
    const TMMFormatPtr sourceFormat = CopyFormatPtr(format);
    puller->SetBufferSize(4096);
    puller->Open();
    puller->Start();
    Figures figures = PullToFile(*source, *sourceFormat, options, loadStart);
    puller->Close();
    return figures;
}

// The log of --monitor: one line per trigger of the first connector, with the time since the
// device began to play, the master meter's level and the lights' brightness.
class MonitorLog {
public:
    // The log must not be OUTPUT by another name: writing the one would destroy the other.
    MonitorLog(const std::string& name, const std::string& output, TAudioChain& chain,
               bool wallClock)
        : chain_(chain), wallClock_(wallClock),
          file_(OpenOutputFile(name, TOutputMode::Replace, {output})) {
        TMMWaveOut* out = chain.WaveOut();
        // Raised on the main thread as StartDevice lets the device play its first buffer.
        out->OnStart = [this](TObject*) { start_ = Clock::now(); };
        chain.Connector(1)->OnTrigger = [this](TObject*) { Write(); };
        // A device faster than the wall clock: one pass per played buffer instead of chunks
        // paced by the clock, which would fall due long after the buffer was gone.
        if (!wallClock)
            for (int index = 1; index <= 2; ++index)
                chain.Connector(index)->SetRealTime(false);
    }
    ~MonitorLog() {
        chain_.Connector(1)->OnTrigger = nullptr;
        chain_.WaveOut()->OnStart = nullptr;
    }
    MonitorLog(const MonitorLog&) = delete;
    MonitorLog& operator=(const MonitorLog&) = delete;

    void Finish() {
        chain_.Connector(1)->OnTrigger = nullptr;
        const bool failed = std::ferror(file_.get()) != 0;
        const int closed = std::fclose(file_.release());
        if (failed || closed != 0)
            throw std::runtime_error("Error writing the monitor log");
    }

private:
    void Write() {
        if (!start_ || file_ == nullptr)
            return; // a trigger before the device played
        double ms = 0;
        if (wallClock_)
            ms = MillisecondsSince(*start_);
        else if (const WAVEFORMATEX* format = chain_.WaveOut()->GetPWaveFormat())
            ms = 1000.0 * static_cast<double>(chain_.WaveOut()->GetPosition()) /
                 std::max<double>(format->nAvgBytesPerSec, 1); // the output counts bytes
        // The brightness of light 0..2 of show 1 or 2; -1 (reset, not shown since) is dark.
        auto light = [this](int show, int index) {
            return std::max(chain_.Light(show)->Brightness(index), 0);
        };
        std::fprintf(file_.get(),
                     "{\"t_ms\":%.3f, \"level\":%d, \"lights\":[[%d,%d,%d],[%d,%d,%d]]}\n", ms,
                     chain_.MasterLevel()->Value(), light(1, 0), light(1, 1), light(1, 2),
                     light(2, 0), light(2, 1), light(2, 2));
    }

    TAudioChain& chain_;
    const bool wallClock_;
    TFilePtr file_;
    std::optional<Clock::time_point> start_;
};

// Runs the main thread's events until done() holds, checking every periodMs: with the event
// loop waiting in between, so that the connectors' passes run as soon as they fall due.
void RunEventsUntil(const std::function<bool()>& done, int periodMs) {
    QEventLoop loop;
    QTimer poll;
    poll.setTimerType(Qt::PreciseTimer);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (done())
            loop.quit();
    });
    poll.start(periodMs);
    if (!done())
        loop.exec();
}

// The effect stage as the main window sets it up at its first show, switched on.
void StartEffect(TMMDSPPlugin& plugin) {
    if (!plugin.LoadPlugIn("rev_oru.so"))
        throw std::runtime_error("cannot load the effect module rev_oru.so beside the tool");
    WriteEffectDefaults();
    plugin.OpenModules();
    plugin.SelectModule(0);
    plugin.InitModule();
    plugin.SetEnabled(true);
    plugin.InitModule();
}

// INPUT in slot 1 of the program's chain, played as the main window plays it. OUTPUT receives
// the 16-bit stereo 44100 Hz stream written to the device up to the moment the source ended.
Figures RenderChain(const Options& options) {
    if (!options.realtime) {
        // As fast as the chain fills it; what was written is kept here, not in the device.
        auto device = std::make_shared<TVirtualWaveOutService>(TVirtualClock::Instant, 1);
        device->SetCapture(false);
        SetWaveOutService(device);
    } else if (!options.device)
        SetWaveOutService(std::make_shared<TVirtualWaveOutService>(TVirtualClock::RealTime, 1));
    // The frames the source gave before it ended (-1 while it plays), set on the service thread
    // by the mixer; it outlives the chain, which raises the mixer's events as it goes.
    std::atomic<int64_t> endFrames{-1};
    TAudioChain chain(options.monitor ? TChainDisplays::Master : TChainDisplays::None);
    TMMWaveOut* out = chain.WaveOut();
    std::optional<MonitorLog> log;
    if (options.monitor)
        log.emplace(*options.monitor, options.output, chain, options.realtime);
    if (options.device)
        out->SetDeviceID(*options.device);
    chain.Volume()->SetVolume(options.volume.value_or(16384));
    if (options.effect.value_or(false))
        StartEffect(*chain.DSPPlugin());
    chain.Mixer(1)->SetLoop(0, options.loops > 0);
    chain.Mixer(1)->SetLoopCount(0, options.loops);

    // As Play does it, with the file's length known before the device starts.
    const auto loadStart = Clock::now();
    out->CloseDevice();
    chain.ResetSlots();
    TMMAudioFile* slot = chain.AudioFile(1);
    slot->SetFileName(options.input);
    if (slot->IsEmpty())
        throw EMMAudioError("This is not a valid Audiofile");
    const WAVEFORMATEX mixFormat = chain.Mixer(1)->MixFormat();
    const int frameBytes = mixFormat.nBlockAlign;
    const int64_t limit =
        options.seconds
            ? static_cast<int64_t>(*options.seconds * mixFormat.nSamplesPerSec) * frameBytes
            : -1;
    WaveWriter writer(options.output, &mixFormat);
    try {
        DeviceCapture capture(*out, limit, loadStart);
        chain.Mixer(1)->OnClosePort = [&endFrames](TObject* sender, int index) {
            if (index == 0 && endFrames.load() < 0)
                endFrames.store(static_cast<TMMWaveMixer*>(sender)->PortState(0).FramesRead);
        };
        // Where the stream OUTPUT takes ends: at the source's end once that is known (-1 until
        // then). Only that bound may let bytes go: a count of what was captured so far is out of
        // date as soon as it is read, and draining to it would skip what came in since.
        const auto endBytes = [&] {
            const int64_t end = endFrames.load();
            return end >= 0 ? end * frameBytes : int64_t{-1};
        };
        // What OUTPUT holds in the end.
        const auto keep = [&] {
            const int64_t end = endBytes();
            return end >= 0 ? std::min(capture.Bytes(), end) : capture.Bytes();
        };
        slot->SetEnabled(true);
        out->StartDevice();

        int64_t doneAt = -1;
        // One check of the main thread: true once the render is over.
        auto finished = [&] {
            if (out->State() == TMMWaveOut::wosClosed)
                return true;
            capture.Drain(writer, endBytes());
            const int64_t end = endFrames.load();
            const bool complete =
                (end >= 0 && capture.Bytes() >= end * frameBytes) || capture.Full();
            if (complete && doneAt < 0)
                doneAt =
                    MonotonicMilliseconds() + (options.realtime ? QueuedMs(*out, mixFormat) : 0);
            return doneAt >= 0 && MonotonicMilliseconds() >= doneAt;
        };
        if (options.monitor) {
            RunEventsUntil(finished, options.realtime ? 2 : 1);
        } else {
            for (;;) {
                platform::ProcessMessages();
                if (finished())
                    break;
                // The main thread waits without spinning: the service thread needs the processor.
                std::this_thread::sleep_for(std::chrono::milliseconds(options.realtime ? 2 : 1));
            }
        }
        capture.Close();
        out->CloseDevice();
        platform::ProcessMessages(); // a failure handed over from the service thread shows here
        if (log)
            log->Finish();

        const double renderSeconds = MillisecondsSince(loadStart) / 1000.0;
        const int64_t kept = keep();
        capture.Drain(writer, endBytes());
        writer.Finish();
        // The source's end may become known only after the device took a little of the silence
        // behind it.
        writer.Trim(kept);
        Figures figures;
        figures.frames = kept / frameBytes;
        figures.secondsAudio = static_cast<double>(kept) / mixFormat.nAvgBytesPerSec;
        figures.secondsWall = renderSeconds;
        figures.firstBufferMs = capture.FirstBufferMs();
        return figures;
    } catch (...) {
        // The capture has stopped the device by now.
        writer.Discard();
        throw;
    }
}

} // namespace

// The displays of --monitor are widgets: they need a widget application, drawn off screen unless
// a platform is asked for.
std::unique_ptr<QCoreApplication> MakeApplication(int& argc, char** argv) {
    bool monitor = false;
    for (int i = 1; i < argc; ++i)
        monitor = monitor || std::strcmp(argv[i], "--monitor") == 0;
    if (!monitor)
        return std::make_unique<QCoreApplication>(argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    return std::make_unique<QApplication>(argc, argv);
}

int main(int argc, char** argv) {
    const std::unique_ptr<QCoreApplication> app = MakeApplication(argc, argv);
    try {
        const Options options = ParseArguments(argc, argv);
        if (options.stage != "reader" && options.stage != "source" && options.stage != "chain")
            throw UsageError("unknown stage \"" + options.stage + "\"");
        if (options.stage != "chain" && (options.volume || options.effect))
            throw UsageError("--volume and --effect need the chain stage");
        if (options.stage == "source" && options.realtime)
            throw UsageError("--realtime needs the reader or the chain stage");
        if (options.device && !options.realtime)
            throw UsageError("--device needs --realtime");
        if (options.monitor && options.stage != "chain")
            throw UsageError("--monitor needs the chain stage");
        if (options.volume && (*options.volume < 0 || *options.volume > 16384))
            throw UsageError("--volume takes 0 to 16384");
        CheckOutputIsNotInput(options.input, options.output);
        if (options.monitor)
            CheckOutputIsNotInput(options.input, *options.monitor, "LOG.jsonl");
        CheckInputReadable(options.input);
        // A failure on the service thread ends the run with its message.
        std::string failure;
        platform::SetExceptionHandler([&](const std::string& message) { failure = message; });
        Figures figures;
        if (options.stage == "chain")
            figures = RenderChain(options);
        else if (options.stage == "source")
            figures = RenderSource(options);
        else
            figures = options.realtime ? RenderRealtime(options) : RenderReader(options);
        if (!failure.empty())
            throw std::runtime_error(failure);
        const double speed =
            figures.secondsWall > 0 ? figures.secondsAudio / figures.secondsWall : 0.0;
        std::printf("{\"frames\":%lld, \"seconds_audio\":%.6f, \"seconds_wall\":%.6f, "
                    "\"x_realtime\":%.3f, \"first_buffer_ms\":%.3f}\n",
                    static_cast<long long>(figures.frames), figures.secondsAudio,
                    figures.secondsWall, speed, figures.firstBufferMs);
        return 0;
    } catch (const UsageError& error) {
        std::fprintf(
            stderr,
            "tessaro-render: %s\nusage: tessaro-render [--stage reader|source|chain] [--loops N] "
            "[--volume V] [--effect on|off] [--realtime] [--device ID] [--seconds S] "
            "[--monitor LOG.jsonl] INPUT OUTPUT.wav\n",
            error.what());
        return 1;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tessaro-render: %s\n", error.what());
        return 1;
    }
}
