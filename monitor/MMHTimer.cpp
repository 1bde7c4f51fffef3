#include "monitor/MMHTimer.h"

#include "chain/MMMsgs.h"
#include "monitor/MMTiming.h"

#include <algorithm>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr int ThreadStartWaitMs = 5000;

// Timer threads that were stopped without waiting for them (from inside their own handler, or
// by choice): freed once they have finished. Never destroyed, so that the process may end while
// one of them still waits for the main thread.
struct RetiredThreads {
    std::mutex mutex;
    std::vector<std::unique_ptr<TMMTimerThread>> threads;
};
RetiredThreads& Retired() {
    static auto* retired = new RetiredThreads;
    return *retired;
}

void Retire(std::unique_ptr<TMMTimerThread> thread) {
    std::lock_guard lock(Retired().mutex);
    Retired().threads.push_back(std::move(thread));
}

void ReapRetiredThreads() {
    std::vector<std::unique_ptr<TMMTimerThread>> finished;
    {
        std::lock_guard lock(Retired().mutex);
        auto& threads = Retired().threads;
        auto split = std::stable_partition(threads.begin(), threads.end(),
                                           [](const auto& thread) { return !thread->Finished(); });
        std::move(split, threads.end(), std::back_inserter(finished));
        threads.erase(split, threads.end());
    }
    // Joined outside the lock; they have finished already.
}

std::atomic<uint64_t> lastTimerId{0};

} // namespace

// ---- TMMTimerThread -------------------------------------------------------------------------

TMMTimerThread::TMMTimerThread(TMMHiTimer* timer) : TMMThreadEx(true), timer_(timer) {}

void TMMTimerThread::Execute() {
    started_.SetEvent();
    for (;;) {
        if (Terminated() || stopping_.load(std::memory_order_acquire))
            break;
        TMMHiTimer* timer = timer_.load(std::memory_order_acquire);
        if (timer == nullptr)
            break;
        wake_.WaitFor(-1);
        if (Terminated() || stopping_.load(std::memory_order_acquire))
            break;
        timer = timer_.load(std::memory_order_acquire);
        if (timer == nullptr)
            break;
        try {
            Deliver(timer);
        } catch (...) {
            platform::HandleException(std::current_exception()); // delivery goes on
        }
    }
    timer_.store(nullptr, std::memory_order_release);
}

void TMMTimerThread::Deliver(TMMHiTimer* timer) {
    if (!timer->Synchronize()) {
        // The timer waits for this thread before it changes or goes, so it is whole here.
        timer->DoTimer();
        return;
    }
    Synchronize([this] {
        // On the main thread, where the timer clears timer_ when it stops this thread.
        TMMHiTimer* current = timer_.load(std::memory_order_acquire);
        if (current == nullptr || stopping_.load(std::memory_order_acquire))
            return;
        std::weak_ptr<int> alive = current->lifetime_;
        current->inSyncCall_ = true;
        try {
            current->DoTimer();
        } catch (...) {
            if (!alive.expired())
                current->inSyncCall_ = false;
            throw;
        }
        if (!alive.expired()) // the handler may have destroyed the timer
            current->inSyncCall_ = false;
    });
}

// ---- TMMHiTimer -----------------------------------------------------------------------------

TMMHiTimer::TMMHiTimer(TMMComponentOwner* owner) : TMMNonVisualComponent(owner) {}

TMMHiTimer::~TMMHiTimer() {
    onTimer_ = nullptr;
    enabled_.store(false, std::memory_order_relaxed);
    Stop();
}

void TMMHiTimer::Destroying() {
    onTimer_ = nullptr;
    enabled_.store(false, std::memory_order_relaxed);
    Stop();
    TMMNonVisualComponent::Destroying();
}

template <typename F> void TMMHiTimer::ChangeProperty(F&& change) {
    if (IsDesigning()) {
        change();
        return;
    }
    // Stopped first: the expiry threads read these properties.
    Stop();
    change();
    Start();
}

