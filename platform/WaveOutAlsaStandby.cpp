/*
 * Holds at most one closed device's PCM, still set up, and closes it once kWarmStreamMs pass
 * without a Take. Keep fills the slot, restarts the deadline and starts the closer thread on first
 * use, while Take, Holds and Drop empty the slot under the mutex. A stream leaving the slot is
 * moved into a local that is destroyed after the lock is released, because closing a PCM can
 * block.
 */
#include "platform/WaveOutAlsaStandby.h"

#include <system_error>

namespace alsa_detail {

WarmStandby::~WarmStandby() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Joined before Drop and before the members are destroyed, because the thread's lambda uses
    // this.
    if (closer_.joinable())
        closer_.join();
    Drop();
}

void WarmStandby::Keep(WarmStream stream) {
    std::optional<WarmStream> replaced;
    {
        std::lock_guard lock(mutex_);
        replaced = std::move(kept_);
        kept_ = std::move(stream);
        deadline_ = std::chrono::steady_clock::now() + kWarmStreamMs;
        // The closer thread is started once and runs until the destructor; later Keeps only move
        // deadline_ and wake it through changed_.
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

std::optional<WarmStream> WarmStandby::Take(const std::string& name, const PcmFormat& format,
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

bool WarmStandby::Holds(const std::string& name, const PcmFormat& format) {
    // Declared before the lock, so a stream moved here is closed after the lock has been released.
    std::optional<WarmStream> closed;
    std::lock_guard lock(mutex_);
    if (kept_ && kept_->Fits(name, format))
        return true;
    closed = std::move(kept_);
    kept_.reset();
    return false;
}

void WarmStandby::Drop() {
    std::optional<WarmStream> closed;
    std::lock_guard lock(mutex_);
    closed = std::move(kept_);
    kept_.reset();
}

void WarmStandby::CloseWhenDue() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (!kept_) {
            changed_.wait(lock);
            continue;
        }
        // Checked again after each wait, because a Keep may have moved deadline_ later or the wake
        // may be spurious.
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

} // namespace alsa_detail
