// Mutexes, events and semaphores, named ones in shared memory under the
// machine's runtime folder; critical sections.
#include <windows.h>

#include <cerrno>
#include <dlfcn.h>
#include <condition_variable>
#include <mutex>
#include <new>
#include <pthread.h>
#include <sys/random.h>
#include <unistd.h>

#include "internal/futex.h"
#include "internal/named.h"
#include "internal/object.h"
#include "internal/text.h"

namespace win32 {
namespace {

using Kind = NamedKind;

// The owner and its recursion count are the object's own: the process-shared
// mutex below is taken once, by the first take of its owner.
struct MutexState {
    std::atomic<uint32_t> seq{0};   // bumped on every release
    std::atomic<uint64_t> owner{0}; // threadToken() of the owner; 0 when free
    std::atomic<uint32_t> count{0}; // the owner's takes not yet released
    pthread_mutex_t mutex;
};

// This thread, told apart from every other thread of the machine, also from
// an earlier one that had its thread id (an owner that ended holding a mutex
// leaves its token behind): the thread id and a random half. The child of a
// fork makes its own.
thread_local uint64_t t_token = 0;

uint64_t threadToken() {
    static const int forks = pthread_atfork(nullptr, nullptr, [] { t_token = 0; });
    (void)forks;
    if (!t_token) {
        uint32_t nonce = 0;
        if (getrandom(&nonce, sizeof nonce, 0) != ssize_t(sizeof nonce))
            nonce = uint32_t(reinterpret_cast<uintptr_t>(&nonce) >> 4) ^ uint32_t(getpid());
        t_token = uint64_t(nonce | 1) << 32 | uint32_t(gettid());
    }
    return t_token;
}

struct SemaphoreState {
    std::atomic<uint32_t> seq{0};
    std::atomic<int32_t> count{0};
    int32_t maximum = 0;
};

// The process-shared robust mutex behind a Windows mutex. Under
// ThreadSanitizer the C library's functions are called past its
// interceptors, which take a mutex owned by another process, or received
// from an owner that died, for misuse; the happens-before edge a mutex gives
// is made visible through the state's sequence word instead.
#if defined(__SANITIZE_THREAD__)
#define OSTWICK_PLAIN_MUTEX_CALLS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTWICK_PLAIN_MUTEX_CALLS 1
#endif
#endif

#ifdef OSTWICK_PLAIN_MUTEX_CALLS
template <class Function> Function plain(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}
#define MUTEX_CALL(name, ...)                                                                      \
    ([&] {                                                                                         \
        static auto function = plain<decltype(&::name)>(#name);                                    \
        return function(__VA_ARGS__);                                                              \
    }())
#else
#define MUTEX_CALL(name, ...) ::name(__VA_ARGS__)
#endif

void initialiseMutex(MutexState* state) {
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_ERRORCHECK);
    pthread_mutexattr_setpshared(&attributes, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attributes, PTHREAD_MUTEX_ROBUST);
    MUTEX_CALL(pthread_mutex_init, &state->mutex, &attributes);
    pthread_mutexattr_destroy(&attributes);
}

// ---- objects -----------------------------------------------------------------

class Mutex : public Waitable {
public:
    // An unnamed mutex, owned by the calling thread when `owned`.
    explicit Mutex(bool owned)
        : own_(std::make_unique<MutexState>()), state_(own_.get()), held_(&ownHeld_) {
        initialiseMutex(state_);
        if (owned)
            taken(MUTEX_CALL(pthread_mutex_lock, &state_->mutex)); // nobody else sees it yet
    }
    // A named one; `owned` when the creation step took it for this thread.
    Mutex(MutexState* state, std::shared_ptr<Segment> segment, bool owned = false)
        : state_(state), segment_(std::move(segment)), held_(&segment_->heldHere) {
        if (owned)
            held_->fetch_add(1);
    }
    ~Mutex() override {
        if (!own_)
            return;
        if (ownHeld_.load() == 0) {
            MUTEX_CALL(pthread_mutex_destroy, &own_->mutex);
        } else {
            (void)own_.release(); // still held: its owner's robust list runs through it
        }
    }

