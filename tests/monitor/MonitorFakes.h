// Stand-ins for the monitor tests: timers fired by hand and a clock set by hand.
#pragma once

#include "monitor/MMTiming.h"
#include "platform/MainThread.h"
#include "platform/PeriodicTimer.h"
#include "platform/Threads.h"
#include "support/MainThreadPump.h"

#include <QCoreApplication>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace monitortest {

// System timers that expire only when the test fires them.
class FakeTimers : public platform::IPeriodicTimerService {
public:
    struct Timer {
        int interval;
        std::function<void()> expiry;
        bool alive = true;
    };

    std::unique_ptr<platform::IPeriodicTimer> StartTimer(int intervalMs,
                                                         std::function<void()> expiry) override {
        std::lock_guard lock(mutex_);
        ++started_;
        if (refuse)
            return nullptr;
        auto timer = std::make_shared<Timer>(Timer{intervalMs, std::move(expiry)});
        timers_.push_back(timer);
        return std::make_unique<Handle>(this, timer);
    }

    // Runs one expiry of every live timer of that interval, on the calling thread.
    void Fire(int intervalMs) {
        for (const auto& timer : Live(intervalMs))
            timer->expiry();
    }
    int LiveCount(int intervalMs) { return static_cast<int>(Live(intervalMs).size()); }
    int StartedCount() {
        std::lock_guard lock(mutex_);
        return started_;
    }

    std::atomic<bool> refuse{false}; // no timer can be had

private:
    struct Handle : platform::IPeriodicTimer {
        Handle(FakeTimers* owner, std::shared_ptr<Timer> timer)
            : owner_(owner), timer_(std::move(timer)) {}
        ~Handle() override {
            std::lock_guard lock(owner_->mutex_);
            timer_->alive = false;
        }
        FakeTimers* owner_;
        std::shared_ptr<Timer> timer_;
    };

    std::vector<std::shared_ptr<Timer>> Live(int intervalMs) {
        std::lock_guard lock(mutex_);
        std::vector<std::shared_ptr<Timer>> live;
        for (const auto& timer : timers_)
            if (timer->alive && timer->interval == intervalMs)
                live.push_back(timer);
        return live;
    }

    std::mutex mutex_;
    std::vector<std::shared_ptr<Timer>> timers_;
    int started_ = 0;
};

// The microsecond clock, set by the test.
inline std::atomic<int64_t> fakeNow{0};
inline int64_t FakeClock() {
    return fakeNow.load();
}

using testsupport::PumpUntil;

// Processes the main thread's events for a while (for checks that nothing happens).
inline void PumpFor(int ms) {
    const int64_t deadline = MonotonicMilliseconds() + ms;
    while (MonotonicMilliseconds() < deadline) {
        platform::ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

} // namespace monitortest
