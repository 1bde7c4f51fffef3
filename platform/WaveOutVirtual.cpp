/*
 * Simulates a wave output service for tests: one shared State serves the service object, the open
 * VirtualDevice and a notification thread started by Open. Write appends headers to a ring; the
 * thread advances one of three clocks (stepped by Advance, instant, or real time), copies played
 * bytes into a capture buffer, and delivers Done callbacks one at a time with the mutex released.
 * Reset, Close and the destructor wait until those deliveries are finished. The service's setters
 * inject one-shot failures, hold writers, drop the device and filter formats, and its getters
 * report counters under the mutex.
 */
#include "platform/WaveOutVirtual.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

namespace {

// Capacity of both rings; a Write when the queue already holds this many headers answers
// MMSYSERR_NOMEM.
constexpr std::size_t MaxQueued = 1024;
using Clock = std::chrono::steady_clock;

// The default format filter: integer PCM with at least one channel, a nonzero block size and rate,
// and 8, 16, 24 or 32 bits.
bool PlainPcm(const WAVEFORMATEX* format) {
    return format != nullptr && format->wFormatTag == WAVE_FORMAT_PCM && format->nChannels > 0 &&
           format->nBlockAlign > 0 && format->nSamplesPerSec > 0 &&
           (format->wBitsPerSample == 8 || format->wBitsPerSample == 16 ||
            format->wBitsPerSample == 24 || format->wBitsPerSample == 32);
}

} // namespace

