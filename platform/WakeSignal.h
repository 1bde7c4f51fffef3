// A wake-up for the main thread that any thread may raise without allocating or blocking (an
// audio service thread may raise it per buffer). Raises that come before the handler runs are
// folded into one run.
//
// Threading: create and destroy on the main thread; Raise from any thread; the handler runs on
// the main thread from its event loop.
#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <memory>

class QSocketNotifier;

class TWakeSignal : public QObject {
public:
    explicit TWakeSignal(std::function<void()> handler);
    ~TWakeSignal() override;
    TWakeSignal(const TWakeSignal&) = delete;
    TWakeSignal& operator=(const TWakeSignal&) = delete;

    void Raise();

private:
    void Activated();

    std::function<void()> handler_;
    int fd_ = -1; // an eventfd the main thread's event loop watches
    std::unique_ptr<QSocketNotifier> notifier_;
    // True from a Raise until the handler begins: later raises need no second write.
    std::atomic<bool> raised_{false};
};
