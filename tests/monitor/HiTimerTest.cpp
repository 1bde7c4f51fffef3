/*
 * Drives TMMHiTimer through a fake periodic timer service, which the tests fire by hand from any
 * thread, and through a main-thread message pump. The fixture installs the fake service and an
 * exception-collecting handler before each test. It destroys every owned component before it
 * removes those services. The cases check that a system timer is held only while interval, Enabled
 * and OnTimer allow delivery. They also check that queued expiries are capped at MaxPosted and
 * delivered on the main thread. Thread mode, a handler that stops or destroys its own timer, and
 * refused or throwing setups are covered too.
 */
#include "MonitorFakes.h"

#include "chain/MMMsgs.h"
#include "monitor/MMHTimer.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <string>
#include <vector>

namespace {

using namespace monitortest;

struct HiTimerTest : ::testing::Test {
    std::shared_ptr<FakeTimers> timers = std::make_shared<FakeTimers>();
    // Collects the text of every exception passed to the application handler.
    std::vector<std::string> shown;
    // Owns every timer that a test creates, so TearDown can destroy whatever a test leaves behind.
    TMMComponentOwner owner;

    void SetUp() override {
        platform::SetPeriodicTimerService(timers);
        platform::SetExceptionHandler([this](const std::string& text) { shown.push_back(text); });
    }
    void TearDown() override {
        // Components are destroyed while the fake service is still installed, so their timers are
        // released back to it.
        owner.DestroyComponents();
        PumpFor(5); // lets deferred deletions of hidden windows run
        platform::SetExceptionHandler(nullptr);
        platform::SetMessageBoxHandler(nullptr);
        platform::SetPeriodicTimerService(nullptr);
    }
};

TEST_F(HiTimerTest, HoldsASystemTimerOnlyWhenItCanDeliver) {
    struct Case {
        const char* what;
        int32_t interval;
        bool enabled;
        bool handler;
        bool running;
    };
    const std::vector<Case> cases = {
        {"defaults with a handler", 1000, true, true, true},
        {"interval 0", 0, true, true, false},
        {"disabled", 1000, false, true, false},
        {"no OnTimer", 1000, true, false, false},
    };
    for (const Case& c : cases) {
        auto* timer = new TMMHiTimer(&owner);
        timer->SetInterval(c.interval);
        timer->SetEnabled(c.enabled);
        if (c.handler)
            timer->SetOnTimer([](TObject*) {});
        EXPECT_EQ(timer->Running(), c.running) << c.what;
        // LiveCount is keyed by interval, so the interval-0 case checks that no timer was opened
        // for 0.
        EXPECT_EQ(timers->LiveCount(c.interval), c.running ? 1 : 0) << c.what;
        DestroyComponent(timer);
        EXPECT_EQ(timers->LiveCount(c.interval), 0) << c.what;
    }
}

// 50 expiries are fired while nothing pumps. Only MaxPosted of them are queued, and the rest are
// dropped.
TEST_F(HiTimerTest, ABlockedMainThreadGetsABurstOfTenAtMost) {
    auto* timer = new TMMHiTimer(&owner);
    timer->SetInterval(20);
    int delivered = 0;
    bool allOnMain = true;
    timer->SetOnTimer([&](TObject* sender) {
        EXPECT_EQ(sender, timer);
        allOnMain = allOnMain && platform::IsMainThread();
        ++delivered;
    });
    // One second of 20 ms expiries while the main thread does not look at its queue.
    std::thread systemTimer([&] {
        for (int i = 0; i < 50; ++i)
            timers->Fire(20);
    });
    systemTimer.join();
    EXPECT_EQ(timer->PostedCount(), TMMHiTimer::MaxPosted);
    EXPECT_EQ(delivered, 0);
    // Delivery happens only when the main thread pumps its queue, and each delivered expiry lowers
    // PostedCount.
    ASSERT_TRUE(PumpUntil([&] { return timer->PostedCount() == 0; }));
    PumpFor(10);
    EXPECT_EQ(delivered, 10);
    EXPECT_TRUE(allOnMain);

    // Delivered expiries make room again.
    timers->Fire(20);
    ASSERT_TRUE(PumpUntil([&] { return delivered == 11; }));
}

TEST_F(HiTimerTest, WindowDeliveryFromTheRealTimerReachesTheMainThread) {
    // Clearing the fake service makes the timer use the real platform timer, at 5 ms.
    platform::SetPeriodicTimerService(nullptr);
    auto* timer = new TMMHiTimer(&owner);
    timer->SetInterval(5);
    int delivered = 0;
    bool allOnMain = true;
    timer->SetOnTimer([&](TObject*) {
        allOnMain = allOnMain && platform::IsMainThread();
        ++delivered;
    });
    ASSERT_TRUE(PumpUntil([&] { return delivered >= 3; }));
    EXPECT_TRUE(allOnMain);
    timer->SetEnabled(false);
    EXPECT_FALSE(timer->Running());
    const int stopped = delivered;
    PumpFor(30);
    EXPECT_EQ(delivered, stopped) << "pending expiries are dropped with the timer";
}

TEST_F(HiTimerTest, ThreadModeDeliversSynchronisedOrOnItsOwnThread) {
    for (const bool synchronize : {true, false}) {
        auto* timer = new TMMHiTimer(&owner);
        timer->SetCallBackMode(cmThread);
        timer->SetSynchronize(synchronize);
        timer->SetPriority(tpHigher);
        timer->SetInterval(20);
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<bool> onMain;
        timer->SetOnTimer([&](TObject*) {
            std::lock_guard lock(mutex);
            onMain.push_back(platform::IsMainThread());
            changed.notify_all();
        });
        ASSERT_TRUE(timer->Running());
        timers->Fire(20);
        // Synchronised delivery waits for the main thread, so the test must pump. Unsynchronised
        // delivery runs on the timer's thread, so the test just waits on the condition variable.
        if (synchronize) {
            ASSERT_TRUE(PumpUntil([&] {
                std::lock_guard lock(mutex);
                return onMain.size() == 1;
            }));
        } else {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(10),
                                         [&] { return onMain.size() == 1; }));
        }
        {
            std::lock_guard lock(mutex);
            EXPECT_EQ(onMain[0], synchronize);
        }
        DestroyComponent(timer);
    }
}