    // The creation step of a named mutex created owned: takes the fresh
    // state for the calling thread before any other thread can reach it.
    static void takeFresh(MutexState* state) {
        MUTEX_CALL(pthread_mutex_lock, &state->mutex);
        state->owner.store(threadToken(), std::memory_order_relaxed);
        state->count.store(1, std::memory_order_relaxed);
    }

    Taken tryTake() override {
        if (ownedHere())
            return again();
        return taken(MUTEX_CALL(pthread_mutex_trylock, &state_->mutex));
    }
    void giveBack() override { release(); }
    std::atomic<uint32_t>* wakeWord() override { return &state_->seq; }
    bool polled() const override { return true; } // an owner's end wakes nobody
    Taken waitAlone(const Deadline& deadline) override {
        if (ownedHere())
            return again();
        if (deadline.infinite())
            return taken(MUTEX_CALL(pthread_mutex_lock, &state_->mutex));
        timespec at = deadline.realtime();
        return taken(MUTEX_CALL(pthread_mutex_timedlock, &state_->mutex, &at));
    }

    bool release() {
        if (!ownedHere())
            return false;
        if (state_->count.fetch_sub(1, std::memory_order_relaxed) > 1)
            return true; // still held by an outer take
        state_->owner.store(0, std::memory_order_relaxed);
        state_->seq.fetch_add(1, std::memory_order_acq_rel); // before the unlock: see above
        MUTEX_CALL(pthread_mutex_unlock, &state_->mutex);
        held_->fetch_sub(1);
        futexWakeAll(&state_->seq);
        return true;
    }

private:
    bool ownedHere() const {
        return state_->owner.load(std::memory_order_relaxed) == threadToken();
    }
    Taken again() {
        state_->count.fetch_add(1, std::memory_order_relaxed);
        return Taken::Yes;
    }
    Taken taken(int result) {
        if (result != 0 && result != EOWNERDEAD)
            return Taken::No;
        if (result == EOWNERDEAD) { // its owner ended holding it: now ours
            MUTEX_CALL(pthread_mutex_consistent, &state_->mutex);
            // An unnamed mutex's owner was a thread of this process, whose
            // hold the kernel has let go: it no longer counts.
            if (own_)
                held_->fetch_sub(1);
        }
        state_->seq.load(std::memory_order_acquire);
        state_->owner.store(threadToken(), std::memory_order_relaxed);
        state_->count.store(1, std::memory_order_relaxed);
        held_->fetch_add(1);
        return result == 0 ? Taken::Yes : Taken::Abandoned;
    }

    std::unique_ptr<MutexState> own_;
    MutexState* state_;
    std::shared_ptr<Segment> segment_;
    std::atomic<int> ownHeld_{0};
    std::atomic<int>* held_; // ownHeld_, or the segment's count for a named mutex
};

class Semaphore : public Waitable {
public:
    Semaphore(LONG initial, LONG maximum)
        : own_(std::make_unique<SemaphoreState>()), state_(own_.get()) {
        state_->count.store(initial);
        state_->maximum = maximum;
    }
    Semaphore(SemaphoreState* state, std::shared_ptr<Segment> segment)
        : state_(state), segment_(std::move(segment)) {}

    Taken tryTake() override {
        int32_t count = state_->count.load();
        while (count > 0) {
            if (state_->count.compare_exchange_weak(count, count - 1))
                return Taken::Yes;
        }
        return Taken::No;
    }
    void giveBack() override { release(1, nullptr); }
    std::atomic<uint32_t>* wakeWord() override { return &state_->seq; }

