// An open ALSA output device: the calls of its user (WaveOutAlsa.cpp) and its service thread,
// which opens the PCM, feeds it and notifies Done (WaveOutAlsaThread.cpp). How positions,
// pause and the kept stream work is told at the top of WaveOutAlsa.cpp.
//
// Threading: any thread may call the device; its one mutex guards the shared state and every
// ALSA call on the PCM, and is never held while the callback runs.
#pragma once

#include "platform/Threads.h"
#include "platform/WaveOut.h"
#include "platform/WaveOutAlsaInternal.h"
#include "platform/WaveOutAlsaStandby.h"

#include <poll.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace alsa_detail {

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
    int Start(const std::string& name, bool useDevicePause, TThreadPriority priority);

    void NotifyOpened();

    int Prepare(WAVEHDR* hdr) override;
    int Unprepare(WAVEHDR* hdr) override;
    int Write(WAVEHDR* hdr) override;
    int Pause() override;
    int Restart() override;
    int Reset() override;
    int SetPriority(TThreadPriority priority) override;
    int GetPosition(int64_t& frames) override;
    int Close() override;

private:
    struct Entry {
        WAVEHDR* hdr = nullptr;
        int64_t startFrame = 0;
        int64_t endFrame = 0;
    };

    Entry& At(std::size_t index) { return ring_[(head_ + index) % ring_.size()]; }

    void Wake();
    void StopThread();

    // Under the mutex from here on.

    // The device is lost: every queued header goes back as done, and later calls get err.
    void Fail(int err);

    // After an underrun or a suspend what was written has been played or is gone (recovering
    // starts a new stream).
    bool Recover(int err);

    void UpdateHeard();

    // The device has run out of frames. A sound server still plays the last milliseconds it
    // holds, which recovering now would cut (it starts a new stream): they count as heard as
    // real time passes, from the last position the device gave, and the device recovers only
    // when there is more to write (Feed). So the last frames of a sound are heard, not dropped
    // by a stop that follows their Done.
    void PlayOut();

    // The stream has just started or resumed.
    void MarkRunning();

    // Stops the stream where the device cannot pause, and feeds again from the first frame
    // not yet heard: those frames are still in their headers.
    void DropAndRewind();

    // Hands queued frames to ALSA while it has room. They go in with one write, gathered from
    // the headers, so that a stream that starts on that write starts with all of them in.
    void Feed();

    // Copies the queued frames from written_ on, up to `limit` of them, into the staging
    // buffer; returns how many it copied.
    int64_t Gather(int64_t limit);

    void Service();

    // Notifies Done for the headers that are ready, in order, without holding the mutex.
    void NotifyReady(std::unique_lock<std::mutex>& lock);

    // Takes the kept stream of the same device and format, prepared again: false when there is
    // none or it cannot be prepared (its sound server may have gone).
    bool TakeWarmStream();

    // Opens the PCM and sets up the stream: 0 or an error code.
    int OpenStream(const std::string& name, bool useDevicePause);

    void Run(const std::string& name, bool useDevicePause, TThreadPriority priority);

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

} // namespace alsa_detail
