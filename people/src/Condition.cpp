// fennic::Condition and fennic::Event.
#include <fennic/Condition.h>

#include <windows.h>

namespace fennic {

namespace {

constexpr unsigned kNoTimeLimitMs = 0x7FFFFFFF;

} // namespace

struct Condition::Record {
    HANDLE semaphore = CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    CRITICAL_SECTION guard;
    unsigned waiters = 0;
    unsigned pendingReleases = 0; // wake-ups granted, not yet taken
    unsigned generation = 0;      // raised by every granting signal/broadcast

    Record() { InitializeCriticalSection(&guard); }
    ~Record() {
        DeleteCriticalSection(&guard);
        if (semaphore)
            CloseHandle(semaphore);
    }
};

Condition::Condition() : record_(new Record) {}

Condition::~Condition() {
    delete record_;
}

int Condition::wait(Mutex& mutex) {
    return wait(mutex, kNoTimeLimitMs);
}

int Condition::wait(Mutex& mutex, unsigned milliseconds) {
    Record& r = *record_;
    EnterCriticalSection(&r.guard);
    ++r.waiters;
    const unsigned arrival = r.generation;
    LeaveCriticalSection(&r.guard);
    // Counted as a waiter before the caller's mutex is released, so a signal
    // given right after cannot be missed.
    mutex.unlock();
    for (;;) {
        const bool timedOut = WaitForSingleObject(r.semaphore, milliseconds) == WAIT_TIMEOUT;
        EnterCriticalSection(&r.guard);
        if (r.pendingReleases != 0 && r.generation != arrival) {
            --r.pendingReleases;
            --r.waiters;
            LeaveCriticalSection(&r.guard);
            mutex.lock();
            return 0;
        }
        if (r.pendingReleases != 0) {
            // The wake-ups pending are for the waiters that came earlier:
            // the unit goes back to them.
            LeaveCriticalSection(&r.guard);
            ReleaseSemaphore(r.semaphore, 1, nullptr);
            continue;
        }
        if (timedOut) {
            --r.waiters;
            LeaveCriticalSection(&r.guard);
            mutex.lock();
            return 1;
        }
        LeaveCriticalSection(&r.guard);
    }
}

int Condition::signal() {
    Record& r = *record_;
    EnterCriticalSection(&r.guard);
    const bool granted = r.waiters > r.pendingReleases;
    if (granted) {
        ++r.pendingReleases;
        ++r.generation;
    }
    LeaveCriticalSection(&r.guard);
    if (granted)
        ReleaseSemaphore(r.semaphore, 1, nullptr);
    return 0;
}

int Condition::broadcast() {
    Record& r = *record_;
    EnterCriticalSection(&r.guard);
    const unsigned granted = r.waiters > r.pendingReleases ? r.waiters - r.pendingReleases : 0;
    if (granted != 0) {
        r.pendingReleases = r.waiters;
        ++r.generation;
    }
    LeaveCriticalSection(&r.guard);
    if (granted != 0)
        ReleaseSemaphore(r.semaphore, LONG(granted), nullptr);
    return 0;
}

bool Event::set() {
    ScopedLock lock(&mutex_);
    if (!signalled_) {
        signalled_ = true;
        if (autoReset_)
            condition_.signal();
        else
            condition_.broadcast();
    }
    return true;
}

bool Event::wait() {
    ScopedLock lock(&mutex_);
    while (!signalled_)
        condition_.wait(mutex_);
    if (autoReset_)
        signalled_ = false;
    return true;
}

} // namespace fennic
