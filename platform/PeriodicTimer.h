// Periodic system timers: a thread of its own per timer that calls an expiry at absolute
// deadlines on the monotonic clock, so the period does not drift with the time the expiry takes.
// An expiry that falls due while the previous one still runs is dropped, never made up later.
//
// Threading: start and stop from any thread. The expiry runs on the timer's thread, one at a
// time. Destroying a timer stops it and waits for a running expiry to return, except when the
// timer is destroyed from within its own expiry (it then ends after that expiry).
#pragma once

#include <functional>
#include <memory>

namespace platform {

class IPeriodicTimer {
public:
    virtual ~IPeriodicTimer() = default;
};

class IPeriodicTimerService {
public:
    virtual ~IPeriodicTimerService() = default;
    // A running timer, or nullptr when none can be had. intervalMs is at least 1.
    virtual std::unique_ptr<IPeriodicTimer> StartTimer(int intervalMs,
                                                       std::function<void()> expiry) = 0;
};

// Starts a timer through the service in use: timer threads, unless a test replaced them.
std::unique_ptr<IPeriodicTimer> StartPeriodicTimer(int intervalMs, std::function<void()> expiry);

// Test seam: timers started from now on come from service (nullptr: timer threads again).
void SetPeriodicTimerService(std::shared_ptr<IPeriodicTimerService> service);

} // namespace platform