void TMMHiTimer::SetEnabled(bool value) {
    if (value == Enabled())
        return;
    ChangeProperty([&] { enabled_.store(value, std::memory_order_relaxed); });
}

void TMMHiTimer::SetInterval(int32_t value) {
    if (value == interval_)
        return;
    ChangeProperty([&] { interval_ = value; });
}

void TMMHiTimer::SetOnTimer(TNotifyEvent value) {
    ChangeProperty([&] { onTimer_ = std::move(value); });
}

void TMMHiTimer::SetCallBackMode(TMMCBMode value) {
    if (value == cmCallback) {
        // Expiries here come from a timer thread, never from interrupt time.
        platform::ShowMessageBox("\"CallBacks\" are called at interrupt time !\n\rThis is "
                                 "currently only supported under Windows 95",
                                 "TMMHiTimer");
        return;
    }
    if (value == mode_)
        return;
    ChangeProperty([&] { mode_ = value; });
}

void TMMHiTimer::SetPriority(TThreadPriority value) {
    priority_ = value;
    if (thread_)
        thread_->SetPriority(value);
}

void TMMHiTimer::SetSynchronize(bool value) {
    if (value == Synchronize())
        return;
    // The timer thread reads it per expiry; changed while it is stopped.
    ChangeProperty([&] { synchronize_.store(value, std::memory_order_relaxed); });
}

void TMMHiTimer::SetDesigning(bool value) {
    const bool was = IsDesigning();
    TMMNonVisualComponent::SetDesigning(value);
    if (was && !value)
        UpdateTimer();
}

void TMMHiTimer::UpdateTimer() {
    if (IsDesigning())
        return;
    Stop();
    Start();
}

void TMMHiTimer::DoTimer() {
    if (!Enabled() || !onTimer_)
        return;
    // A copy: the handler may assign OnTimer, which must not destroy the handler that runs.
    const TNotifyEvent handler = onTimer_;
    handler(this);
}

void TMMHiTimer::Stop() {
    // The system timer first: its expiry hands work to the window or the thread.
    systemTimer_.reset();
    timerId_ = 0;
    StopThread();
    DestroyWindow();
    ReapRetiredThreads();
}

void TMMHiTimer::Start() {
    if (interval_ <= 0 || !Enabled() || !onTimer_)
        return;
    if (mode_ == cmWindow) {
        window_ =
            std::make_unique<TMessageWindow>([this](uint32_t message, intptr_t wParam, intptr_t) {
                HandleMessage(message, wParam);
            });
    } else if (mode_ == cmThread) {
        StartThread();
    }
    const uint64_t id = ++lastTimerId;
    systemTimer_ = platform::StartPeriodicTimer(interval_, [this, id] { Expiry(id); });
    if (!systemTimer_) {
        StopThread();
        DestroyWindow();
        throw EOutOfResources();
    }
    timerId_ = id;
}

void TMMHiTimer::StartThread() {
    auto fail = [] { throw EMMHiTimerError("HiTimer:\n\r" + LoadResStr(SCouldNotCreateThread)); };
    auto thread = std::make_unique<TMMTimerThread>(this);
    thread->SetPriority(priority_);
    try {
        thread->Resume();
    } catch (const std::system_error&) {
        fail();
    }
    if (!thread->started_.WaitFor(ThreadStartWaitMs)) {
        thread->stopping_.store(true, std::memory_order_release);
        thread->timer_.store(nullptr, std::memory_order_release);
        thread->wake_.SetEvent();
        Retire(std::move(thread));
        fail();
    }
    thread_ = std::move(thread);
}