    bool release(LONG count, LONG* previous) {
        int32_t current = state_->count.load();
        do {
            if (count <= 0 || count > state_->maximum - current) {
                SetLastError(count <= 0 ? ERROR_INVALID_PARAMETER : ERROR_TOO_MANY_POSTS);
                return false;
            }
        } while (!state_->count.compare_exchange_weak(current, current + count));
        if (previous)
            *previous = current;
        state_->seq.fetch_add(1);
        futexWakeAll(&state_->seq);
        return true;
    }

private:
    std::unique_ptr<SemaphoreState> own_;
    SemaphoreState* state_;
    std::shared_ptr<Segment> segment_;
};

// Creates or opens a named object of the kind, or an unnamed one; sets the
// last error to ERROR_ALREADY_EXISTS or 0 the way CreateXxx does.
constexpr size_t kStateSize = 256;
static_assert(sizeof(MutexState) <= kStateSize && sizeof(Event::State) <= kStateSize &&
              sizeof(SemaphoreState) <= kStateSize);

template <class Make, class Fresh>
HANDLE createNamed(LPCWSTR name, Kind kind, bool create, Fresh fresh, Make make) {
    bool existed = false;
    auto segment = acquireSegment(name, kind, create, kStateSize, fresh, existed);
    if (!segment)
        return nullptr;
    HANDLE handle = insertHandle(make(segment->state(), segment, existed));
    SetLastError(create && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

// OpenXxxW: the named object of that kind, wrapped as Object around State.
template <class Object, class State> HANDLE openNamed(LPCWSTR name, Kind kind) {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return createNamed(
        name, kind, false, [](void*) {},
        [](void* state, std::shared_ptr<Segment> segment, bool) {
            return std::make_shared<Object>(static_cast<State*>(state), segment);
        });
}

} // namespace
} // namespace win32

using namespace win32;

HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES, BOOL initialOwner, LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_SUCCESS);
        return insertHandle(std::make_shared<Mutex>(initialOwner != FALSE));
    }
    // A new mutex is taken inside the creation step, under the machine-wide
    // lock, so no other process can take it first; an existing one is not.
    return createNamed(
        name, Kind::Mutex, true,
        [&](void* state) {
            auto* fresh = new (state) MutexState;
            initialiseMutex(fresh);
            if (initialOwner)
                Mutex::takeFresh(fresh);
        },
        [&](void* state, std::shared_ptr<Segment> segment, bool existed) {
            return std::make_shared<Mutex>(static_cast<MutexState*>(state), segment,
                                           initialOwner && !existed);
        });
}

HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner, LPCSTR name) {
    std::wstring wide = name ? ansiToWide(name) : std::wstring();
    return CreateMutexW(attributes, initialOwner, name ? wide.c_str() : nullptr);
}

HANDLE WINAPI OpenMutexW(DWORD, BOOL, LPCWSTR name) {
    return openNamed<Mutex, MutexState>(name, Kind::Mutex);
}

BOOL WINAPI ReleaseMutex(HANDLE handle) {
    auto mutex = objectFromHandleAs<Mutex>(handle);
    if (!mutex)
        return FALSE;
    if (!mutex->release()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    return TRUE;
}

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState,
                           LPCWSTR name) {
    if (!name || !*name) {
        SetLastError(ERROR_SUCCESS);
        return insertHandle(std::make_shared<Event>(manualReset, initialState));
    }
    return createNamed(
        name, Kind::Event, true,
        [&](void* state) {
            auto* fresh = new (state) Event::State;
            fresh->manualReset = manualReset ? 1 : 0;
            fresh->signalled.store(initialState ? 1 : 0);
        },
        [](void* state, std::shared_ptr<Segment> segment, bool) {
            return std::make_shared<Event>(static_cast<Event::State*>(state), segment);
        });
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState,
                           LPCSTR name) {
    std::wstring wide = name ? ansiToWide(name) : std::wstring();
    return CreateEventW(attributes, manualReset, initialState, name ? wide.c_str() : nullptr);
}

