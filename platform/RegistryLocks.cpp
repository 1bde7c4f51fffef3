#include "platform/RegistryLocks.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace registry_detail {

namespace {

// Once a writer gave up on a locked store, the writers of the next moments wait only this long:
// the values a close stores must not hold the window for half a minute.
constexpr int BriefWriteWaitMs = 250;
// Once a reader found the store locked, the readers of the next moments do not wait for it.
constexpr int64_t LockedPauseMs = 2000;

// Until when readers do not wait for a store found locked; any thread may read and note it, and
// a stale value only makes one reader wait once more or once less (relaxed order suffices).
std::atomic<int64_t> lockedUntilMs{0};

// The same for writers.
std::atomic<int64_t> writeLockedUntilMs{0};

} // namespace

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int ReadWaitMs() {
    return NowMs() < lockedUntilMs.load(std::memory_order_relaxed) ? 0 : ReadBusyTimeoutMs;
}

void NoteLocked() {
    lockedUntilMs.store(NowMs() + LockedPauseMs, std::memory_order_relaxed);
}

int WriteWaitMs() {
    return NowMs() < writeLockedUntilMs.load(std::memory_order_relaxed) ? BriefWriteWaitMs
                                                                        : BusyTimeoutMs;
}

void NoteWriteLocked() {
    writeLockedUntilMs.store(NowMs() + LockedPauseMs, std::memory_order_relaxed);
}

} // namespace registry_detail

using namespace registry_detail;

int TRegistry::LockWait::Handler(void* context, int attempt) {
    auto& wait = *static_cast<LockWait*>(context);
    const int64_t now = NowMs();
    if (attempt == 0)
        wait.sinceMs = now;
    const int64_t left = wait.sinceMs + wait.limitMs - now;
    if (left <= 0) {
        if (wait.write)
            NoteWriteLocked();
        else
            NoteLocked();
        return 0;
    }
    // Short naps first: most locks are let go within milliseconds.
    const int64_t napMs = std::min<int64_t>(left, attempt < 4 ? int64_t{1} << attempt : 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(napMs));
    return 1;
}

int TRegistry::LockWait::FoldLog(void* context, sqlite3* db, const char* database, int pages) {
    if (pages < 64)
        return SQLITE_OK;
    sqlite3_busy_handler(db, nullptr, nullptr);
    sqlite3_wal_checkpoint_v2(db, database, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
    sqlite3_busy_handler(db, &Handler, context);
    return SQLITE_OK;
}

void TRegistry::WaitForLocks(sqlite3* db, Access access) {
    if (!lockWait_)
        lockWait_ = std::make_unique<LockWait>();
    lockWait_->write = access == Access::Write;
    lockWait_->limitMs = access == Access::Write ? WriteWaitMs() : ReadWaitMs();
    if (lockWaitLimitMs_ >= 0)
        lockWait_->limitMs = std::min(lockWait_->limitMs, lockWaitLimitMs_);
    sqlite3_busy_handler(db, &LockWait::Handler, lockWait_.get());
}
