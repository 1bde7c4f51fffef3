// Waiting in a test for what the main thread's events bring about.
#pragma once

#include "platform/MainThread.h"
#include "platform/Threads.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <thread>

namespace testsupport {

// Processes the main thread's events until done() holds or the bound passes; whether it held.
inline bool PumpUntil(const std::function<bool()>& done, int boundMs = 10000) {
    const int64_t deadline = MonotonicMilliseconds() + boundMs;
    while (!done()) {
        if (MonotonicMilliseconds() > deadline)
            return false;
        platform::ProcessMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

} // namespace testsupport
