// Timing services shared by the monitoring displays: a 64-bit microsecond clock, and the tick
// list, one list of periodic callbacks driven by a single 25 ms system timer.
//
// Threading: MicrosecondClock may be called from any thread (the audio service thread stamps
// every played buffer with it) and allocates nothing. The tick list's operations may be called
// from any thread; its callbacks run on the tick list's timer thread, under the list's lock,
// one expiry at a time, so a callback must neither wait for the main thread nor for a lock that
// is held by a thread that may call the tick list. When TickListRemove returns, the entry's
// callback is neither running nor called again (unless TickListRemove is called from within a
// callback).
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>

// No system timer can be had.
class EOutOfResources : public std::runtime_error {
public:
    EOutOfResources() : std::runtime_error("Not enough timers available") {}
};

// ---- microsecond clock ----------------------------------------------------------------------

// Monotonic microseconds (an arbitrary origin); never decreases.
int64_t MicrosecondClock();

// A counter ticking frequency times per second, in microseconds: exact (truncated) and free of
// overflow for every counter value, unlike counter * 1 000 000 / frequency, which overflows 64
// bits after some hours at a nanosecond counter. 0 for a frequency of 0.
int64_t CounterToMicroseconds(uint64_t counter, uint64_t frequency);

// Test seam: MicrosecondClock returns what source returns (nullptr: the monotonic clock).
using TMicrosecondSource = int64_t (*)();
void SetMicrosecondClock(TMicrosecondSource source);

// ---- tick list ------------------------------------------------------------------------------

constexpr int TickListPeriodMs = 25;

class TTickEntry;
using PTickEntry = TTickEntry*;
// Called with the entry and the owner given to TickListAdd. A callback may suspend, resume, add
// and remove entries; an entry removed from within a callback is freed when the expiry ends.
using TTickCallback = std::function<void(PTickEntry entry, void* owner)>;

class TTickEntry {
public:
    int32_t Interval() const { return interval_; } // milliseconds, at least 25
    void* Owner() const { return owner_; }
    int32_t SuspendCount() const;

private:
    friend struct TickListAccess;
    int32_t interval_ = TickListPeriodMs;
    void* owner_ = nullptr;
    TTickCallback callback_;
    // Guarded by the list's lock.
    int32_t suspendCount_ = 0;
    int32_t elapsed_ = 0;
};

// Adds an entry called every Interval milliseconds, counted in steps of 25 ms (so rounded up to
// a multiple of 25; at least 25). The first entry starts the shared system timer. nullptr when
// no system timer can be had (the list then stays as it was).
PTickEntry TickListAdd(int32_t Interval, TTickCallback Callback, void* Owner);
// Removes and frees the entry; the last one out stops the system timer. nullptr is ignored.
void TickListRemove(PTickEntry Entry);
// Suspensions count: an entry runs only while every suspension has been resumed. Suspending
// restarts the entry's count of elapsed time from 0.
void TickListSuspend(PTickEntry Entry);
void TickListResume(PTickEntry Entry);

// The number of entries and whether the shared system timer runs.
int TickListCount();
bool TickListTimerRunning();