HANDLE WINAPI OpenEventW(DWORD, BOOL, LPCWSTR name) {
    return openNamed<Event, Event::State>(name, Kind::Event);
}

BOOL WINAPI SetEvent(HANDLE handle) {
    auto event = objectFromHandleAs<Event>(handle);
    if (!event)
        return FALSE;
    event->set();
    return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE handle) {
    auto event = objectFromHandleAs<Event>(handle);
    if (!event)
        return FALSE;
    event->reset();
    return TRUE;
}

HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES, LONG initialCount, LONG maximumCount,
                               LPCWSTR name) {
    if (maximumCount <= 0 || initialCount < 0 || initialCount > maximumCount) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (!name || !*name) {
        SetLastError(ERROR_SUCCESS);
        return insertHandle(std::make_shared<Semaphore>(initialCount, maximumCount));
    }
    return createNamed(
        name, Kind::Semaphore, true,
        [&](void* state) {
            auto* fresh = new (state) SemaphoreState;
            fresh->count.store(initialCount);
            fresh->maximum = maximumCount;
        },
        [](void* state, std::shared_ptr<Segment> segment, bool) {
            return std::make_shared<Semaphore>(static_cast<SemaphoreState*>(state), segment);
        });
}

HANDLE WINAPI OpenSemaphoreW(DWORD, BOOL, LPCWSTR name) {
    return openNamed<Semaphore, SemaphoreState>(name, Kind::Semaphore);
}

BOOL WINAPI ReleaseSemaphore(HANDLE handle, LONG releaseCount, LONG* previousCount) {
    auto semaphore = objectFromHandleAs<Semaphore>(handle);
    if (!semaphore)
        return FALSE;
    return semaphore->release(releaseCount, previousCount) ? TRUE : FALSE;
}

// ---- critical sections ---------------------------------------------------------

static std::recursive_mutex& lockOf(LPCRITICAL_SECTION section) {
    return *static_cast<std::recursive_mutex*>(section->lock);
}

void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section) {
    section->lock = new std::recursive_mutex;
    section->spinCount = 0;
}

BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section, DWORD spinCount) {
    section->lock = new (std::nothrow) std::recursive_mutex;
    if (!section->lock) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    section->spinCount = spinCount;
    return TRUE;
}

void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section) {
    lockOf(section).lock();
}
BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section) {
    return lockOf(section).try_lock() ? TRUE : FALSE;
}
void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section) {
    lockOf(section).unlock();
}

void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section) {
    delete &lockOf(section);
    section->lock = nullptr;
}

// ---- condition variables -------------------------------------------------------

// The waitable state is made at first use, so a zero-initialised variable
// works; two first users race with a compare-and-swap and the loser's copy
// is dropped.
static std::condition_variable_any& conditionOf(PCONDITION_VARIABLE condition) {
    void* current = __atomic_load_n(&condition->Ptr, __ATOMIC_ACQUIRE);
    if (!current) {
        auto* made = new std::condition_variable_any;
        void* expected = nullptr;
        if (__atomic_compare_exchange_n(&condition->Ptr, &expected, made, false, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            current = made;
        } else {
            delete made;
            current = expected;
        }
    }
    return *static_cast<std::condition_variable_any*>(current);
}

void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE condition) {
    condition->Ptr = nullptr;
}

BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE condition, PCRITICAL_SECTION section,
                                     DWORD milliseconds) {
    auto& waitable = conditionOf(condition);
    auto& lock = lockOf(section);
    if (milliseconds == INFINITE) {
        waitable.wait(lock);
        return TRUE;
    }
    if (waitable.wait_for(lock, std::chrono::milliseconds(milliseconds)) == std::cv_status::timeout) {
        SetLastError(ERROR_TIMEOUT);
        return FALSE;
    }
    return TRUE;
}

void WINAPI WakeConditionVariable(PCONDITION_VARIABLE condition) {
    conditionOf(condition).notify_one();
}

void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE condition) {
    conditionOf(condition).notify_all();
}
