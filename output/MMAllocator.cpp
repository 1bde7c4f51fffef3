/*
 * Keeps each block for reuse: Free only marks a block unused, and only FreeAll or the destructor
 * returns memory to the system.
 */
#include "output/MMAllocator.h"

#include "platform/GlobalMem.h"

#include <cstring>

TMMAllocator::~TMMAllocator() {
    FreeAll();
}

void* TMMAllocator::Alloc(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    Block* fit = nullptr;
    for (Block& block : blocks_) {
        if (block.useCount != 0 || block.size < bytes)
            continue;
        if (block.size == bytes) {
            fit = &block;
            break;
        }
        // A larger free block is the fallback, and an exact fit wins. With free blocks of 100 and
        // 64 bytes, a request for 64 takes the 64-byte block, and a request for 50 takes the
        // 100-byte one.
        if (fit == nullptr)
            fit = &block;
    }
    if (fit == nullptr) {
        blocks_.push_back({GlobalAllocMem(bytes), bytes, 0});
        fit = &blocks_.back();
    }
    fit->useCount = 1;
    // Clears the whole block, which may be larger than the bytes requested.
    std::memset(fit->address, 0, fit->size);
    return fit->address;
}

void TMMAllocator::Free(void* address) {
    std::lock_guard lock(mutex_);
    for (Block& block : blocks_)
        if (block.address == address)
            block.useCount = 0;
}

void TMMAllocator::FreeAll() {
    std::lock_guard lock(mutex_);
    for (Block& block : blocks_)
        GlobalFreeMem(block.address);
    blocks_.clear();
}

std::size_t TMMAllocator::BlockCount() const {
    std::lock_guard lock(mutex_);
    return blocks_.size();
}
