// The waits for another connection's lock on the settings store, and the folding of the
// write-ahead log back into the store. Internal to the registry.
//
// Threading: any thread; the moments a store was last found locked are shared by every
// connection of the process (atomics). A LockWait belongs to its object's connection.
#pragma once

#include "platform/Registry.h"

#include <cstdint>

namespace registry_detail {

// A writer waits this long for another connection's transaction before it gives up.
constexpr int BusyTimeoutMs = 5000;
// A reader waits only this long: readers of a store in write-ahead mode wait for nobody unless
// another process locks the whole file, and a start-up reads dozens of values, each of which
// would otherwise hold the window for seconds.
constexpr int ReadBusyTimeoutMs = 100;

// Milliseconds of the steady clock.
int64_t NowMs();

// How long a reader or a writer waits now for a store another connection holds locked, and
// the note that one gave up on it, which shortens the waits of the next moments.
int ReadWaitMs();
void NoteLocked();
int WriteWaitMs();
void NoteWriteLocked();

} // namespace registry_detail

// How long a statement of this object's connection waits for another connection's lock, and
// what it notes when it gives up.
struct TRegistry::LockWait {
    int limitMs = 0;
    bool write = false;
    int64_t sinceMs = 0; // when the statement found the lock

    static int Handler(void* context, int attempt);

    // Called after every commit with the number of pages in the write-ahead log: from 64 pages
    // on, copies the log back into the store and empties it. Copying back alone is not enough:
    // the first connection a process opens reads the whole log to rebuild its index and then
    // knows nothing of what was already copied, so the next writer would append to the log
    // instead of starting it anew, and with one short connection after another the log would
    // grow with every write (and every opening would read all of it). Emptied, it stays under
    // 64 pages. A reader of the moment is not waited for: the log is then copied back as far as
    // it can be, and the next commit empties it.
    static int FoldLog(void* context, sqlite3* db, const char* database, int pages);
};
