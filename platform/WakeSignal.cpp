#include "platform/WakeSignal.h"

#include "platform/MainThread.h"

#include <QSocketNotifier>

#include <cstdint>
#include <system_error>

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

TWakeSignal::TWakeSignal(std::function<void()> handler) : handler_(std::move(handler)) {
    fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Activated(); });
}

TWakeSignal::~TWakeSignal() {
    notifier_.reset();
    close(fd_);
}

void TWakeSignal::Raise() {
    // acq_rel: the raise is ordered after what the raising thread wrote before it.
    if (raised_.exchange(true, std::memory_order_acq_rel))
        return;
    const uint64_t one = 1;
    // Non-blocking: the counter cannot overflow from single increments before it is read.
    [[maybe_unused]] const ssize_t written = write(fd_, &one, sizeof one);
}

void TWakeSignal::Activated() {
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t got = read(fd_, &count, sizeof count);
    // Cleared before the handler looks at anything, so a raise during the handler wakes it again;
    // acq_rel pairs with the raise.
    raised_.exchange(false, std::memory_order_acq_rel);
    try {
        if (handler_)
            handler_();
    } catch (...) {
        platform::HandleException(std::current_exception());
    }
}
