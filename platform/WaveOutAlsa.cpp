// The ALSA back end of the wave output service.
//
// Devices: WAVE_MAPPER is ALSA "default"; devices 0 … N-1 are the playback PCMs that
// snd_device_name_hint lists, in its order, read once per service object. "null" is left out:
// it swallows samples as fast as they come, so a cart would race through in an instant.
//
// An open device owns its PCM (opened non-blocking) and one writer thread, which opens the PCM
// and runs at the priority the device was opened with: so do the threads ALSA's plug-ins
// start for the PCM (the pulse plug-in's event loop carries every write to the server), and
// a busy machine does not starve the feeding. Everything the device shares between its
// callers and that thread sits under one mutex, and every ALSA call on the PCM is made under
// it, so the PCM is never used from two threads at once. Only the thread's poll() runs without
// the mutex. The mutex is never held while the callback runs, so the callback may write,
// pause, restart and ask for the position.
//
// The device's buffer is deep (half a second), so that it holds everything the caller keeps
// queued (the output device component: ten buffers of 4096 bytes, 232 ms at 44.1 kHz) and a
// late wake of any thread on a loaded machine costs nothing: the writer hands every queued
// frame to ALSA as soon as there is room. Depth costs neither the start nor the stop: the
// stream starts as soon as the first write is in, and Reset drops what is queued.
//
// Positions are sample frames on one time line that starts at open and at every reset:
// - a queued header covers the frames [startFrame, endFrame) of that line;
// - written_ frames have been handed to ALSA;
// - heard_ = written_ − snd_pcm_delay is what has left the loudspeaker, never going back, and
//   never more than real time since the start allows (a busy sound server's estimate runs
//   ahead). When the device runs dry, what it still held plays out in real time (PlayOut).
// A header is done once heard_ has reached its end frame. The thread looks at the delay every
// time it wakes, which is at least once per period while anything is in flight, so Done comes
// within about one period of the header's last frame being heard, not when it was merely
// copied to ALSA. When the queue runs dry the thread keeps looking until the last frame
// written has been heard, which it takes from the device reporting that it ran out.
//
// Pause stops the stream with snd_pcm_pause where the device can pause. Where it cannot, the
// device is dropped and the feeding goes back to the first frame not yet heard: the headers
// are not done before they were heard, so that audio is still in them and is fed again at
// Restart. Either way the position holds while paused. A device paused before the first write
// does not start at all until Restart. Reset keeps a paused device paused.
//
// A device that fails while playing (an error snd_pcm_recover cannot mend, such as a sound
// server that went away) returns its queued headers as done; Write, Pause and Restart then
// answer with the ALSA error, while Reset and Close still work.
//
// Opening a PCM is slow (the pulse plug-in connects to the sound server: several milliseconds),
// and the program closes and opens its output at every Play. So a device that closes in good
// order leaves its PCM, set up and dropped, with the service for a while (kWarmStreamMs): the
// next open of the same device in the same format, at the same priority, takes it and only
// prepares it again. Any other open, or a format query for another format, closes the kept
// PCM first, so that a device that allows one user at a time is free for it; an idle program
// lets go of it when the time is up.
#include "platform/Threads.h"
#include "platform/WaveOut.h"

#include <alsa/asoundlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* params) const { snd_pcm_hw_params_free(params); }
};
struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* params) const { snd_pcm_sw_params_free(params); }
};
struct HintsFree {
    void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};
struct CharFree {
    void operator()(char* text) const { std::free(text); }
};
using HintText = std::unique_ptr<char, CharFree>;