// Shared through shared_ptr by the service, the device and the notification thread, so it outlives
// whichever of them goes first; every field is read and written under mutex.
struct TVirtualWaveOutService::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    const TVirtualClock clock;
    int numDevs;
    std::function<bool(const WAVEFORMATEX*)> accepts = PlainPcm;
    // One-shot injected error codes: zero means no failure, and the call that returns one resets
    // it to zero.
    int failOpen = 0, failWrite = 0, failReset = 0;
    int openCount = 0;

    // The open device.
    bool open = false;
    int dropped = 0; // the error every call answers once the device has gone
    WAVEFORMATEX format{};
    TWaveOutCallback callback;
    std::array<WAVEHDR*, MaxQueued> queue{}; // written, not yet completely played
    std::size_t head = 0, queued = 0;
    uint32_t playedOfHead = 0;              // bytes of the oldest buffer already played
    std::array<WAVEHDR*, MaxQueued> done{}; // played, done not yet notified
    std::size_t doneHead = 0, doneCount = 0;
    // Lets waiters tell an empty done ring from a delivery still running in the callback.
    bool notifying = false; // the notification thread is inside the callback
    int64_t playedFrames = 0;
    // Zero or less reports playedFrames unchanged; otherwise GetPosition wraps it at this many
    // frames.
    int64_t positionModulo = 0;
    bool writeWaitsForDone = false;
    bool holdWrites = false;
    int heldWrites = 0;
    bool keepCapture = true;
    bool paused = false;
    int64_t framesToPlay = 0; // stepped clock: what Advance allows
    Clock::time_point lastTick = Clock::now();
    std::vector<uint8_t> capture;
    bool stopThread = false;
    std::thread notifier;

    explicit State(TVirtualClock c, int devices) : clock(c), numDevs(devices) {}

    // Appends at the tail of the done ring, which is indexed as doneHead plus doneCount modulo
    // MaxQueued.
    void PushDone(WAVEHDR* hdr) {
        hdr->dwFlags = (hdr->dwFlags | WHDR_DONE) & ~WHDR_INQUEUE;
        done[(doneHead + doneCount) % MaxQueued] = hdr;
        ++doneCount;
    }

    // Moves every queued buffer to the done list (a reset or a lost device).
    void ReturnQueued() {
        while (queued > 0) {
            PushDone(queue[head]);
            head = (head + 1) % MaxQueued;
            --queued;
        }
        playedOfHead = 0;
    }

    // Plays up to `frames` frames of the queue; returns what was played.
    int64_t Play(int64_t frames) {
        const uint32_t align = format.nBlockAlign;
        int64_t played = 0;
        while (frames > played && queued > 0) {
            WAVEHDR* hdr = queue[head];
            const uint32_t length = hdr->dwBufferLength / align * align;
            const uint32_t left = length - playedOfHead;
            const int64_t framesLeft = frames - played;
            const uint32_t take = framesLeft >= static_cast<int64_t>(left / align)
                                      ? left
                                      : static_cast<uint32_t>(framesLeft) * align;
            // The captured bytes are the played bytes in play order, across header boundaries.
            if (keepCapture)
                capture.insert(capture.end(), hdr->lpData + playedOfHead,
                               hdr->lpData + playedOfHead + take);
            playedOfHead += take;
            played += take / align;
            // A header is done only once all its whole blocks are played, so a partly played head
            // stays queued.
            if (playedOfHead >= length) {
                PushDone(hdr);
                head = (head + 1) % MaxQueued;
                --queued;
                playedOfHead = 0;
            }
        }
        playedFrames += played;
        return played;
    }

    void AdvanceClock() {
        const auto now = Clock::now();
        // Paused or dropped time is discarded by moving lastTick, so the real-time clock does not
        // catch up on resuming.
        if (paused || dropped != 0) {
            lastTick = now;
            return;
        }
        switch (clock) {
        case TVirtualClock::Stepped:
            framesToPlay -= Play(framesToPlay);
            if (queued == 0)
                framesToPlay = 0; // frames with nothing queued are lost, as on a real device
            break;
        case TVirtualClock::Instant:
            // Asks for more frames than the queue holds, so everything queued is played at once.
            Play(INT64_MAX / 2);
            break;
        case TVirtualClock::RealTime: {
            // Only whole frames are played and lastTick moves by just their duration, so
            // remainders carry over: at 44100 Hz, 1000 us gives 44 frames and lastTick moves 997
            // us, leaving 3 us for the next tick.
            const auto elapsed =
                std::chrono::duration_cast<std::chrono::microseconds>(now - lastTick).count();
            const int64_t frames = elapsed * format.nSamplesPerSec / 1000000;
            if (frames > 0) {
                Play(frames);
                lastTick += std::chrono::microseconds(frames * 1000000 / format.nSamplesPerSec);
            }
            break;
        }
        }
    }

    // Each pass advances the clock, then delivers the done ring oldest first, dropping the lock
    // around every callback so that the callback may call back into the device.
    void Run() {
        std::unique_lock lock(mutex);
        while (!stopThread) {
            AdvanceClock();
            while (doneCount > 0) {
                WAVEHDR* hdr = done[doneHead];
                doneHead = (doneHead + 1) % MaxQueued;
                --doneCount;
                notifying = true;
                // A copy taken under the lock, because the call below is made without it.
                TWaveOutCallback notify = callback;
                lock.unlock();
                notify(TWaveOutNotification::Done, hdr);
                lock.lock();
                notifying = false;
            }
            // Wakes Advance, WaitUntilDrained, WaitDelivered and a waiting Write so they can check
            // their conditions again.
            changed.notify_all();
            if (stopThread)
                break;
            // The real-time clock is polled every 2 ms; the other clocks sleep until there is
            // something to deliver or play.
            if (clock == TVirtualClock::RealTime)
                changed.wait_for(lock, std::chrono::milliseconds(2));
            else
                changed.wait(lock, [&] { return stopThread || doneCount > 0 || CanPlay(); });
        }
    }

    // Whether the stepped or instant clock has something to play now.
    bool CanPlay() const {
        if (paused || dropped != 0 || queued == 0)
            return false;
        return clock == TVirtualClock::Instant || framesToPlay > 0;
    }

    // Waits until the notification thread has delivered what is done (caller holds the lock).
    void WaitDelivered(std::unique_lock<std::mutex>& lock) {
        // Notifies first so the thread wakes to deliver what the caller has just pushed to the
        // done ring.
        changed.notify_all();
        changed.wait(lock, [&] { return (doneCount == 0 && !notifying) || stopThread; });
    }
};

namespace {

class VirtualDevice : public IWaveOutDevice {
public:
    explicit VirtualDevice(std::shared_ptr<TVirtualWaveOutService::State> state)
        : state_(std::move(state)) {}
    // After Close, the thread is already stopped and nothing is queued, so there is nothing to do.
    ~VirtualDevice() override {
        if (closed_)
            return;
        // Dropped without Close: return what is queued and end the notification thread.
        {
            std::unique_lock lock(state_->mutex);
            state_->ReturnQueued();
            state_->WaitDelivered(lock);
        }
        StopThread();
    }