void TMMHiTimer::StopThread() {
    if (!thread_)
        return;
    std::unique_ptr<TMMTimerThread> thread = std::move(thread_);
    thread->stopping_.store(true, std::memory_order_release);
    thread->Terminate();
    // Cleared at once: a synchronised delivery still waiting for the main thread then finds no
    // timer and returns.
    thread->timer_.store(nullptr, std::memory_order_release);
    thread->wake_.SetEvent();
    // It cannot be waited for from inside its own handler (it waits for that handler).
    const bool fromItsHandler = inSyncCall_ || thread->IsCurrentThread();
    if (fromItsHandler) {
        Retire(std::move(thread));
        return;
    }
    if (!Synchronize()) {
        // It runs OnTimer on its own thread with this timer: it must be done before the timer
        // changes or goes.
        thread->WaitFor(-1);
        return;
    }
    if (WaitForTerminate && thread->WaitFor(ThreadStartWaitMs))
        return;
    Retire(std::move(thread)); // finishes on its own; it reaches the timer only through timer_
}

void TMMHiTimer::DestroyWindow() {
    if (!window_)
        return;
    window_->RemovePendingMessages(MessageTimer);
    if (inWindowHandler_ > 0)
        window_.release()->deleteLater(); // not inside its own event handler
    else
        window_.reset();
    posted_.store(0, std::memory_order_relaxed);
}

void TMMHiTimer::Expiry(uint64_t id) {
    switch (mode_) {
    case cmWindow:
        // The count bounds the burst a busy main thread sees afterwards. Relaxed: the posted
        // message itself carries what the main thread needs.
        if (posted_.fetch_add(1, std::memory_order_relaxed) >= MaxPosted) {
            posted_.fetch_sub(1, std::memory_order_relaxed); // dropped
            return;
        }
        window_->PostMessage(MessageTimer, static_cast<intptr_t>(id));
        break;
    case cmThread:
        thread_->wake_.SetEvent();
        break;
    case cmCallback:
        try {
            DoTimer();
        } catch (...) {
            platform::HandleException(std::current_exception());
        }
        break;
    }
}

void TMMHiTimer::HandleMessage(uint32_t message, intptr_t wParam) {
    if (message != MessageTimer || static_cast<uint64_t>(wParam) != timerId_ || timerId_ == 0)
        return;
    std::weak_ptr<int> alive = lifetime_;
    const uint64_t id = timerId_;
    std::exception_ptr error;
    ++inWindowHandler_;
    try {
        DoTimer();
    } catch (...) {
        error = std::current_exception();
    }
    if (!alive.expired()) { // the handler may have destroyed the timer
        --inWindowHandler_;
        // Taken back unless the handler restarted the timer, which began a new count.
        if (timerId_ == id)
            posted_.fetch_sub(1, std::memory_order_relaxed);
    }
    if (error)
        platform::HandleException(error);
}

bool TMMHiTimer::SetPublishedValue(std::string_view name, const TPropertyValue& value) {
    const auto* number = std::get_if<int64_t>(&value);
    const auto* flag = std::get_if<bool>(&value);
    if (name == "Enabled" && flag != nullptr) {
        SetEnabled(*flag);
        return true;
    }
    if (name == "Interval" && number != nullptr) {
        SetInterval(static_cast<int32_t>(std::clamp<int64_t>(*number, INT32_MIN, INT32_MAX)));
        return true;
    }
    if (name == "CallBackMode") {
        TMMCBMode mode{};
        if (!EnumValue(value, CallBackModeNames, mode))
            return false;
        SetCallBackMode(mode);
        return true;
    }
    if (name == "Priority") {
        TThreadPriority priority{};
        if (!EnumValue(value, ThreadPriorityNames, priority))
            return false;
        SetPriority(priority);
        return true;
    }
    if (name == "Synchronize" && flag != nullptr) {
        SetSynchronize(*flag);
        return true;
    }
    if (name == "WaitForTerminate" && flag != nullptr) {
        WaitForTerminate = *flag;
        return true;
    }
    return TMMNonVisualComponent::SetPublishedValue(name, value);
}

void RegisterHiTimerClass() {
    RegisterComponentClass("TMMHiTimer", [](TMMComponentOwner* owner) -> TMMComponent* {
        return new TMMHiTimer(owner);
    });
}