struct FileDescriptor {
    explicit FileDescriptor(int descriptor) : fd(descriptor) {}
    ~FileDescriptor() {
        if (fd >= 0)
            close(fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int fd;
};

// The PCM settings a wave format stands for.
struct PcmFormat {
    snd_pcm_format_t sampleFormat = SND_PCM_FORMAT_UNKNOWN;
    unsigned channels = 0;
    unsigned rate = 0;
    unsigned frameBytes = 0;
};

// Plain PCM only; everything else must be converted before it reaches the device.
int DescribeFormat(const WAVEFORMATEX* format, PcmFormat& pcm) {
    if (format == nullptr)
        return MMSYSERR_INVALPARAM;
    if (format->wFormatTag != WAVE_FORMAT_PCM || format->nChannels == 0 ||
        format->nSamplesPerSec == 0)
        return WAVERR_BADFORMAT;
    switch (format->wBitsPerSample) {
    case 8:
        pcm.sampleFormat = SND_PCM_FORMAT_U8;
        break;
    case 16:
        pcm.sampleFormat = SND_PCM_FORMAT_S16_LE;
        break;
    case 24:
        pcm.sampleFormat = SND_PCM_FORMAT_S24_3LE;
        break;
    case 32:
        pcm.sampleFormat = SND_PCM_FORMAT_S32_LE;
        break;
    default:
        return WAVERR_BADFORMAT;
    }
    pcm.channels = format->nChannels;
    pcm.rate = format->nSamplesPerSec;
    pcm.frameBytes = pcm.channels * (format->wBitsPerSample / 8u);
    if (format->nBlockAlign != pcm.frameBytes)
        return WAVERR_BADFORMAT;
    return MMSYSERR_NOERROR;
}

int OpenPcm(const std::string& name, PcmHandle& pcm) {
    snd_pcm_t* raw = nullptr;
    const int err = snd_pcm_open(&raw, name.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (err < 0)
        return err;
    pcm.reset(raw);
    return 0;
}

// Narrows the configuration space to the format: 0, or WAVERR_BADFORMAT when the device
// cannot take it (ALSA may resample to reach the rate exactly).
int RestrictToFormat(snd_pcm_t* pcm, snd_pcm_hw_params_t* hw, const PcmFormat& format) {
    int err = snd_pcm_hw_params_any(pcm, hw);
    if (err < 0)
        return err;
    if (snd_pcm_hw_params_set_rate_resample(pcm, hw, 1) < 0 ||
        snd_pcm_hw_params_set_access(pcm, hw, SND_PCM_ACCESS_RW_INTERLEAVED) < 0 ||
        snd_pcm_hw_params_set_format(pcm, hw, format.sampleFormat) < 0 ||
        snd_pcm_hw_params_set_channels(pcm, hw, format.channels) < 0 ||
        snd_pcm_hw_params_set_rate(pcm, hw, format.rate, 0) < 0)
        return WAVERR_BADFORMAT;
    return 0;
}

// The period asked for (the device rounds it), and the buffer in periods. Short periods make
// Done and the position precise and pause and reset quick; a buffer of half a second holds
// what the output keeps queued and rides out a thread that wakes late on a busy machine.
constexpr unsigned kPeriodsPerSecond = 100;
constexpr snd_pcm_uframes_t kPeriodsPerBuffer = 50;
// Headers a device can hold queued at once; the ring is sized at open.
constexpr std::size_t kMaxQueuedHeaders = 512;
// How much faster than the system's clock a device's may run (see UpdateHeard): a thousandth,
// ten times what a poor crystal is off by.
constexpr int64_t kClockTolerance = 1000;
// How long the estimate alone must say the device has played everything before it is believed
// without the device reporting that it ran out (see UpdateHeard).
constexpr std::chrono::milliseconds kRunOutWait{100};
// How long a closed device's PCM is kept set up for the next open (see the top of the file).
constexpr std::chrono::milliseconds kWarmStreamMs{30000};

// A PCM set up for a format, with what its setup granted.
struct WarmStream {
    PcmHandle pcm;
    std::string name;
    PcmFormat format;
    bool useDevicePause = false;
    TThreadPriority priority = tpNormal;
    snd_pcm_uframes_t period = 0;
    snd_pcm_uframes_t buffer = 0;
    bool canPause = false;

    bool Fits(const std::string& otherName, const PcmFormat& other) const {
        return name == otherName && format.sampleFormat == other.sampleFormat &&
               format.channels == other.channels && format.rate == other.rate;
    }
};

// Keeps at most one closed device's PCM for kWarmStreamMs; its own thread closes it when the
// time is up. Every member may be called from any thread.
class WarmStandby {
public:
    WarmStandby() = default;
    WarmStandby(const WarmStandby&) = delete;
    WarmStandby& operator=(const WarmStandby&) = delete;
    ~WarmStandby() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        if (closer_.joinable())
            closer_.join();
        Drop();
    }

    // Keeps stream in place of what was kept.
    void Keep(WarmStream stream) {
        std::optional<WarmStream> replaced;
        {
            std::lock_guard lock(mutex_);
            replaced = std::move(kept_);
            kept_ = std::move(stream);
            deadline_ = std::chrono::steady_clock::now() + kWarmStreamMs;
            if (!closer_.joinable() && !stopping_) {
                try {
                    closer_ = std::thread([this] { CloseWhenDue(); });
                } catch (const std::system_error&) {
                    replaced = std::move(kept_); // no thread to let go of it: not kept
                    kept_.reset();
                }
            }
        }
        changed_.notify_all();
    }

    // The kept stream when it fits; otherwise the kept one is closed and nothing comes back.
    std::optional<WarmStream> Take(const std::string& name, const PcmFormat& format,
                                   bool useDevicePause, TThreadPriority priority) {
        std::optional<WarmStream> taken;
        {
            std::lock_guard lock(mutex_);
            taken = std::move(kept_);
            kept_.reset();
        }
        if (taken && taken->Fits(name, format) && taken->useDevicePause == useDevicePause &&
            taken->priority == priority)
            return taken;
        return std::nullopt; // a stream that does not fit is closed here, outside the lock
    }

    // Whether the kept stream plays format on name; a kept stream of the same device in another
    // format is closed, so that the device can be opened for the question.
    bool Holds(const std::string& name, const PcmFormat& format) {
        std::optional<WarmStream> closed;
        std::lock_guard lock(mutex_);
        if (kept_ && kept_->Fits(name, format))
            return true;
        closed = std::move(kept_);
        kept_.reset();
        return false;
    }

    void Drop() {
        std::optional<WarmStream> closed;
        std::lock_guard lock(mutex_);
        closed = std::move(kept_);
        kept_.reset();
    }

private:
    void CloseWhenDue() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (!kept_) {
                changed_.wait(lock);
                continue;
            }
            if (std::chrono::steady_clock::now() < deadline_) {
                changed_.wait_until(lock, deadline_);
                continue;
            }
            std::optional<WarmStream> closed = std::move(kept_);
            kept_.reset();
            lock.unlock();
            closed.reset(); // closed without the lock: closing may wait for a sound server
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<WarmStream> kept_;
    std::chrono::steady_clock::time_point deadline_;
    bool stopping_ = false;
    std::thread closer_;
};

class AlsaOutputDevice final : public IWaveOutDevice {
public:
    AlsaOutputDevice(const PcmFormat& format, TWaveOutCallback callback,
                     std::shared_ptr<WarmStandby> standby)
        : standby_(std::move(standby)), format_(format), callback_(std::move(callback)),
          ring_(kMaxQueuedHeaders) {}

    ~AlsaOutputDevice() override { StopThread(); }

    // Starts the writer thread at `priority`; the thread opens the PCM `name` and sets up the
    // stream, so that the threads ALSA's plug-ins start for it (a sound server client's event
    // loop, which carries the audio to the server) run at that priority too. Returns 0, or an
    // error code once the thread has given up.
    int Start(const std::string& name, bool useDevicePause, TThreadPriority priority) {
        wake_.fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wake_.fd < 0)
            return -errno;
        try {
            thread_ = std::thread(
                [this, name, useDevicePause, priority] { Run(name, useDevicePause, priority); });
        } catch (const std::system_error&) {
            return MMSYSERR_NOMEM;
        }
        std::unique_lock lock(mutex_);
        doneChanged_.wait(lock, [&] { return streamSetUp_; });
        return openResult_;
    }

    void NotifyOpened() {
        if (callback_)
            callback_(TWaveOutNotification::Opened, nullptr);
    }

    int Prepare(WAVEHDR* hdr) override {
        if (hdr == nullptr)
            return MMSYSERR_INVALPARAM;
        std::lock_guard lock(mutex_);
        if (closed_)
            return MMSYSERR_INVALHANDLE;
        hdr->dwFlags |= WHDR_PREPARED;
        return MMSYSERR_NOERROR;
    }

    int Unprepare(WAVEHDR* hdr) override {
        if (hdr == nullptr)
            return MMSYSERR_INVALPARAM;
        std::lock_guard lock(mutex_);
        if (closed_)
            return MMSYSERR_INVALHANDLE;
        if ((hdr->dwFlags & WHDR_INQUEUE) != 0)
            return WAVERR_STILLPLAYING;
        hdr->dwFlags &= ~WHDR_PREPARED;
        return MMSYSERR_NOERROR;
    }

    int Write(WAVEHDR* hdr) override {
        if (hdr == nullptr || (hdr->lpData == nullptr && hdr->dwBufferLength != 0))
            return MMSYSERR_INVALPARAM;
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return MMSYSERR_INVALHANDLE;
            if ((hdr->dwFlags & WHDR_PREPARED) == 0)
                return WAVERR_UNPREPARED;
            if ((hdr->dwFlags & WHDR_INQUEUE) != 0)
                return WAVERR_STILLPLAYING;
            if (failure_ != 0)
                return failure_;
            if (count_ == ring_.size())
                return MMSYSERR_NOMEM;
            // A trailing piece of a frame cannot be played and is left out.
            const int64_t frames = hdr->dwBufferLength / format_.frameBytes;
            Entry& entry = ring_[(head_ + count_) % ring_.size()];
            entry = {hdr, queuedEnd_, queuedEnd_ + frames};
            queuedEnd_ = entry.endFrame;
            ++count_;
            hdr->dwFlags = (hdr->dwFlags & ~WHDR_DONE) | WHDR_INQUEUE;
        }
        Wake();
        return MMSYSERR_NOERROR;
    }

