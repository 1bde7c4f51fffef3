// The block pool of the wave output: buffer memory reused across start/stop cycles, so that
// a start after the first allocates nothing.
//
// Threading: every member may be called from any thread; the pool's own mutex guards it.
#pragma once

#include <cstddef>
#include <mutex>
#include <vector>

// Pooled buffer memory: blocks are reused across start/stop cycles.
class TMMAllocator {
public:
    ~TMMAllocator();
    // A zero-filled block of at least `bytes` (an exact free fit first, else the first free one
    // large enough, else a new one). Throws EOutOfMemory.
    void* Alloc(std::size_t bytes);
    void Free(void* block);
    void FreeAll();
    std::size_t BlockCount() const;

private:
    struct Block {
        void* address;
        std::size_t size;
        int useCount;
    };
    mutable std::mutex mutex_;
    std::vector<Block> blocks_;
};
