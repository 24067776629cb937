// fennic::Timer over one process-wide Windows timer queue.
#include <fennic/Timer.h>

#include "PersonLog.h"

#include <cstdio>
#include <cstdlib>
#include <map>

namespace fennic {

namespace {

// Process-wide timer state. Never destroyed: in a process that ends beside
// its queue's threads, they may still fire, and must then find the lock and
// table intact. The queue itself is deleted at the end (QueueDeletion).
struct TimerRegistry {
    Mutex lock;
    std::map<int, Timer*> table;
    int nextId = 1;
    HANDLE queue = nullptr;
};

TimerRegistry& registry() {
    static TimerRegistry* const instance = new TimerRegistry;
    return *instance;
}

void CALLBACK queueTimerRoutine(PVOID parameter, BOOLEAN timerFired) {
    if (timerFired)
        Timer::callback(static_cast<int>(reinterpret_cast<intptr_t>(parameter)));
}

// Deletes the queue when the library unloads (at the process's end, once
// its other threads have stopped). Made with the queue, so it runs before
// the clean-up of whatever was made earlier; a timer killed after it finds
// no queue, which is harmless.
struct QueueDeletion {
    ~QueueDeletion() {
        TimerRegistry& timers = registry();
        ScopedLock lock(&timers.lock);
        if (timers.queue && !DeleteTimerQueue(timers.queue))
            std::fprintf(stderr, "~WindowsTimerQueue: (DeleteTimerQueue error %ld)\n",
                         static_cast<long>(GetLastError()));
        timers.queue = nullptr;
    }
};

// Called with the registry lock held.
int scheduleTimer(HANDLE& handle, int id, unsigned periodMs, bool repeat) {
    TimerRegistry& timers = registry();
    if (!timers.queue) {
        timers.queue = CreateTimerQueue();
        if (!timers.queue) {
            PERSON_LOG(FennicLogLevel_Error, "WindowsTimerQueue::scheduleTimer",
                       "WindowsTimerQueue: (CreateTimerQueue error %ld)",
                       static_cast<long>(GetLastError()));
            return -1;
        }
        static QueueDeletion deletion;
    }
    if (!CreateTimerQueueTimer(&handle, timers.queue, &queueTimerRoutine,
                               reinterpret_cast<PVOID>(static_cast<intptr_t>(id)), periodMs,
                               repeat ? periodMs : 0, WT_EXECUTEDEFAULT)) {
        handle = nullptr;
        return -1;
    }
    return 0;
}

const char* const kSetTimer = "fennic::Timer::setTimer";
const char* const kCallback = "fennic::Timer::callback";

void cancelTimer(HANDLE& handle) {
    if (handle)
        DeleteTimerQueueTimer(registry().queue, handle, nullptr);
    handle = nullptr;
}

} // namespace

Timer::Timer() = default;

Timer::~Timer() {
    if (id_ != -1) {
        PERSON_LOG(FennicLogLevel_Fatal, "fennic::Timer::~Timer",
                   "Timer::~Timer: Timer %p: missing killTimer() call", static_cast<void*>(this));
        std::abort();
    }
}

int Timer::setTimer(unsigned periodMs, bool repeat) {
    if (periodMs == 0) {
        PERSON_LOG(FennicLogLevel_Error, kSetTimer, "Timer::setTimer: %p: invalid period 0 ms",
                   static_cast<void*>(this));
        return -1;
    }
    TimerRegistry& timers = registry();
    int result;
    {
        ScopedLock registryLock(&timers.lock);
        const int id = timers.nextId++;
        ScopedLock lock(&mutex_);
        if (id_ != -1) {
            const int current = id_;
            lock.release();
            registryLock.release();
            PERSON_LOG(FennicLogLevel_Error, kSetTimer,
                       "Timer::setTimer: Timer %p (ID %d) already set", static_cast<void*>(this),
                       current);
            return -1;
        }
        if (killed_) {
            // A killed timer never runs its handler again: setting it would
            // report success for a timer that cannot fire.
            lock.release();
            registryLock.release();
            PERSON_LOG(FennicLogLevel_Error, kSetTimer,
                       "Timer::setTimer: Timer %p: killed, cannot be set again",
                       static_cast<void*>(this));
            return -1;
        }
        if (timers.table.count(id)) {
            result = 1;
        } else {
            result = scheduleTimer(queueTimer_.handle, id, periodMs, repeat);
            if (result == 0) {
                timers.table[id] = this;
                id_ = id;
            }
        }
    }
    if (result == 1) {
        PERSON_LOG(FennicLogLevel_Error, kSetTimer,
                   "Timer::setTimer: Timer %p not set (already set?)", static_cast<void*>(this));
        return -1;
    }
    if (result < 0)
        PERSON_LOG(FennicLogLevel_Error, kSetTimer,
                   "Timer::setTimer: Timer %p: scheduleTimer failed (return value %d)",
                   static_cast<void*>(this), result);
    return result;
}

void Timer::callback(int id) {
    TimerRegistry& timers = registry();
    Timer* timer = nullptr;
    bool acquired = false;
    {
        ScopedLock registryLock(&timers.lock);
        auto found = timers.table.find(id);
        if (found != timers.table.end()) {
            timer = found->second;
            ScopedLock lock(&timer->mutex_);
            if (!timer->killed_ && timer->inCallback_ < 1) {
                ++timer->inCallback_;
                acquired = true;
            }
        }
    }
    if (!timer) {
        PERSON_LOG(FennicLogLevel_Error, kCallback,
                   "Timer::callback: Timer internal ID %d: not found", id);
        return;
    }
    if (!acquired) {
        PERSON_LOG(FennicLogLevel_Error, kCallback,
                   "Timer::callback: Timer %p skipped (failed to acquire reference)",
                   static_cast<void*>(timer));
        return;
    }
    timer->onTimeout();
    ScopedLock lock(&timer->mutex_);
    if (--timer->inCallback_ == 0)
        timer->callbackDone_.signal();
}

void Timer::killTimer() {
    TimerRegistry& timers = registry();
    // Removed under the timer lock; the wait for a running handler happens
    // without it, so other timers keep firing and a handler may set or kill
    // other timers meanwhile.
    ScopedLock registryLock(&timers.lock);
    ScopedLock lock(&mutex_);
    auto found = timers.table.find(id_);
    if (id_ != -1 && found != timers.table.end()) {
        timers.table.erase(found);
        cancelTimer(queueTimer_.handle);
    }
    killed_ = true;
    registryLock.release();
    while (inCallback_ != 0)
        callbackDone_.wait(mutex_);
    id_ = -1;
}

} // namespace fennic