    int Pause() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return MMSYSERR_INVALHANDLE;
            if (failure_ != 0)
                return failure_;
            if (paused_)
                return MMSYSERR_NOERROR;
            UpdateHeard();
            paused_ = true;
            if (failure_ == 0 && snd_pcm_state(pcm_.get()) == SND_PCM_STATE_RUNNING) {
                if (canPause_ && snd_pcm_pause(pcm_.get(), 1) == 0)
                    running_ = false;
                else
                    DropAndRewind();
            }
        }
        Wake();
        return MMSYSERR_NOERROR;
    }

    int Restart() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return MMSYSERR_INVALHANDLE;
            if (failure_ != 0)
                return failure_;
            if (!paused_)
                return MMSYSERR_NOERROR;
            paused_ = false;
            if (snd_pcm_state(pcm_.get()) == SND_PCM_STATE_PAUSED) {
                if (snd_pcm_pause(pcm_.get(), 0) == 0)
                    MarkRunning();
                else
                    DropAndRewind();
            }
        }
        Wake();
        return MMSYSERR_NOERROR;
    }

    int Reset() override {
        std::unique_lock lock(mutex_);
        if (closed_)
            return MMSYSERR_INVALHANDLE;
        if (failure_ == 0) {
            snd_pcm_drop(pcm_.get());
            running_ = false;
            ranDry_ = false;
            endEstimated_ = false;
            const int err = snd_pcm_prepare(pcm_.get());
            if (err < 0)
                Fail(err);
        }
        readyCount_ = count_;
        feedIndex_ = count_;
        written_ = heard_ = queuedEnd_ = 0;
        // Every header taken off the ring so far, and those still on it, must have been
        // notified; a Done already running for a taken header counts too.
        const uint64_t returned = takenCount_ + count_;
        if (std::this_thread::get_id() == thread_.get_id()) {
            // Called from the Done callback: the thread cannot also be waited for.
            NotifyReady(lock);
        } else {
            Wake();
            doneChanged_.wait(lock, [&] { return doneCount_ >= returned; });
        }
        return MMSYSERR_NOERROR;
    }

    int SetPriority(TThreadPriority priority) override {
        std::lock_guard lock(mutex_);
        if (closed_)
            return MMSYSERR_INVALHANDLE;
        ApplyThreadPriority(thread_.native_handle(), writerThreadId_,
                            PlatformThreadPriority(priority));
        return MMSYSERR_NOERROR;
    }

    int GetPosition(int64_t& frames) override {
        std::lock_guard lock(mutex_);
        if (closed_)
            return MMSYSERR_INVALHANDLE;
        if (!paused_)
            UpdateHeard();
        frames = heard_;
        return MMSYSERR_NOERROR;
    }

    int Close() override {
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return MMSYSERR_INVALHANDLE;
            if (count_ != 0)
                return WAVERR_STILLPLAYING;
            if (std::this_thread::get_id() == thread_.get_id())
                return MMSYSERR_ERROR; // the writer thread cannot wait for itself
            closed_ = true;
        }
        StopThread();
        {
            std::lock_guard lock(mutex_);
            // A stream that never failed is kept set up for the next open; StopThread dropped
            // what it held.
            if (pcm_ && failure_ == 0 && openResult_ == MMSYSERR_NOERROR && standby_)
                standby_->Keep(WarmStream{std::move(pcm_), name_, format_, useDevicePause_,
                                          priority_, period_, buffer_, canPause_});
            pcm_.reset();
        }
        if (callback_)
            callback_(TWaveOutNotification::Closed, nullptr);
        return MMSYSERR_NOERROR;
    }

