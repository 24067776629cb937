// Timer queues: one scheduler thread per process hands due timers to a pool
// of callback threads that grows when every thread is busy, so the firings
// of one timer may overlap as they do on Windows. A timer waits for a thread
// at most once: while a firing is pending, the next ones are skipped.
#include "messaging_internal.h"
#include "internal/process_end.h"

#include <win32/control.h>

#include <chrono>
#include <map>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMinThreads = 2;

struct Timer {
    HANDLE handle = nullptr;
    WAITORTIMERCALLBACK callback = nullptr;
    PVOID parameter = nullptr;
    DWORD periodMs = 0;
    Clock::time_point due;
    bool deleted = false;
    bool pending = false; // in the ready list, waiting for a thread
    int running = 0;
};

struct TimerQueue {
    HANDLE handle = nullptr;
    std::map<HANDLE, std::shared_ptr<Timer>> timers;
    // Deleted timers whose callbacks may still run; deleting the queue waits
    // for them too.
    std::vector<std::shared_ptr<Timer>> retired;
};

// An event to set once every listed timer has no callback running.
struct Completion {
    std::vector<std::shared_ptr<Timer>> timers;
    HANDLE event;
};

struct Service {
    win32::KeptLock mutex; // the scheduler's and workers' lock
    win32::KeptCondition scheduleChanged;
    win32::KeptCondition workReady;
    win32::KeptCondition callbackEnded;
    std::multimap<Clock::time_point, std::shared_ptr<Timer>> schedule;
    std::deque<std::shared_ptr<Timer>> ready;
    std::map<HANDLE, std::unique_ptr<TimerQueue>> queues;
    std::vector<Completion> completions;
    TimerQueue defaultQueue;
    uintptr_t nextHandle = 1;
    int threads = 0;
    int idleThreads = 0;
    bool started = false;
};

Service& service() {
    static Service* s = new Service;
    return *s;
}

thread_local Timer* tlsRunningTimer = nullptr;

HANDLE newHandle(Service& s) {
    // Opaque values outside the range of addresses and kernel handles.
    return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(0x7154000000000000ull) |
                                    (s.nextHandle++ << 2));
}

bool idle(const Completion& c) {
    for (auto& t : c.timers)
        if (t->running)
            return false;
    return true;
}

// Call with the service locked.
void settleCompletions(Service& s) {
    for (size_t i = 0; i < s.completions.size();) {
        if (idle(s.completions[i])) {
            SetEvent(s.completions[i].event);
            s.completions.erase(s.completions.begin() + static_cast<long>(i));
        } else {
            ++i;
        }
    }
}

void worker() {
    Service& s = service();
    std::unique_lock lock(s.mutex);
    for (;;) {
        ++s.idleThreads;
        s.workReady.wait(lock, [&] { return !s.ready.empty(); });
        --s.idleThreads;
        auto t = s.ready.front();
        s.ready.pop_front();
        t->pending = false;
        if (t->deleted)
            continue;
        ++t->running;
        lock.unlock();
        tlsRunningTimer = t.get();
        t->callback(t->parameter, TRUE);
        tlsRunningTimer = nullptr;
        lock.lock();
        if (--t->running == 0) {
            s.callbackEnded.notifyAll();
            settleCompletions(s);
        }
    }
}

// False when the system has no thread to give.
bool startThread(Service& s, void (*body)()) {
    try {
        std::thread(body).detach();
    } catch (const std::system_error&) {
        return false;
    }
    if (body == worker)
        ++s.threads;
    return true;
}

void scheduler() {
    Service& s = service();
    std::unique_lock lock(s.mutex);
    for (;;) {
        if (s.schedule.empty()) {
            s.scheduleChanged.wait(lock);
            continue;
        }
        auto first = s.schedule.begin();
        if (first->first > Clock::now()) {
            s.scheduleChanged.waitUntil(lock, first->first);
            continue;
        }
        auto t = first->second;
        s.schedule.erase(first);
        if (t->deleted)
            continue;
        if (!t->pending) {
            t->pending = true;
            s.ready.push_back(t);
        }
        if (t->periodMs) {
            t->due += win32msg::realSpan(t->periodMs);
            auto now = Clock::now();
            if (t->due < now)
                t->due = now; // fell behind: no burst of late firings
            s.schedule.emplace(t->due, t);
        }
        if (s.idleThreads < static_cast<int>(s.ready.size()) &&
            s.threads < win32msg::kMaxTimerThreads)
            startThread(s, worker); // or the busy threads take it when they can
        s.workReady.notifyAll();
    }
}

