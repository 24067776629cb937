// Global memory blocks: sized heap blocks behind handles that can be locked.
#include <win32/memory.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>

namespace {

struct Block {
    SIZE_T size;
    std::atomic<unsigned> locks;
    alignas(std::max_align_t) unsigned char data[1];
};

constexpr size_t kDataOffset = offsetof(Block, data);

// Live handles, so that a stale or foreign handle is refused rather than
// freed twice.
std::mutex g_mutex;
std::unordered_set<Block*>& liveBlocks() {
    static auto* blocks = new std::unordered_set<Block*>;
    return *blocks;
}

Block* lookup(HGLOBAL h) {
    Block* b = static_cast<Block*>(h);
    std::lock_guard lock(g_mutex);
    return liveBlocks().count(b) ? b : nullptr;
}

} // namespace

WIN32_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes) {
    if (dwBytes > SIZE_MAX - kDataOffset)
        return nullptr;
    void* raw = (uFlags & GMEM_ZEROINIT) ? std::calloc(1, kDataOffset + (dwBytes ? dwBytes : 1))
                                         : std::malloc(kDataOffset + (dwBytes ? dwBytes : 1));
    if (!raw)
        return nullptr;
    Block* b = static_cast<Block*>(raw);
    b->size = dwBytes;
    new (&b->locks) std::atomic<unsigned>(0);
    std::lock_guard lock(g_mutex);
    liveBlocks().insert(b);
    return b;
}

WIN32_API LPVOID GlobalLock(HGLOBAL hMem) {
    Block* b = lookup(hMem);
    if (!b)
        return nullptr;
    b->locks.fetch_add(1);
    return b->data;
}

WIN32_API BOOL GlobalUnlock(HGLOBAL hMem) {
    Block* b = lookup(hMem);
    if (!b)
        return FALSE;
    unsigned locks = b->locks.load();
    while (locks > 0 && !b->locks.compare_exchange_weak(locks, locks - 1)) {
    }
    return locks > 1 ? TRUE : FALSE; // FALSE once the block is unlocked
}

WIN32_API SIZE_T GlobalSize(HGLOBAL hMem) {
    Block* b = lookup(hMem);
    return b ? b->size : 0;
}

WIN32_API HGLOBAL GlobalFree(HGLOBAL hMem) {
    if (!hMem)
        return nullptr;
    Block* b = static_cast<Block*>(hMem);
    {
        std::lock_guard lock(g_mutex);
        if (!liveBlocks().erase(b))
            return hMem;
    }
    std::free(b);
    return nullptr;
}