private:
    struct Entry {
        WAVEHDR* hdr = nullptr;
        int64_t startFrame = 0;
        int64_t endFrame = 0;
    };

    Entry& At(std::size_t index) { return ring_[(head_ + index) % ring_.size()]; }

    void Wake() {
        const uint64_t one = 1;
        // A full counter already means "wake up", so a failed write loses nothing.
        [[maybe_unused]] const ssize_t ignored = write(wake_.fd, &one, sizeof one);
    }

    void StopThread() {
        if (!thread_.joinable())
            return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        Wake();
        thread_.join();
        std::lock_guard lock(mutex_);
        if (pcm_ && failure_ == 0)
            snd_pcm_drop(pcm_.get());
    }

    // Under the mutex from here on.

    // The device is lost: every queued header goes back as done, and later calls get err.
    void Fail(int err) {
        failure_ = err;
        readyCount_ = count_;
        feedIndex_ = count_;
    }

    // After an underrun or a suspend what was written has been played or is gone (recovering
    // starts a new stream).
    bool Recover(int err) {
        if (err == -EPIPE || err == -ESTRPIPE)
            heard_ = written_;
        running_ = false;
        ranDry_ = false;
        endEstimated_ = false;
        const int result = snd_pcm_recover(pcm_.get(), err, 1);
        if (result < 0) {
            Fail(result);
            return false;
        }
        return true;
    }

    void UpdateHeard() {
        if (failure_ != 0 || written_ == heard_)
            return;
        snd_pcm_t* pcm = pcm_.get();
        switch (snd_pcm_state(pcm)) {
        case SND_PCM_STATE_XRUN:
            PlayOut();
            return;
        case SND_PCM_STATE_SUSPENDED:
            Recover(-ESTRPIPE);
            return;
        case SND_PCM_STATE_RUNNING:
        case SND_PCM_STATE_DRAINING:
            break;
        default:
            return; // not started or paused: nothing has moved
        }
        snd_pcm_sframes_t avail = 0;
        snd_pcm_sframes_t delay = 0;
        const int err = snd_pcm_avail_delay(pcm, &avail, &delay);
        if (err == -EAGAIN)
            return;
        if (err == -EPIPE) {
            PlayOut();
            return;
        }
        if (err < 0) {
            Recover(err);
            return;
        }
        int64_t audible = written_ - std::max<snd_pcm_sframes_t>(delay, 0);
        // Nothing can have been heard faster than real time since the stream started, give or
        // take the device's clock. A sound server's estimate runs ahead of that: right after a
        // start (it counts from when it was asked to start), and by up to tens of milliseconds
        // when its timing reports come late on a busy machine; a Done that early lets a stop
        // after the last one cut the end of the sound.
        const auto running = std::chrono::steady_clock::now() - runningSince_;
        const int64_t frames =
            std::chrono::duration_cast<std::chrono::microseconds>(running).count() * format_.rate /
            1000000;
        audible = std::min(audible, heardWhenStarted_ + frames + frames / kClockTolerance);
        // The last frame written is heard once the device reports that it has run out (an
        // underrun, PlayOut): the estimate says so some milliseconds early when it runs ahead,
        // and a stop right after that Done would cut them. A device that never reports it is
        // believed after kRunOutWait.
        if (audible < written_) {
            endEstimated_ = false;
        } else {
            const auto now = std::chrono::steady_clock::now();
            if (!endEstimated_) {
                endEstimated_ = true;
                endEstimatedSince_ = now;
            }
            if (now - endEstimatedSince_ < kRunOutWait)
                audible = written_ - 1;
        }
        heard_ = std::clamp(audible, heard_, written_);
    }

    // The device has run out of frames. A sound server still plays the last milliseconds it
    // holds, which recovering now would cut (it starts a new stream): they count as heard as
    // real time passes, from the last position the device gave, and the device recovers only
    // when there is more to write (Feed). So the last frames of a sound are heard, not dropped
    // by a stop that follows their Done.
    void PlayOut() {
        const auto now = std::chrono::steady_clock::now();
        if (!ranDry_) {
            ranDry_ = true;
            ranDrySince_ = now;
            heardWhenDry_ = heard_;
        }
        const auto us =
            std::chrono::duration_cast<std::chrono::microseconds>(now - ranDrySince_).count();
        heard_ = std::clamp(heardWhenDry_ + us * format_.rate / 1000000, heard_, written_);
    }

    // The stream has just started or resumed.
    void MarkRunning() {
        running_ = true;
        runningSince_ = std::chrono::steady_clock::now();
        heardWhenStarted_ = heard_;
    }

    // Stops the stream where the device cannot pause, and feeds again from the first frame
    // not yet heard: those frames are still in their headers.
    void DropAndRewind() {
        UpdateHeard();
        if (failure_ != 0)
            return;
        snd_pcm_drop(pcm_.get());
        running_ = false;
        ranDry_ = false;
        endEstimated_ = false;
        const int err = snd_pcm_prepare(pcm_.get());
        if (err < 0) {
            Fail(err);
            return;
        }
        written_ = heard_;
        feedIndex_ = readyCount_;
    }

    // Hands queued frames to ALSA while it has room. They go in with one write, gathered from
    // the headers, so that a stream that starts on that write starts with all of them in.
    void Feed() {
        snd_pcm_t* pcm = pcm_.get();
        for (;;) {
            while (feedIndex_ < count_ && At(feedIndex_).endFrame <= written_)
                ++feedIndex_;
            if (failure_ != 0 || feedIndex_ == count_)
                break;
            const snd_pcm_sframes_t avail = snd_pcm_avail_update(pcm);
            if (avail < 0) {
                if (avail == -EAGAIN || !Recover(static_cast<int>(avail)))
                    break;
                continue;
            }
            if (avail == 0)
                break;
            const int64_t frames = Gather(avail);
            const snd_pcm_sframes_t done =
                snd_pcm_writei(pcm, staging_.data(), static_cast<snd_pcm_uframes_t>(frames));
            if (done == -EAGAIN)
                break;
            if (done < 0) {
                if (!Recover(static_cast<int>(done)))
                    break;
                continue;
            }
            written_ += done;
        }
        // Everything there is, or a full buffer, is in: play.
        if (failure_ == 0 && written_ > heard_ && snd_pcm_state(pcm) == SND_PCM_STATE_PREPARED) {
            const int err = snd_pcm_start(pcm);
            if (err < 0)
                Recover(err);
        }
        if (!running_ && failure_ == 0 && snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING)
            MarkRunning();
    }

    // Copies the queued frames from written_ on, up to `limit` of them, into the staging
    // buffer; returns how many it copied.
    int64_t Gather(int64_t limit) {
        const int64_t frameBytes = format_.frameBytes;
        limit = std::min<int64_t>(limit, static_cast<int64_t>(staging_.size()) / frameBytes);
        int64_t frames = 0;
        for (std::size_t index = feedIndex_; index < count_ && frames < limit; ++index) {
            const Entry& entry = At(index);
            const int64_t from = std::max(entry.startFrame, written_ + frames);
            const int64_t count = std::min(entry.endFrame - from, limit - frames);
            if (count <= 0)
                continue;
            std::memcpy(staging_.data() + frames * frameBytes,
                        entry.hdr->lpData + (from - entry.startFrame) * frameBytes,
                        static_cast<std::size_t>(count * frameBytes));
            frames += count;
        }
        return frames;
    }

    void Service() {
        UpdateHeard();
        if (!paused_)
            Feed();
        // Only fed headers can have been heard; Feed steps over empty ones.
        while (readyCount_ < feedIndex_ && At(readyCount_).endFrame <= heard_)
            ++readyCount_;
    }

    // Notifies Done for the headers that are ready, in order, without holding the mutex.
    void NotifyReady(std::unique_lock<std::mutex>& lock) {
        while (readyCount_ > 0) {
            WAVEHDR* hdr = ring_[head_].hdr;
            head_ = (head_ + 1) % ring_.size();
            ++takenCount_;
            --count_;
            --readyCount_;
            --feedIndex_;
            hdr->dwFlags = (hdr->dwFlags & ~WHDR_INQUEUE) | WHDR_DONE;
            lock.unlock();
            if (callback_)
                callback_(TWaveOutNotification::Done, hdr);
            lock.lock();
            ++doneCount_;
            doneChanged_.notify_all();
        }
    }

    // Takes the kept stream of the same device and format, prepared again: false when there is
    // none or it cannot be prepared (its sound server may have gone).
    bool TakeWarmStream() {
        if (!standby_)
            return false;
        std::optional<WarmStream> warm = standby_->Take(name_, format_, useDevicePause_, priority_);
        if (!warm || snd_pcm_prepare(warm->pcm.get()) < 0)
            return false;
        const int descriptors = snd_pcm_poll_descriptors_count(warm->pcm.get());
        if (descriptors < 0)
            return false;
        pcm_ = std::move(warm->pcm);
        period_ = warm->period;
        buffer_ = warm->buffer;
        canPause_ = warm->canPause;
        periodMs_ = std::max(1, static_cast<int>(period_ * 1000 / format_.rate));
        staging_.resize(buffer_ * format_.frameBytes);
        pollFds_.resize(static_cast<std::size_t>(descriptors) + 1);
        return true;
    }

    // Opens the PCM and sets up the stream: 0 or an error code.
    int OpenStream(const std::string& name, bool useDevicePause) {
        if (TakeWarmStream())
            return MMSYSERR_NOERROR;
        int err = OpenPcm(name, pcm_);
        if (err < 0)
            return err;
        std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw;
        std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree> sw;
        {
            snd_pcm_hw_params_t* rawHw = nullptr;
            snd_pcm_sw_params_t* rawSw = nullptr;
            if (snd_pcm_hw_params_malloc(&rawHw) < 0 || snd_pcm_sw_params_malloc(&rawSw) < 0) {
                snd_pcm_hw_params_free(rawHw);
                return MMSYSERR_NOMEM;
            }
            hw.reset(rawHw);
            sw.reset(rawSw);
        }
        snd_pcm_t* pcm = pcm_.get();
        if ((err = RestrictToFormat(pcm, hw.get(), format_)) != 0)
            return err;
        snd_pcm_uframes_t period = std::max(1u, format_.rate / kPeriodsPerSecond);
        int direction = 0;
        // Rounded by the device; what it grants is read back below.
        snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &period, &direction);
        snd_pcm_uframes_t buffer = period * kPeriodsPerBuffer;
        snd_pcm_hw_params_set_buffer_size_near(pcm, hw.get(), &buffer);
        if ((err = snd_pcm_hw_params(pcm, hw.get())) < 0)
            return err;
        snd_pcm_hw_params_get_period_size(hw.get(), &period, &direction);
        snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer);
        canPause_ = useDevicePause && snd_pcm_hw_params_can_pause(hw.get()) != 0;
        period_ = period;
        buffer_ = buffer;
        periodMs_ = std::max(1, static_cast<int>(period * 1000 / format_.rate));
        staging_.resize(buffer * format_.frameBytes);

        // A stream starts once a period is in, and Feed puts in everything there is with one
        // write, so it starts with all of it. The threshold is also what a sound server waits
        // for before it plays again after running dry: it must never exceed what the caller
        // keeps queued, or the stream would wait for ever.
        if ((err = snd_pcm_sw_params_current(pcm, sw.get())) < 0 ||
            (err = snd_pcm_sw_params_set_start_threshold(pcm, sw.get(), period)) < 0 ||
            (err = snd_pcm_sw_params_set_avail_min(pcm, sw.get(), period)) < 0 ||
            (err = snd_pcm_sw_params(pcm, sw.get())) < 0)
            return err;
        if ((err = snd_pcm_prepare(pcm)) < 0)
            return err;
        const int descriptors = snd_pcm_poll_descriptors_count(pcm);
        if (descriptors < 0)
            return descriptors;
        pollFds_.resize(static_cast<std::size_t>(descriptors) + 1);
        return MMSYSERR_NOERROR;
    }

    void Run(const std::string& name, bool useDevicePause, TThreadPriority priority) {
        std::unique_lock lock(mutex_);
        name_ = name;
        useDevicePause_ = useDevicePause;
        priority_ = priority;
        writerThreadId_ = static_cast<int>(gettid());
        ApplyThreadPriority(pthread_self(), writerThreadId_, PlatformThreadPriority(priority));
        openResult_ = OpenStream(name, useDevicePause);
        streamSetUp_ = true;
        doneChanged_.notify_all();
        if (openResult_ != MMSYSERR_NOERROR)
            return;
        while (!stopping_) {
            Service();
            if (readyCount_ > 0) {
                NotifyReady(lock);
                continue; // the callback may have written more
            }
            // Wait for room in the device while there is more to feed, and look at the delay
            // again after a period while frames are on their way.
            const bool running = failure_ == 0 && !paused_;
            const bool waitForRoom = running && feedIndex_ < count_;
            const int timeoutMs = running && written_ > heard_ ? periodMs_ : -1;
            pollFds_[0] = {wake_.fd, POLLIN, 0};
            int descriptors = 0;
            if (waitForRoom) {
                descriptors = snd_pcm_poll_descriptors(pcm_.get(), &pollFds_[1],
                                                       static_cast<unsigned>(pollFds_.size() - 1));
                descriptors = std::max(descriptors, 0);
            }
            lock.unlock();
            poll(pollFds_.data(), static_cast<nfds_t>(descriptors + 1), timeoutMs);
            uint64_t wakes = 0;
            [[maybe_unused]] const ssize_t ignored = read(wake_.fd, &wakes, sizeof wakes);
            lock.lock();
            if (descriptors > 0) {
                // Lets plug-ins that signal through their own descriptors reset them; what
                // the device is ready for is read from its state when serviced.
                unsigned short events = 0;
                snd_pcm_poll_descriptors_revents(pcm_.get(), &pollFds_[1],
                                                 static_cast<unsigned>(descriptors), &events);
            }
        }
    }

    // The stream: set by the writer thread under the mutex while Start waits for it, and
    // fixed from then on.
    PcmHandle pcm_;
    int periodMs_ = 1;
    bool canPause_ = false;
    // What the stream was opened as, and what its setup granted: the key and the settings of
    // a kept stream. Set by the writer thread before it signals the open.
    std::string name_;
    bool useDevicePause_ = false;
    TThreadPriority priority_ = tpNormal;
    snd_pcm_uframes_t period_ = 0;
    snd_pcm_uframes_t buffer_ = 0;
    const std::shared_ptr<WarmStandby> standby_;
    std::vector<pollfd> pollFds_; // the wake descriptor, then the PCM's; writer thread only
    std::vector<char> staging_;   // one device buffer, for gathered frames; writer thread only

    const PcmFormat format_;
    const TWaveOutCallback callback_;
    FileDescriptor wake_{-1}; // eventfd: a caller wakes the writer thread
    std::thread thread_;

    std::mutex mutex_;                    // guards everything below and every call on the PCM
    std::condition_variable doneChanged_; // also: the stream was set up, or could not be
    bool streamSetUp_ = false;            // the writer thread has opened the stream, or failed to
    int openResult_ = 0;                  // how that went
    int writerThreadId_ = 0;              // its kernel thread id
    std::vector<Entry> ring_;             // queued headers in write order, oldest at head_
    std::size_t head_ = 0;
    std::size_t count_ = 0;
    std::size_t readyCount_ = 0; // leading headers heard (or returned), waiting for Done
    std::size_t feedIndex_ = 0;  // the header being fed; count_ when everything is fed
    int64_t queuedEnd_ = 0;      // end frame of the last queued header
    int64_t written_ = 0;
    int64_t heard_ = 0;
    bool running_ = false;      // the stream plays (started or resumed, and not stopped since)
    bool ranDry_ = false;       // it ran out of frames and has not been recovered yet
    bool endEstimated_ = false; // the estimate says everything written has been played
    std::chrono::steady_clock::time_point endEstimatedSince_;
    std::chrono::steady_clock::time_point ranDrySince_;
    int64_t heardWhenDry_ = 0;
    std::chrono::steady_clock::time_point runningSince_;
    int64_t heardWhenStarted_ = 0;
    uint64_t takenCount_ = 0; // headers taken off the ring for Done since open
    uint64_t doneCount_ = 0;  // headers whose Done has returned since open
    bool paused_ = false;
    bool stopping_ = false;
    bool closed_ = false;
    int failure_ = 0; // the ALSA error that ended the device, 0 while it works
};