    int Prepare(WAVEHDR* hdr) override {
        if (hdr == nullptr)
            return MMSYSERR_INVALPARAM;
        // Only marks the header; no memory is set up.
        hdr->dwFlags |= WHDR_PREPARED;
        return MMSYSERR_NOERROR;
    }
    int Unprepare(WAVEHDR* hdr) override {
        if (hdr == nullptr)
            return MMSYSERR_INVALPARAM;
        std::lock_guard lock(state_->mutex);
        // A header still in the queue cannot be unprepared; it becomes unqueued when it is played,
        // reset or dropped.
        if ((hdr->dwFlags & WHDR_INQUEUE) != 0)
            return WAVERR_STILLPLAYING;
        hdr->dwFlags &= ~WHDR_PREPARED;
        return MMSYSERR_NOERROR;
    }
    int Write(WAVEHDR* hdr) override {
        std::unique_lock lock(state_->mutex);
        // HeldWrites counts the writers parked here until HoldWrites(false) or StopThread releases
        // them; the checks below run only after release.
        if (state_->holdWrites) {
            ++state_->heldWrites;
            state_->changed.notify_all();
            state_->changed.wait(lock, [&] { return !state_->holdWrites || state_->stopThread; });
            --state_->heldWrites;
        }
        if (state_->dropped != 0)
            return state_->dropped;
        // Checked after the dropped code, so a device that has gone answers with its drop code
        // even when a write failure is pending.
        if (state_->failWrite != 0)
            return std::exchange(state_->failWrite, 0);
        if (hdr == nullptr || (hdr->dwFlags & WHDR_PREPARED) == 0)
            return WAVERR_UNPREPARED;
        if (state_->queued >= MaxQueued)
            return MMSYSERR_NOMEM;
        hdr->dwFlags = (hdr->dwFlags | WHDR_INQUEUE) & ~WHDR_DONE;
        state_->queue[(state_->head + state_->queued) % MaxQueued] = hdr;
        ++state_->queued;
        state_->changed.notify_all();
        // Only with the instant clock while not paused is playing certain to finish without
        // further calls, so only then does Write wait until its own header is done and every Done
        // has been delivered.
        if (state_->writeWaitsForDone && state_->clock == TVirtualClock::Instant && !state_->paused)
            state_->changed.wait(lock, [&] {
                return state_->stopThread || state_->dropped != 0 ||
                       ((hdr->dwFlags & WHDR_DONE) != 0 && state_->doneCount == 0 &&
                        !state_->notifying);
            });
        return MMSYSERR_NOERROR;
    }
    int Pause() override { return SetPaused(true); }
    int Restart() override { return SetPaused(false); }
    int Reset() override {
        std::unique_lock lock(state_->mutex);
        // An injected failure leaves the queue and the counters untouched.
        if (state_->failReset != 0)
            return std::exchange(state_->failReset, 0);
        state_->ReturnQueued();
        state_->playedFrames = 0;
        state_->framesToPlay = 0;
        state_->WaitDelivered(lock);
        // Zero unless the device has been dropped; paused is left as it was.
        return state_->dropped;
    }
    int GetPosition(int64_t& frames) override {
        std::lock_guard lock(state_->mutex);
        if (state_->dropped != 0)
            return state_->dropped;
        // With a modulo of 1000 and 2500 frames played, this reports 500.
        frames = state_->positionModulo > 0 ? state_->playedFrames % state_->positionModulo
                                            : state_->playedFrames;
        return MMSYSERR_NOERROR;
    }
    int Close() override {
        {
            std::lock_guard lock(state_->mutex);
            // Refused while headers are queued unless the device was dropped, since a drop already
            // returned them as done.
            if (state_->queued > 0 && state_->dropped == 0)
                return WAVERR_STILLPLAYING;
        }
        // The thread is stopped before the callback is taken away, so no Done can arrive after
        // Closed.
        StopThread();
        closed_ = true;
        TWaveOutCallback notify;
        {
            std::lock_guard lock(state_->mutex);
            state_->open = false;
            notify = std::move(state_->callback);
            state_->callback = nullptr;
        }
        if (notify)
            notify(TWaveOutNotification::Closed, nullptr);
        return MMSYSERR_NOERROR;
    }

private:
    int SetPaused(bool paused) {
        std::lock_guard lock(state_->mutex);
        if (state_->dropped != 0)
            return state_->dropped;
        state_->paused = paused;
        // Restarts the real-time clock at the switch, so time before a pause or resume is not
        // played.
        state_->lastTick = Clock::now();
        state_->changed.notify_all();
        return MMSYSERR_NOERROR;
    }
    void StopThread() {
        {
            std::lock_guard lock(state_->mutex);
            // stopThread also ends the waits in Write, Advance and WaitDelivered.
            state_->stopThread = true;
            state_->changed.notify_all();
        }
        if (state_->notifier.joinable())
            state_->notifier.join();
    }

