// One-time initialisation: a state word in the INIT_ONCE, waiters on a
// process-wide condition.
#include <windows.h>
#include <win32/once.h>

#include <condition_variable>
#include <mutex>

namespace {

constexpr uintptr_t kStateMask = (1u << INIT_ONCE_CTX_RESERVED_BITS) - 1;
constexpr uintptr_t kRunning = 1;
constexpr uintptr_t kDone = 2;

// Waiting is rare (only while another thread runs an initialisation), so
// every INIT_ONCE shares one condition.
struct Waiters {
    std::mutex mutex;
    std::condition_variable changed;
};

Waiters& waiters() {
    static Waiters* instance = new Waiters;
    return *instance;
}

} // namespace

void WINAPI InitOnceInitialize(PINIT_ONCE initOnce) {
    if (initOnce)
        initOnce->Ptr = nullptr;
}

BOOL WINAPI InitOnceExecuteOnce(PINIT_ONCE initOnce, PINIT_ONCE_FN initFn, PVOID parameter,
                                LPVOID* context) {
    if (!initOnce || !initFn) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto* word = reinterpret_cast<uintptr_t*>(&initOnce->Ptr);
    for (;;) {
        uintptr_t seen = __atomic_load_n(word, __ATOMIC_ACQUIRE);
        if ((seen & kStateMask) == kDone) {
            if (context)
                *context = reinterpret_cast<void*>(seen & ~kStateMask);
            return TRUE;
        }
        if ((seen & kStateMask) == 0) {
            if (!__atomic_compare_exchange_n(word, &seen, kRunning, false, __ATOMIC_ACQ_REL,
                                             __ATOMIC_ACQUIRE))
                continue;
            void* made = nullptr;
            BOOL ok = initFn(initOnce, parameter, &made);
            uintptr_t result = ok ? (reinterpret_cast<uintptr_t>(made) & ~kStateMask) | kDone : 0;
            {
                std::lock_guard lock(waiters().mutex);
                __atomic_store_n(word, result, __ATOMIC_RELEASE);
            }
            waiters().changed.notify_all();
            if (ok && context)
                *context = reinterpret_cast<void*>(result & ~kStateMask);
            return ok ? TRUE : FALSE;
        }
        std::unique_lock lock(waiters().mutex);
        waiters().changed.wait(lock, [word] {
            return (__atomic_load_n(word, __ATOMIC_ACQUIRE) & kStateMask) != kRunning;
        });
    }
}