struct DeviceEntry {
    std::string pcmName;
    std::string productName;
};

class AlsaOutputService final : public IWaveOutService {
public:
    explicit AlsaOutputService(bool useDevicePause) : useDevicePause_(useDevicePause) {}

    int NumDevs() override {
        std::lock_guard lock(mutex_);
        Enumerate();
        return static_cast<int>(devices_.size());
    }

    int GetDevCaps(int id, TWaveOutCaps& caps) override {
        std::lock_guard lock(mutex_);
        Enumerate();
        if (id == WAVE_MAPPER) {
            caps.productName = mapperName_;
        } else if (id >= 0 && static_cast<std::size_t>(id) < devices_.size()) {
            caps.productName = devices_[static_cast<std::size_t>(id)].productName;
        } else {
            return MMSYSERR_BADDEVICEID;
        }
        caps.driverVersion = SND_LIB_VERSION;
        return MMSYSERR_NOERROR;
    }

    int QueryFormat(int id, const WAVEFORMATEX* format) override {
        PcmFormat pcmFormat;
        int err = DescribeFormat(format, pcmFormat);
        if (err != MMSYSERR_NOERROR)
            return err;
        std::string name;
        if ((err = PcmName(id, name)) != MMSYSERR_NOERROR)
            return err;
        if (standby_->Holds(name, pcmFormat))
            return MMSYSERR_NOERROR; // a stream set up for it is at hand
        PcmHandle pcm;
        if ((err = OpenPcm(name, pcm)) < 0)
            return err;
        snd_pcm_hw_params_t* raw = nullptr;
        if (snd_pcm_hw_params_malloc(&raw) < 0)
            return MMSYSERR_NOMEM;
        std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree> hw(raw);
        return RestrictToFormat(pcm.get(), hw.get(), pcmFormat);
    }

