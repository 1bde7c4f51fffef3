// A periodic timer component whose expiries are delivered to the main thread (cmWindow), to a
// thread of its own (cmThread, optionally synchronised with the main thread) or straight from
// the system timer (cmCallback, which this platform refuses).
//
// Threading: create, destroy and set properties on the main thread. OnTimer runs on the main
// thread in cmWindow mode and in cmThread mode with Synchronize; on the timer's thread in
// cmThread mode without it (a handler there must not change the timer's properties). A property
// change stops what runs before it takes effect, so no expiry sees a half-changed timer; at most
// 10 cmWindow expiries wait for the main thread at a time, further ones are dropped.
#pragma once

#include "chain/MMDSPObj.h"
#include "output/MMWavOut.h" // TMMCBMode, shared with the wave output
#include "platform/MainThread.h"
#include "platform/PeriodicTimer.h"
#include "platform/Threads.h"

#include <atomic>
#include <cstdint>
#include <memory>

class TMMHiTimer;

// The thread that runs the expiries of a cmThread timer.
class TMMTimerThread : public TMMThreadEx {
public:
    explicit TMMTimerThread(TMMHiTimer* timer);

protected:
    void Execute() override;

private:
    friend class TMMHiTimer;
    void Deliver(TMMHiTimer* timer);

    TMMEvent wake_{false, false};
    TMMEvent started_{true, false};
    std::atomic<bool> stopping_{false};
    // Cleared by the timer when it stops this thread (on the main thread); acquire/release pairs
    // the timer's state with the thread that reads it.
    std::atomic<TMMHiTimer*> timer_;
};

class TMMHiTimer : public TMMNonVisualComponent {
public:
    // The private message of the timer's hidden window; wParam is the system timer's id.
    static constexpr uint32_t MessageTimer = 0x800A;
    // Expiries posted to the main thread and not yet handled, at most.
    static constexpr int MaxPosted = 10;

    explicit TMMHiTimer(TMMComponentOwner* owner);
    ~TMMHiTimer() override;
    const char* ClassName() const override { return "TMMHiTimer"; }

    bool Enabled() const { return enabled_.load(std::memory_order_relaxed); }
    void SetEnabled(bool value);
    int32_t Interval() const { return interval_; }
    void SetInterval(int32_t value); // milliseconds; 0 = no timer
    const TNotifyEvent& OnTimer() const { return onTimer_; }
    void SetOnTimer(TNotifyEvent value);
    TMMCBMode CallBackMode() const { return mode_; }
    void SetCallBackMode(TMMCBMode value);
    TThreadPriority Priority() const { return priority_; }
    void SetPriority(TThreadPriority value);
    bool Synchronize() const { return synchronize_.load(std::memory_order_relaxed); }
    void SetSynchronize(bool value);
    bool WaitForTerminate = false;

    // Stops whatever runs, then starts again as the properties say. Throws EOutOfResources when
    // no system timer can be had, EMMHiTimerError when the timer thread cannot be started.
    void UpdateTimer();
    // Raises OnTimer if assigned and Enabled.
    virtual void DoTimer();

    void SetDesigning(bool value) override;
    bool SetPublishedValue(std::string_view name, const TPropertyValue& value) override;

    // Whether a system timer runs, and the expiries waiting for the main thread.
    bool Running() const { return systemTimer_ != nullptr; }
    int PostedCount() const { return posted_.load(std::memory_order_relaxed); }

protected:
    void Destroying() override;

private:
    friend class TMMTimerThread;
    void Stop();
    void Start();
    void StopThread();
    void StartThread();
    void DestroyWindow();
    // The system timer's expiry, on its thread.
    void Expiry(uint64_t id);
    void HandleMessage(uint32_t message, intptr_t wParam);
    // A property change: stop, change, start again.
    template <typename F> void ChangeProperty(F&& change);

    std::atomic<bool> enabled_{true};
    int32_t interval_ = 1000;
    TNotifyEvent onTimer_;
    TMMCBMode mode_ = cmWindow;
    TThreadPriority priority_ = tpNormal;
    std::atomic<bool> synchronize_{true};

    uint64_t timerId_ = 0; // of the running system timer; 0 = none
    std::unique_ptr<platform::IPeriodicTimer> systemTimer_;
    std::unique_ptr<TMessageWindow> window_;
    int inWindowHandler_ = 0; // main thread: depth of OnTimer calls from the window
    // Posted by the system timer's thread, taken back on the main thread.
    std::atomic<int> posted_{0};
    std::unique_ptr<TMMTimerThread> thread_;
    bool inSyncCall_ = false; // main thread: OnTimer runs synchronised with the timer thread
    // Lets a handler that may have destroyed the timer find out.
    std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

// Makes "TMMHiTimer" known to descriptions of components.
void RegisterHiTimerClass();