// Call with the service locked.
TimerQueue* findQueue(Service& s, HANDLE handle) {
    if (!handle)
        return &s.defaultQueue;
    auto it = s.queues.find(handle);
    return it == s.queues.end() ? nullptr : it->second.get();
}

// Marks timers deleted and waits for, or arranges the signal of, the end of
// their running callbacks, as the completion argument asks.
BOOL finishDeletion(Service& s, std::unique_lock<win32::KeptLock>& lock,
                    std::vector<std::shared_ptr<Timer>> gone, HANDLE completion) {
    for (auto& t : gone) {
        t->deleted = true;
    }
    s.scheduleChanged.notifyAll();
    Completion c{std::move(gone), completion};
    if (completion == INVALID_HANDLE_VALUE) {
        for (auto& t : c.timers) {
            if (t.get() == tlsRunningTimer) {
                win32msg::setLastError(ERROR_IO_PENDING); // waiting for itself would never end
                return FALSE;
            }
        }
        s.callbackEnded.wait(lock, [&] { return idle(c); });
        return TRUE;
    }
    if (idle(c)) {
        if (completion)
            SetEvent(completion);
        return TRUE;
    }
    if (completion)
        s.completions.push_back(std::move(c));
    win32msg::setLastError(ERROR_IO_PENDING);
    return FALSE;
}

} // namespace

WIN32_API HANDLE CreateTimerQueue(void) {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    auto q = std::make_unique<TimerQueue>();
    q->handle = newHandle(s);
    HANDLE h = q->handle;
    s.queues.emplace(h, std::move(q));
    return h;
}

WIN32_API BOOL CreateTimerQueueTimer(PHANDLE phNewTimer, HANDLE TimerQueue,
                                     WAITORTIMERCALLBACK Callback, PVOID Parameter, DWORD DueTime,
                                     DWORD Period, ULONG Flags) {
    if (!phNewTimer || !Callback) {
        win32msg::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    Service& s = service();
    std::lock_guard lock(s.mutex);
    auto* q = findQueue(s, TimerQueue);
    if (!q) {
        win32msg::setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!s.started && startThread(s, scheduler))
        s.started = true;
    for (int i = s.threads; s.started && i < kMinThreads; ++i)
        startThread(s, worker);
    if (!s.started || s.threads == 0) {
        win32msg::setLastError(ERROR_NOT_ENOUGH_MEMORY); // no thread to run it
        return FALSE;
    }
    auto t = std::make_shared<Timer>();
    t->handle = newHandle(s);
    t->callback = Callback;
    t->parameter = Parameter;
    t->periodMs = (Flags & WT_EXECUTEONLYONCE) ? 0 : Period;
    t->due = Clock::now() + win32msg::realSpan(DueTime);
    q->timers.emplace(t->handle, t);
    s.schedule.emplace(t->due, t);
    s.scheduleChanged.notifyAll();
    *phNewTimer = t->handle;
    return TRUE;
}

WIN32_API BOOL DeleteTimerQueueTimer(HANDLE TimerQueue, HANDLE Timer, HANDLE CompletionEvent) {
    Service& s = service();
    std::unique_lock lock(s.mutex);
    auto* q = findQueue(s, TimerQueue);
    auto it = q ? q->timers.find(Timer) : decltype(q->timers.end()){};
    if (!q || it == q->timers.end()) {
        win32msg::setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto t = it->second;
    q->timers.erase(it);
    std::erase_if(q->retired, [](const auto& r) { return r->running == 0; });
    if (t->running)
        q->retired.push_back(t);
    return finishDeletion(s, lock, {t}, CompletionEvent);
}

WIN32_API BOOL DeleteTimerQueueEx(HANDLE TimerQueue, HANDLE CompletionEvent) {
    Service& s = service();
    std::unique_lock lock(s.mutex);
    auto it = s.queues.find(TimerQueue);
    if (!TimerQueue || it == s.queues.end()) {
        win32msg::setLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::vector<std::shared_ptr<Timer>> gone;
    for (auto& [h, t] : it->second->timers)
        gone.push_back(t);
    for (auto& t : it->second->retired)
        gone.push_back(t);
    s.queues.erase(it);
    return finishDeletion(s, lock, std::move(gone), CompletionEvent);
}

WIN32_API BOOL DeleteTimerQueue(HANDLE TimerQueue) {
    return DeleteTimerQueueEx(TimerQueue, nullptr);
}

WIN32_API UINT CompatWin32_TimerQueueCount(void) {
    Service& s = service();
    std::lock_guard lock(s.mutex);
    return UINT(s.queues.size());
}