TEST_F(HiTimerTest, ASynchronisedHandlerMayStopItsTimer) {
    auto* timer = new TMMHiTimer(&owner);
    timer->SetCallBackMode(cmThread);
    timer->WaitForTerminate = true; // the handler's own thread cannot be waited for all the same
    timer->SetInterval(20);
    int delivered = 0;
    timer->SetOnTimer([&](TObject*) {
        ++delivered;
        // The handler disables its own timer while a synchronised call is still in progress.
        timer->SetEnabled(false);
    });
    timers->Fire(20);
    ASSERT_TRUE(PumpUntil([&] { return delivered == 1; }));
    EXPECT_FALSE(timer->Running());
    timer->SetEnabled(true); // a new thread starts
    timers->Fire(20);
    ASSERT_TRUE(PumpUntil([&] { return delivered == 2; }));
}

// The second expiry is already queued when the first handler destroys the timer. It must be
// dropped, which leaves one delivery and an empty owner.
TEST_F(HiTimerTest, AHandlerMayDestroyItsTimer) {
    auto* timer = new TMMHiTimer(&owner);
    timer->SetInterval(20);
    int delivered = 0;
    timer->SetOnTimer([&](TObject*) {
        ++delivered;
        DestroyComponent(timer);
    });
    timers->Fire(20);
    timers->Fire(20);
    ASSERT_TRUE(PumpUntil([&] { return delivered == 1; }));
    PumpFor(10);
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(owner.Components().empty());
}

TEST_F(HiTimerTest, CallbackModeIsRefusedHere) {
    std::vector<std::string> boxes;
    platform::SetMessageBoxHandler([&](const std::string& text, const std::string& caption) {
        boxes.push_back(caption + ": " + text);
    });
    auto* timer = new TMMHiTimer(&owner);
    timer->SetCallBackMode(cmThread);
    // cmCallback is rejected with a message box, and the mode stays cmThread.
    timer->SetCallBackMode(cmCallback);
    EXPECT_EQ(timer->CallBackMode(), cmThread);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], "TMMHiTimer: \"CallBacks\" are called at interrupt time !\n\rThis is "
                        "currently only supported under Windows 95");
}

TEST_F(HiTimerTest, FailuresAreReported) {
    auto* timer = new TMMHiTimer(&owner);
    // Setting a handler is what starts the system timer, so a refusing service makes SetOnTimer
    // throw.
    timers->refuse = true;
    try {
        timer->SetOnTimer([](TObject*) {});
        FAIL() << "no system timer, no error";
    } catch (const EOutOfResources& error) {
        EXPECT_STREQ(error.what(), "Not enough timers available");
    }
    EXPECT_FALSE(timer->Running());
    timers->refuse = false;

    // An exception in OnTimer goes to the application's handler, and delivery goes on.
    int delivered = 0;
    // Each throw is passed to the handler installed in SetUp, so it lands in shown. Later expiries
    // are still delivered.
    timer->SetOnTimer([&](TObject*) {
        ++delivered;
        throw EMMError("handler failed");
    });
    timers->Fire(1000);
    timers->Fire(1000);
    ASSERT_TRUE(PumpUntil([&] { return delivered == 2; }));
    EXPECT_EQ(shown, (std::vector<std::string>{"handler failed", "handler failed"}));
    EXPECT_EQ(timer->PostedCount(), 0);
}

TEST_F(HiTimerTest, PropertiesComeFromADescription) {
    // Registration lets the owner create a component from the class name "TMMHiTimer" in the
    // description.
    RegisterHiTimerClass();
    TComponentsDescription description;
    description.components.push_back({"TMMHiTimer",
                                      "HiTimer1",
                                      {{"Interval", int64_t{20}},
                                       {"CallBackMode", std::string("cmThread")},
                                       {"Priority", std::string("tpHighest")},
                                       {"Synchronize", false},
                                       {"WaitForTerminate", true},
                                       {"Enabled", false}}});
    owner.Load(description);
    auto* timer = owner.Find<TMMHiTimer>("HiTimer1");
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->Interval(), 20);
    EXPECT_EQ(timer->CallBackMode(), cmThread);
    EXPECT_EQ(timer->Priority(), tpHighest);
    EXPECT_FALSE(timer->Synchronize());
    EXPECT_TRUE(timer->WaitForTerminate);
    EXPECT_FALSE(timer->Enabled());
}

} // namespace