    int Open(int id, const WAVEFORMATEX* format, TWaveOutCallback callback,
             std::unique_ptr<IWaveOutDevice>& device) override {
        return OpenWithPriority(id, format, tpNormal, std::move(callback), device);
    }

    int OpenWithPriority(int id, const WAVEFORMATEX* format, TThreadPriority priority,
                         TWaveOutCallback callback,
                         std::unique_ptr<IWaveOutDevice>& device) override {
        PcmFormat pcmFormat;
        int err = DescribeFormat(format, pcmFormat);
        if (err != MMSYSERR_NOERROR)
            return err;
        std::string name;
        if ((err = PcmName(id, name)) != MMSYSERR_NOERROR)
            return err;
        auto opened = std::make_unique<AlsaOutputDevice>(pcmFormat, std::move(callback), standby_);
        if ((err = opened->Start(name, useDevicePause_, priority)) != MMSYSERR_NOERROR)
            return err;
        opened->NotifyOpened();
        device = std::move(opened);
        return MMSYSERR_NOERROR;
    }

    std::string ErrorText(int code) override {
        if (code < 0)
            return snd_strerror(code);
        switch (code) {
        case MMSYSERR_NOERROR:
            return "No error";
        case MMSYSERR_ERROR:
            return "Unspecified error";
        case MMSYSERR_BADDEVICEID:
            return "The device identifier is out of range";
        case MMSYSERR_NOTENABLED:
            return "The driver failed to enable";
        case MMSYSERR_ALLOCATED:
            return "The device is already in use";
        case MMSYSERR_INVALHANDLE:
            return "The device is not open";
        case MMSYSERR_NODRIVER:
            return "No device driver is present";
        case MMSYSERR_NOMEM:
            return "Out of memory";
        case MMSYSERR_INVALPARAM:
            return "An invalid parameter was passed";
        case WAVERR_BADFORMAT:
            return "The device cannot play this wave format";
        case WAVERR_STILLPLAYING:
            return "Buffers are still queued on the device";
        case WAVERR_UNPREPARED:
            return "The buffer header is not prepared";
        default:
            return {};
        }
    }

