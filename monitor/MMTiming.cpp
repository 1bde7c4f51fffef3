#include "monitor/MMTiming.h"

#include "platform/MainThread.h"
#include "platform/PeriodicTimer.h"
#include "platform/Threads.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

// ---- microsecond clock ----------------------------------------------------------------------

namespace {

constexpr uint64_t MicrosecondsPerSecond = 1000000;
constexpr uint64_t NanosecondsPerSecond = 1000000000;

int64_t MonotonicMicroseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return CounterToMicroseconds(static_cast<uint64_t>(now.tv_sec) * NanosecondsPerSecond +
                                     static_cast<uint64_t>(now.tv_nsec),
                                 NanosecondsPerSecond);
}

// Relaxed: the source is replaced by a test before the threads that read it run.
std::atomic<TMicrosecondSource> clockSource{nullptr};

} // namespace

int64_t CounterToMicroseconds(uint64_t counter, uint64_t frequency) {
    if (frequency == 0)
        return 0;
    // Whole seconds and the remainder apart: remainder * 1 000 000 stays below frequency * 10^6,
    // which fits 64 bits for every frequency up to 1.8e13 Hz.
    const uint64_t seconds = counter / frequency;
    const uint64_t rest = counter % frequency;
    return static_cast<int64_t>(seconds * MicrosecondsPerSecond +
                                rest * MicrosecondsPerSecond / frequency);
}

int64_t MicrosecondClock() {
    if (TMicrosecondSource source = clockSource.load(std::memory_order_relaxed))
        return source();
    return MonotonicMicroseconds();
}

void SetMicrosecondClock(TMicrosecondSource source) {
    clockSource.store(source, std::memory_order_relaxed);
}

// ---- tick list ------------------------------------------------------------------------------

struct TickListAccess {
    static int32_t& Interval(TTickEntry& e) { return e.interval_; }
    static void*& Owner(TTickEntry& e) { return e.owner_; }
    static TTickCallback& Callback(TTickEntry& e) { return e.callback_; }
    static int32_t& SuspendCount(TTickEntry& e) { return e.suspendCount_; }
    static int32_t& Elapsed(TTickEntry& e) { return e.elapsed_; }
};

namespace {

using Access = TickListAccess;

struct TickList {
    // Re-entrant, so that callbacks may suspend and resume entries.
    TMMCriticalSection lock;
    std::vector<TTickEntry*> entries;
    std::vector<TTickEntry*> removedInExpiry; // freed when the expiry that removed them ends
    std::unique_ptr<platform::IPeriodicTimer> timer;
    uint64_t generation = 0; // of the running timer; a stopped timer's late expiry is ignored
    bool handling = false;   // an expiry is being handled
    std::thread::id handlingThread;
};

// Never destroyed: a timer thread may still be running an expiry while the process exits.
TickList& List() {
    static auto* list = new TickList;
    return *list;
}

bool Removed(const TickList& list, const TTickEntry* entry) {
    return std::find(list.removedInExpiry.begin(), list.removedInExpiry.end(), entry) !=
           list.removedInExpiry.end();
}

// Takes the timer out of an empty list; the caller destroys it after leaving the lock, since its
// thread may be waiting for that lock.
std::unique_ptr<platform::IPeriodicTimer> TakeTimerIfEmpty(TickList& list) {
    if (!list.entries.empty())
        return nullptr;
    ++list.generation;
    return std::move(list.timer);
}

void Expire(uint64_t generation) {
    TickList& list = List();
    std::unique_ptr<platform::IPeriodicTimer> stopped;
    {
        std::lock_guard lock(list.lock);
        if (generation != list.generation || list.handling)
            return;
        list.handling = true;
        list.handlingThread = std::this_thread::get_id();
        // By index: a callback may add entries, which then count from the next expiry on.
        const std::size_t count = list.entries.size();
        for (std::size_t i = 0; i < count && i < list.entries.size(); ++i) {
            TTickEntry& entry = *list.entries[i];
            if (Access::SuspendCount(entry) != 0 || Removed(list, &entry))
                continue;
            Access::Elapsed(entry) += TickListPeriodMs;
            if (Access::Elapsed(entry) < Access::Interval(entry))
                continue;
            try {
                Access::Callback(entry)(&entry, Access::Owner(entry));
            } catch (...) {
                platform::HandleException(std::current_exception());
            }
            Access::Elapsed(entry) = 0;
        }
        list.handling = false;
        list.handlingThread = {};
        for (TTickEntry* entry : list.removedInExpiry) {
            list.entries.erase(std::find(list.entries.begin(), list.entries.end(), entry));
            delete entry;
        }
        list.removedInExpiry.clear();
        stopped = TakeTimerIfEmpty(list);
    }
    // Stopping the timer from its own expiry: it ends when this expiry returns.
    stopped.reset();
}

} // namespace

int32_t TTickEntry::SuspendCount() const {
    std::lock_guard lock(List().lock);
    return suspendCount_;
}

PTickEntry TickListAdd(int32_t Interval, TTickCallback Callback, void* Owner) {
    TickList& list = List();
    std::lock_guard lock(list.lock);
    if (!list.timer) {
        const uint64_t generation = ++list.generation;
        list.timer =
            platform::StartPeriodicTimer(TickListPeriodMs, [generation] { Expire(generation); });
        if (!list.timer)
            return nullptr;
    }
    auto* entry = new TTickEntry;
    Access::Interval(*entry) = std::max(Interval, TickListPeriodMs);
    Access::Owner(*entry) = Owner;
    Access::Callback(*entry) = std::move(Callback);
    list.entries.push_back(entry);
    return entry;
}

void TickListRemove(PTickEntry Entry) {
    if (Entry == nullptr)
        return;
    TickList& list = List();
    std::unique_ptr<platform::IPeriodicTimer> stopped;
    {
        std::lock_guard lock(list.lock);
        auto found = std::find(list.entries.begin(), list.entries.end(), Entry);
        if (found == list.entries.end() || Removed(list, Entry))
            return;
        if (list.handling && list.handlingThread == std::this_thread::get_id()) {
            list.removedInExpiry.push_back(Entry); // from within a callback of this expiry
            return;
        }
        list.entries.erase(found);
        delete Entry;
        stopped = TakeTimerIfEmpty(list);
    }
    stopped.reset(); // waits for an expiry of the stopped timer that is still running
}

void TickListSuspend(PTickEntry Entry) {
    if (Entry == nullptr)
        return;
    std::lock_guard lock(List().lock);
    ++Access::SuspendCount(*Entry);
    Access::Elapsed(*Entry) = 0;
}

void TickListResume(PTickEntry Entry) {
    if (Entry == nullptr)
        return;
    std::lock_guard lock(List().lock);
    if (Access::SuspendCount(*Entry) > 0)
        --Access::SuspendCount(*Entry);
}

int TickListCount() {
    TickList& list = List();
    std::lock_guard lock(list.lock);
    return static_cast<int>(list.entries.size() - list.removedInExpiry.size());
}

bool TickListTimerRunning() {
    TickList& list = List();
    std::lock_guard lock(list.lock);
    return list.timer != nullptr;
}
