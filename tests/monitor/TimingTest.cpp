/*
 * Tests the microsecond clock and the tick list, which shares one periodic timer among callbacks.
 * TickListTest installs FakeTimers as the timer service, so the TickListPeriodMs timer expires
 * only when Expire fires it on the test thread. It also routes exceptions thrown by callbacks into
 * shown, and TearDown fails any test that leaves entries behind. The last two tests clear the
 * service to get the built-in timer, and wait on a condition variable for its thread.
 */
#include "MonitorFakes.h"

#include "monitor/MMTiming.h"
#include "platform/PeriodicTimer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <vector>

namespace {

using namespace monitortest;

TEST(MicrosecondClock, ConvertsLongUpTimesWithoutOverflow) {
    struct Case {
        uint64_t counter, frequency;
        int64_t expected;
    };
    const uint64_t ns = 1000000000;
    // Multiplying first would overflow: 3 hours of nanoseconds times 10^6 exceeds 2^63. In the
    // 2^62 case, 2^62 / 1000 = 4611686018427387.904, and the result truncates to 4611686018427387.
    // A zero frequency yields 0.
    const std::vector<Case> cases = {
        {0, ns, 0},
        {999, ns, 0}, // truncated
        {ns, ns, 1000000},
        {3 * 3600 * ns, ns, 3LL * 3600 * 1000000}, // counter * 10^6 overflows after 2.5 hours
        {365ULL * 86400 * ns, ns, 365LL * 86400 * 1000000},
        {uint64_t{1} << 62, ns, 4611686018427387},
        {1000000000000000ULL, 3579545, 279365114840014}, // floor(counter * 10^6 / f), exact
        {12345, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CounterToMicroseconds(c.counter, c.frequency), c.expected)
            << c.counter << " at " << c.frequency << " Hz";
}

TEST(MicrosecondClock, NeverDecreasesAndCanBeReplaced) {
    // 100000 back-to-back readings must never go backwards. After the replacement clock is
    // removed, the clock must again read no lower than its last real reading.
    int64_t last = MicrosecondClock();
    for (int i = 0; i < 100000; ++i) {
        const int64_t now = MicrosecondClock();
        ASSERT_GE(now, last);
        last = now;
    }
    fakeNow = 42;
    SetMicrosecondClock(FakeClock);
    EXPECT_EQ(MicrosecondClock(), 42);
    SetMicrosecondClock(nullptr);
    EXPECT_GE(MicrosecondClock(), last);
}

struct TickListTest : ::testing::Test {
    // Shared so that the service handed to SetPeriodicTimerService and the fixture, which fires
    // it, refer to the same timers.
    std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
    std::vector<std::string> shown;

    void SetUp() override {
        platform::SetPeriodicTimerService(timers);
        platform::SetExceptionHandler([this](const std::string& text) { shown.push_back(text); });
    }
    // Both hooks are reset so that tests which follow are not left with this fixture's fakes or
    // its handler.
    void TearDown() override {
        platform::SetExceptionHandler(nullptr);
        platform::SetPeriodicTimerService(nullptr);
        EXPECT_EQ(TickListCount(), 0) << "a test left entries behind";
    }
    void Expire(int times) {
        for (int i = 0; i < times; ++i)
            timers->Fire(TickListPeriodMs);
    }
};

TEST_F(TickListTest, IntervalsCountInSteps) {
    struct Case {
        int32_t interval, stored;
        std::vector<int> firesAt; // expiry numbers, 1-based
    };
    // Intervals below 25 are stored as 25. Counting restarts from 0 after each fire: 40 fires at
    // expiry 2 (50 ms), then 4 and 6. If the 10 ms surplus carried over, it would fire at 2, 4 and
    // 5 instead.
    const std::vector<Case> cases = {
        {10, 25, {1, 2, 3, 4, 5, 6}},
        {25, 25, {1, 2, 3, 4, 5, 6}},
        {40, 40, {2, 4, 6}},
        {50, 50, {2, 4, 6}},
        {60, 60, {3, 6}},
        {-5, 25, {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        std::vector<int> fired;
        // The callback captures expiry by reference, so it records the number of the expiry that
        // made it fire.
        int expiry = 0;
        int owner = 0;
        void* seenOwner = nullptr;
        PTickEntry seenEntry = nullptr;
        PTickEntry entry = TickListAdd(
            c.interval,
            [&](PTickEntry e, void* o) {
                fired.push_back(expiry);
                seenEntry = e;
                seenOwner = o;
            },
            &owner);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->Interval(), c.stored);
        for (expiry = 1; expiry <= 6; ++expiry)
            Expire(1);
        EXPECT_EQ(fired, c.firesAt) << "interval " << c.interval;
        EXPECT_EQ(seenEntry, entry);
        EXPECT_EQ(seenOwner, &owner);
        TickListRemove(entry);
    }
}

TEST_F(TickListTest, SuspendedEntriesNeitherFireNorCount) {
    int fired = 0;
    PTickEntry entry = TickListAdd(
        50, [&](PTickEntry, void*) { ++fired; }, nullptr);
    Expire(1); // 25 of 50 elapsed
    TickListSuspend(entry);
    TickListSuspend(entry); // suspensions count
    EXPECT_EQ(entry->SuspendCount(), 2);
    // Five expiries (125 ms) pass while suspended, more than two whole intervals, and nothing
    // fires.
    Expire(5);
    EXPECT_EQ(fired, 0);
    TickListResume(entry);
    Expire(3);
    EXPECT_EQ(fired, 0) << "one suspension is still in force";
    TickListResume(entry);
    TickListResume(entry); // never below 0
    EXPECT_EQ(entry->SuspendCount(), 0);
    Expire(1);
    EXPECT_EQ(fired, 0) << "resuming counts from 0, not from the 25 ms before the suspension";
    Expire(1);
    EXPECT_EQ(fired, 1);
    TickListRemove(entry);
}

TEST_F(TickListTest, OneSharedTimerRunsWhileEntriesExist) {
    EXPECT_FALSE(TickListTimerRunning());
    PTickEntry a = TickListAdd(
        25, [](PTickEntry, void*) {}, nullptr);
    PTickEntry b = TickListAdd(
        100, [](PTickEntry, void*) {}, nullptr);
    // A second entry with a different interval does not start a second timer.
    EXPECT_EQ(timers->StartedCount(), 1);
    EXPECT_EQ(timers->LiveCount(TickListPeriodMs), 1);
    TickListRemove(a);
    EXPECT_TRUE(TickListTimerRunning());
    TickListRemove(b);
    EXPECT_FALSE(TickListTimerRunning());
    EXPECT_EQ(timers->LiveCount(TickListPeriodMs), 0);
    // Removing nullptr must be harmless, even with no timer running.
    TickListRemove(nullptr);

    PTickEntry c = TickListAdd(
        25, [](PTickEntry, void*) {}, nullptr);
    // Once the last entry is gone, a new entry starts a fresh timer, the second one started in
    // this test.
    EXPECT_EQ(timers->StartedCount(), 2);
    EXPECT_EQ(timers->LiveCount(TickListPeriodMs), 1);
    TickListRemove(c);

    // When the service gives no timer, TickListAdd returns nullptr and leaves neither an entry nor
    // a running timer.
    timers->refuse = true;
    EXPECT_EQ(TickListAdd(
                  25, [](PTickEntry, void*) {}, nullptr),
              nullptr);
    EXPECT_EQ(TickListCount(), 0);
    EXPECT_FALSE(TickListTimerRunning());
}

TEST_F(TickListTest, CallbacksMayRemoveEntriesAndFailuresAreShown) {
    int kept = 0;
    PTickEntry keep = TickListAdd(
        25, [&](PTickEntry, void*) { ++kept; }, nullptr);
    TickListAdd(
        25, [&](PTickEntry entry, void*) { TickListRemove(entry); }, nullptr);
    PTickEntry failing = TickListAdd(
        25, [](PTickEntry, void*) { throw std::runtime_error("peak fall failed"); }, nullptr);
    // Over two expiries, keep fires both times, the self-removing entry fires only on the first,
    // and the failing entry throws on each, which yields two shown messages.
    Expire(2);
    EXPECT_EQ(kept, 2) << "a failing callback does not stop the others";
    EXPECT_EQ(TickListCount(), 2) << "the entry that removed itself is gone";
    EXPECT_EQ(shown, (std::vector<std::string>{"peak fall failed", "peak fall failed"}));
    TickListRemove(failing);

    // The last entry removing itself stops the timer from within its own expiry.
    TickListRemove(keep);
    TickListAdd(
        25, [&](PTickEntry entry, void*) { TickListRemove(entry); }, nullptr);
    Expire(1);
    EXPECT_EQ(TickListCount(), 0);
    EXPECT_FALSE(TickListTimerRunning());
}

// The real timer thread: entries fire from it, and once TickListRemove returns the callback
// neither runs nor comes again.
TEST(TickListThread, RemovalWaitsForTheCallback) {
    // A null service selects the built-in timer, whose expiries come from a thread other than the
    // test's, as checked below.
    platform::SetPeriodicTimerService(nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    int fired = 0;
    // True for the whole callback body, so reading false right after TickListRemove shows that
    // removal did not return in the middle of a callback.
    std::atomic<bool> inside{false};
    std::thread::id thread;
    PTickEntry entry = TickListAdd(
        25,
        [&](PTickEntry, void*) {
            inside = true;
            {
                std::lock_guard lock(mutex);
                ++fired;
                thread = std::this_thread::get_id();
            }
            changed.notify_all();
            inside = false;
        },
        nullptr);
    ASSERT_NE(entry, nullptr);
    {
        std::unique_lock lock(mutex);
        // The 10-second cap turns a timer that never fires into a failure instead of a hang.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return fired >= 3; }));
        EXPECT_NE(thread, std::this_thread::get_id());
    }
    TickListRemove(entry);
    EXPECT_FALSE(inside);
    int after = 0;
    {
        std::lock_guard lock(mutex);
        after = fired;
    }
    PumpFor(80); // three periods in which nothing may come
    EXPECT_FALSE(TickListTimerRunning());
    std::lock_guard lock(mutex);
    EXPECT_EQ(fired, after);
}

TEST(PeriodicTimer, FiresAtItsIntervalAndStopsFromWithin) {
    platform::SetPeriodicTimerService(nullptr);
    std::mutex mutex;
    std::condition_variable changed;
    int fired = 0;
    std::unique_ptr<platform::IPeriodicTimer> timer;
    {
        std::lock_guard lock(mutex); // the expiry waits until the timer is stored
        timer = platform::StartPeriodicTimer(2, [&] {
            std::lock_guard inner(mutex);
            if (++fired == 5)
                timer.reset(); // destroyed from within its own expiry
            changed.notify_all();
        });
        ASSERT_NE(timer, nullptr);
    }
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10), [&] { return fired >= 5; }));
    // The expiry's own reset left timer null while the test held no lock on it.
    EXPECT_EQ(timer, nullptr);
    lock.unlock();
    // 20 ms covers ten 2-ms intervals, in which a timer destroyed from within its expiry must not
    // fire again.
    PumpFor(20);
    lock.lock();
    EXPECT_EQ(fired, 5);
}

} // namespace