    std::shared_ptr<TVirtualWaveOutService::State> state_;
    bool closed_ = false;
};

} // namespace

TVirtualWaveOutService::TVirtualWaveOutService(TVirtualClock clock, int numDevs)
    : state_(std::make_shared<State>(clock, numDevs)) {}

TVirtualWaveOutService::~TVirtualWaveOutService() = default;

int TVirtualWaveOutService::NumDevs() {
    std::lock_guard lock(state_->mutex);
    return state_->numDevs;
}

int TVirtualWaveOutService::GetDevCaps(int id, TWaveOutCaps& caps) {
    std::lock_guard lock(state_->mutex);
    // Valid ids run from WAVE_MAPPER to numDevs minus one; with no devices even the mapper is
    // refused.
    if (id < WAVE_MAPPER || id >= state_->numDevs || state_->numDevs == 0)
        return MMSYSERR_BADDEVICEID;
    caps.productName =
        id == WAVE_MAPPER ? "Virtual Mapper" : "Virtual Device " + std::to_string(id);
    caps.driverVersion = 0x0100;
    return MMSYSERR_NOERROR;
}

int TVirtualWaveOutService::QueryFormat(int id, const WAVEFORMATEX* format) {
    std::lock_guard lock(state_->mutex);
    if (id < WAVE_MAPPER || id >= state_->numDevs || state_->numDevs == 0)
        return MMSYSERR_BADDEVICEID;
    return state_->accepts(format) ? MMSYSERR_NOERROR : WAVERR_BADFORMAT;
}

int TVirtualWaveOutService::Open(int id, const WAVEFORMATEX* format, TWaveOutCallback callback,
                                 std::unique_ptr<IWaveOutDevice>& device) {
    {
        std::lock_guard lock(state_->mutex);
        // The injected failure comes before every other check and is used up even when the id or
        // format is bad.
        if (state_->failOpen != 0)
            return std::exchange(state_->failOpen, 0);
        if (id < WAVE_MAPPER || id >= state_->numDevs || state_->numDevs == 0)
            return MMSYSERR_BADDEVICEID;
        // nBlockAlign is checked even when a custom filter accepts the format, since playing
        // divides by it.
        if (!state_->accepts(format) || format->nBlockAlign == 0)
            return WAVERR_BADFORMAT;
        if (state_->open)
            return MMSYSERR_ALLOCATED;
        state_->open = true;
        state_->dropped = 0;
        state_->format = *format;
        state_->callback = callback;
        // Every queue, position and clock field is reset, so nothing from an earlier open carries
        // over.
        state_->head = state_->queued = state_->doneHead = state_->doneCount = 0;
        state_->playedOfHead = 0;
        state_->playedFrames = 0;
        state_->framesToPlay = 0;
        state_->paused = false;
        state_->stopThread = false;
        state_->lastTick = Clock::now();
        ++state_->openCount;
        // The lambda holds its own shared_ptr, so State stays alive for the thread even if the
        // service is destroyed first.
        state_->notifier = std::thread([state = state_] { state->Run(); });
    }
    device = std::make_unique<VirtualDevice>(state_);
    // Opened is sent after the lock is released and the device exists, so the callback may use the
    // service.
    callback(TWaveOutNotification::Opened, nullptr);
    return MMSYSERR_NOERROR;
}

std::string TVirtualWaveOutService::ErrorText(int code) {
    switch (code) {
    case MMSYSERR_ERROR:
        return "Unspecified error";
    case MMSYSERR_BADDEVICEID:
        return "The device identifier is out of range";
    case MMSYSERR_ALLOCATED:
        return "The device is already in use";
    case MMSYSERR_NODRIVER:
        return "The device is no longer available";
    case MMSYSERR_NOMEM:
        return "Out of memory";
    case WAVERR_BADFORMAT:
        return "The device cannot play this format";
    case WAVERR_STILLPLAYING:
        return "Buffers are still queued";
    case WAVERR_UNPREPARED:
        return "The buffer is not prepared";
    default:
        // Unknown codes give an empty string.
        return {};
    }
}