    int KindOfError(int code) override {
        switch (-code) {
        case EBUSY:  // a hw device another program (or the sound server) holds
        case EAGAIN: // the same, answered to a non-blocking open
            return MMSYSERR_ALLOCATED;
        case ENOENT:       // no such PCM, or no card behind "default"
        case ENODEV:       // the card went away
        case ENXIO:        // the card is there but without this device
        case ECONNREFUSED: // the sound server a plug-in routes to is not running
            return MMSYSERR_NODRIVER;
        default:
            return IWaveOutService::KindOfError(code);
        }
    }

private:
    int PcmName(int id, std::string& name) {
        if (id == WAVE_MAPPER) {
            name = "default";
            return MMSYSERR_NOERROR;
        }
        std::lock_guard lock(mutex_);
        Enumerate();
        if (id < 0 || static_cast<std::size_t>(id) >= devices_.size())
            return MMSYSERR_BADDEVICEID;
        name = devices_[static_cast<std::size_t>(id)].pcmName;
        return MMSYSERR_NOERROR;
    }

    // Under mutex_.
    void Enumerate() {
        if (enumerated_)
            return;
        enumerated_ = true;
        mapperName_ = "Default output device";
        void** rawHints = nullptr;
        if (snd_device_name_hint(-1, "pcm", &rawHints) < 0)
            return;
        std::unique_ptr<void*, HintsFree> hints(rawHints);
        std::vector<std::string> descriptions;
        for (void** hint = hints.get(); *hint != nullptr; ++hint) {
            HintText name(snd_device_name_get_hint(*hint, "NAME"));
            HintText description(snd_device_name_get_hint(*hint, "DESC"));
            HintText direction(snd_device_name_get_hint(*hint, "IOID"));
            if (name == nullptr ||
                (direction != nullptr && std::string(direction.get()) != "Output"))
                continue;
            const std::string pcmName = name.get();
            const std::string text = description ? description.get() : pcmName;
            if (pcmName == "default")
                mapperName_ = FirstLine(text);
            if (pcmName == "null")
                continue;
            devices_.push_back({pcmName, FirstLine(text)});
            descriptions.push_back(text);
        }
        // Cards list several outputs under one first line ("HDA Intel PCH, ALC892 Analog"); the
        // second line ("Front output / input") tells them apart.
        std::vector<std::string> firstLines;
        for (const DeviceEntry& device : devices_)
            firstLines.push_back(device.productName);
        for (std::size_t i = 0; i < devices_.size(); ++i) {
            const auto same = std::count(firstLines.begin(), firstLines.end(), firstLines[i]);
            const std::size_t lineEnd = descriptions[i].find('\n');
            if (same > 1 && lineEnd != std::string::npos)
                devices_[i].productName += ", " + FirstLine(descriptions[i].substr(lineEnd + 1));
        }
    }

    static std::string FirstLine(const std::string& text) {
        return text.substr(0, text.find('\n'));
    }

    const bool useDevicePause_;
    // Shared with the devices, which hand their stream to it when they close.
    const std::shared_ptr<WarmStandby> standby_ = std::make_shared<WarmStandby>();
    std::mutex mutex_; // guards the device list
    bool enumerated_ = false;
    std::vector<DeviceEntry> devices_;
    std::string mapperName_;
};

} // namespace

std::shared_ptr<IWaveOutService> MakeAlsaWaveOutService() {
    return std::make_shared<AlsaOutputService>(true);
}

// The same back end pausing by dropping the stream and feeding again, as it does on devices
// that cannot pause; tests reach that path through it on devices that can.
std::shared_ptr<IWaveOutService> MakeAlsaWaveOutServiceWithoutDevicePause() {
    return std::make_shared<AlsaOutputService>(false);
}
