// The threads of the wave output: the platform's notification thread hands each played buffer
// to the service thread (cmThread) or to the main thread (cmWindow); the service thread runs
// the done handling; a failure on it is taken to the main thread, which closes the device.
#include "output/MMWavOut.h"

#include "chain/MMMsgs.h"

#include <system_error>

namespace {

// The prefix of the service thread's error messages.
constexpr const char* PrefixThread = "WaveOut:\n\r";

constexpr int ThreadStartTimeoutMs = 5000;

} // namespace

// ---- TMMWaveOutThread -----------------------------------------------------------------------

TMMWaveOutThread::TMMWaveOutThread(TMMWaveOut* owner) : TMMDSPThread(owner), waveOut_(owner) {}

TMMWaveOutThread::~TMMWaveOutThread() {
    RequestStop();
    WaitFor();
}

void TMMWaveOutThread::PostDone(WAVEHDR* hdr) {
    {
        std::lock_guard lock(mutex_);
        if (count_ == queue_.size())
            return; // cannot happen: at most one message per queued buffer
        queue_[(head_ + count_) % queue_.size()] = hdr;
        ++count_;
    }
    wake_.notify_one();
}

void TMMWaveOutThread::Flush() {
    std::lock_guard lock(mutex_);
    head_ = count_ = 0;
}

void TMMWaveOutThread::RequestStop() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_one();
}

void TMMWaveOutThread::Execute() {
    waveOut_->startedSignal_.SetEvent();
    for (;;) {
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stop_ || count_ > 0; });
            if (stop_)
                return;
            head_ = (head_ + 1) % queue_.size(); // the ring says which buffer is done
            --count_;
        }
        try {
            if (!waveOut_->stopping_.load())
                waveOut_->DoneHandling();
        } catch (...) {
            failed_.store(true);
            waveOut_->ServiceThreadFailed(std::current_exception());
            return;
        }
    }
}

// ---- notifications --------------------------------------------------------------------------

void TMMWaveOut::Notify(TWaveOutNotification what, WAVEHDR* hdr) {
    switch (what) {
    case TWaveOutNotification::Opened:
        state_.store(wosOpen);
        return;
    case TWaveOutNotification::Closed:
        state_.store(wosClosed);
        return;
    case TWaveOutNotification::Done:
        break;
    }
    // Under the lock, so that a stop that sets Stopping and then flushes the queues cannot miss
    // a done message posted in between.
    std::lock_guard lock(lock_);
    --pendingCount_;
    if (resetting_.load()) {
        if (pendingCount_ <= 0)
            resetting_.store(false);
        return;
    }
    if (stopping_.load())
        return;
    if (callBackMode_ == cmThread) {
        if (thread_)
            thread_->PostDone(hdr);
    } else if (windowHandle_) {
        windowHandle_->PostMessage(MessageDone, reinterpret_cast<intptr_t>(hdr));
    }
}

void TMMWaveOut::HandleWindowMessage(uint32_t message, intptr_t wParam, intptr_t) {
    // The stop at the end of the data belongs to one start, a failed service thread to one
    // open; Play closes and starts again at once, so either may arrive in a later run.
    const auto run = static_cast<uint32_t>(wParam);
    uint32_t openRun = 0, startRun = 0;
    {
        std::lock_guard lock(lock_);
        openRun = openRun_;
        startRun = startRun_;
    }
    try {
        switch (message) {
        case MessageDone:
            if (!stopping_.load())
                DoneHandling();
            break;
        case MessageStop:
            if (run == startRun)
                StopDevice();
            break;
        case MessageThreadFailed:
            if (run == openRun)
                CloseDevice();
            break;
        default:
            break;
        }
    } catch (...) {
        // The done handling and the stop have raised OnError already; the close reports
        // nothing.
        CloseDevice();
        throw; // to the application's exception handler
    }
}

void TMMWaveOut::ServiceThreadFailed(std::exception_ptr error) {
    uint32_t run = 0;
    {
        std::lock_guard lock(lock_);
        stopping_.store(true); // no further refill
        run = openRun_;
    }
    // The device is closed from the main thread; until then it holds still.
    if (handle_)
        handle_->Pause();
    if (windowHandle_)
        windowHandle_->PostMessage(MessageThreadFailed, static_cast<intptr_t>(run));
    // Handed to the main thread behind the close, and shown even when the close finds a later
    // run: the failure happened all the same.
    platform::HandleException(error);
}

// ---- the service thread's life --------------------------------------------------------------

void TMMWaveOut::StartServiceThread() {
    startedSignal_.ResetEvent();
    try {
        thread_ = std::make_unique<TMMWaveOutThread>(this);
        thread_->SetPriority(priority_);
        thread_->Resume();
    } catch (const std::system_error&) {
        thread_.reset();
        Error(PrefixThread + LoadResStr(SCouldNotCreateThread));
    }
    if (!startedSignal_.WaitFor(ThreadStartTimeoutMs))
        Error(PrefixThread + LoadResStr(SCouldNotCreateThread));
}

void TMMWaveOut::StopServiceThread() {
    std::unique_ptr<TMMWaveOutThread> thread;
    {
        // Taken under the lock: the notification thread posts to it under the same lock.
        std::lock_guard lock(lock_);
        thread = std::move(thread_);
    }
    if (!thread)
        return;
    thread->RequestStop();
    thread->WaitFor(ThreadStartTimeoutMs);
    thread.reset(); // joins; a failed thread has left already
}