void TVirtualWaveOutService::SetNumDevs(int count) {
    std::lock_guard lock(state_->mutex);
    // A negative count is stored as zero, which makes every id invalid.
    state_->numDevs = std::max(count, 0);
}

void TVirtualWaveOutService::SetFormatFilter(std::function<bool(const WAVEFORMATEX*)> accepts) {
    std::lock_guard lock(state_->mutex);
    // An empty function restores the PlainPcm filter.
    state_->accepts = accepts ? std::move(accepts) : PlainPcm;
}

void TVirtualWaveOutService::FailNextOpen(int code) {
    std::lock_guard lock(state_->mutex);
    state_->failOpen = code;
}

void TVirtualWaveOutService::FailNextWrite(int code) {
    std::lock_guard lock(state_->mutex);
    state_->failWrite = code;
}

void TVirtualWaveOutService::FailNextReset(int code) {
    std::lock_guard lock(state_->mutex);
    state_->failReset = code;
}

void TVirtualWaveOutService::DropDevice(int code) {
    std::lock_guard lock(state_->mutex);
    // Nothing happens while no device is open; otherwise queued headers go back as done and every
    // later device call answers code.
    if (!state_->open)
        return;
    state_->dropped = code;
    state_->ReturnQueued();
    state_->changed.notify_all();
}

void TVirtualWaveOutService::SetCapture(bool keep) {
    std::lock_guard lock(state_->mutex);
    state_->keepCapture = keep;
}

void TVirtualWaveOutService::SetWriteWaitsForDone(bool value) {
    std::lock_guard lock(state_->mutex);
    state_->writeWaitsForDone = value;
}

void TVirtualWaveOutService::SetPositionModulo(int64_t frames) {
    std::lock_guard lock(state_->mutex);
    state_->positionModulo = std::max<int64_t>(frames, 0);
}

// Releasing wakes every writer parked in Write.
void TVirtualWaveOutService::HoldWrites(bool hold) {
    std::lock_guard lock(state_->mutex);
    state_->holdWrites = hold;
    state_->changed.notify_all();
}

int TVirtualWaveOutService::HeldWrites() const {
    std::lock_guard lock(state_->mutex);
    return state_->heldWrites;
}

// Returns the frames actually played by this step: with one 100-frame header queued, Advance(150)
// plays 100, the queue empties, and the unused 50 frames are discarded rather than kept for a
// later write.
int64_t TVirtualWaveOutService::Advance(int64_t frames) {
    std::unique_lock lock(state_->mutex);
    if (!state_->open)
        return 0;
    const int64_t before = state_->playedFrames;
    state_->framesToPlay += frames;
    state_->changed.notify_all();
    // Until the clock has used what it can and the done notifications have been delivered.
    state_->changed.wait(lock, [&] {
        const bool blocked = state_->queued == 0 || state_->paused || state_->dropped != 0;
        return state_->stopThread || ((state_->framesToPlay == 0 || blocked) &&
                                      state_->doneCount == 0 && !state_->notifying);
    });
    state_->framesToPlay = 0; // time that passed while paused or starved plays nothing later
    return state_->playedFrames - before;
}

// True once the device is closed, or nothing is queued and every Done has been delivered; false if
// timeoutMs passes first.
bool TVirtualWaveOutService::WaitUntilDrained(int timeoutMs) {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return !state_->open ||
               (state_->queued == 0 && state_->doneCount == 0 && !state_->notifying);
    });
}

// Returned by value, so the caller gets a copy taken under the lock.
std::vector<uint8_t> TVirtualWaveOutService::Captured() const {
    std::lock_guard lock(state_->mutex);
    return state_->capture;
}

void TVirtualWaveOutService::ClearCapture() {
    std::lock_guard lock(state_->mutex);
    state_->capture.clear();
}

// Counts every frame played since Open or the last Reset, without the modulo applied by
// GetPosition.
int64_t TVirtualWaveOutService::PlayedFrames() const {
    std::lock_guard lock(state_->mutex);
    return state_->playedFrames;
}

std::size_t TVirtualWaveOutService::QueuedBuffers() const {
    std::lock_guard lock(state_->mutex);
    return state_->queued;
}

int TVirtualWaveOutService::OpenCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->openCount;
}

bool TVirtualWaveOutService::DeviceOpen() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

bool TVirtualWaveOutService::DevicePaused() const {
    std::lock_guard lock(state_->mutex);
    return state_->paused;
}
