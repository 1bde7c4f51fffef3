#include "platform/PeriodicTimer.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace platform {
namespace {

using Clock = std::chrono::steady_clock; // CLOCK_MONOTONIC

// Shared by the timer object and its thread, so that a timer destroyed from within its own
// expiry can let its thread run out after the owner is gone.
struct TimerState {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
    std::function<void()> expiry;
    std::chrono::milliseconds interval{1};
};

void RunTimer(const std::shared_ptr<TimerState>& state) {
    Clock::time_point deadline = Clock::now() + state->interval;
    for (;;) {
        {
            std::unique_lock lock(state->mutex);
            // An absolute deadline: the wait ends at the deadline however long the last expiry
            // took, and a stop wakes it at once.
            state->wake.wait_until(lock, deadline, [&] { return state->stopping; });
            if (state->stopping)
                return;
        }
        state->expiry();
        deadline += state->interval;
        const Clock::time_point now = Clock::now();
        if (deadline <= now) {
            // The expiry overran: the deadlines it missed are dropped.
            const auto missed = (now - deadline) / state->interval + 1;
            deadline += missed * state->interval;
        }
    }
}

class ThreadTimer : public IPeriodicTimer {
public:
    explicit ThreadTimer(std::shared_ptr<TimerState> state) : state_(std::move(state)) {
        thread_ = std::thread([state = state_] { RunTimer(state); });
    }
    ~ThreadTimer() override {
        {
            std::lock_guard lock(state_->mutex);
            state_->stopping = true;
        }
        state_->wake.notify_all();
        if (thread_.get_id() == std::this_thread::get_id())
            thread_.detach(); // destroyed from within its own expiry: it ends when that returns
        else
            thread_.join();
    }

private:
    std::shared_ptr<TimerState> state_;
    std::thread thread_;
};

class ThreadTimerService : public IPeriodicTimerService {
public:
    std::unique_ptr<IPeriodicTimer> StartTimer(int intervalMs,
                                               std::function<void()> expiry) override {
        auto state = std::make_shared<TimerState>();
        state->expiry = std::move(expiry);
        state->interval = std::chrono::milliseconds(std::max(intervalMs, 1));
        try {
            return std::make_unique<ThreadTimer>(std::move(state));
        } catch (const std::system_error&) {
            return nullptr; // no thread for the timer
        }
    }
};

std::mutex serviceMutex;
std::shared_ptr<IPeriodicTimerService> replacement;

} // namespace

std::unique_ptr<IPeriodicTimer> StartPeriodicTimer(int intervalMs, std::function<void()> expiry) {
    std::shared_ptr<IPeriodicTimerService> service;
    {
        std::lock_guard lock(serviceMutex);
        service = replacement;
    }
    if (service)
        return service->StartTimer(intervalMs, std::move(expiry));
    static ThreadTimerService threads;
    return threads.StartTimer(intervalMs, std::move(expiry));
}

void SetPeriodicTimerService(std::shared_ptr<IPeriodicTimerService> service) {
    std::lock_guard lock(serviceMutex);
    replacement = std::move(service);
}

} // namespace platform
