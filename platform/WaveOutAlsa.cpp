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
#include "platform/WaveOutAlsaDevice.h"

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

namespace alsa_detail {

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

int AlsaOutputDevice::Start(const std::string& name, bool useDevicePause,
                            TThreadPriority priority) {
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

void AlsaOutputDevice::NotifyOpened() {
    if (callback_)
        callback_(TWaveOutNotification::Opened, nullptr);
}

int AlsaOutputDevice::Prepare(WAVEHDR* hdr) {
    if (hdr == nullptr)
        return MMSYSERR_INVALPARAM;
    std::lock_guard lock(mutex_);
    if (closed_)
        return MMSYSERR_INVALHANDLE;
    hdr->dwFlags |= WHDR_PREPARED;
    return MMSYSERR_NOERROR;
}

int AlsaOutputDevice::Unprepare(WAVEHDR* hdr) {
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

int AlsaOutputDevice::Write(WAVEHDR* hdr) {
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

int AlsaOutputDevice::Pause() {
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

int AlsaOutputDevice::Restart() {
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

int AlsaOutputDevice::Reset() {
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

int AlsaOutputDevice::SetPriority(TThreadPriority priority) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return MMSYSERR_INVALHANDLE;
    ApplyThreadPriority(thread_.native_handle(), writerThreadId_, PlatformThreadPriority(priority));
    return MMSYSERR_NOERROR;
}

int AlsaOutputDevice::GetPosition(int64_t& frames) {
    std::lock_guard lock(mutex_);
    if (closed_)
        return MMSYSERR_INVALHANDLE;
    if (!paused_)
        UpdateHeard();
    frames = heard_;
    return MMSYSERR_NOERROR;
}

int AlsaOutputDevice::Close() {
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
            standby_->Keep(WarmStream{std::move(pcm_), name_, format_, useDevicePause_, priority_,
                                      period_, buffer_, canPause_});
        pcm_.reset();
    }
    if (callback_)
        callback_(TWaveOutNotification::Closed, nullptr);
    return MMSYSERR_NOERROR;
}

void AlsaOutputDevice::Wake() {
    const uint64_t one = 1;
    // A full counter already means "wake up", so a failed write loses nothing.
    [[maybe_unused]] const ssize_t ignored = write(wake_.fd, &one, sizeof one);
}

void AlsaOutputDevice::StopThread() {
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

} // namespace alsa_detail

using namespace alsa_detail;

namespace {

struct HintsFree {
    void operator()(void** hints) const { snd_device_name_free_hint(hints); }
};
struct CharFree {
    void operator()(char* text) const { std::free(text); }
};
using HintText = std::unique_ptr<char, CharFree>;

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
