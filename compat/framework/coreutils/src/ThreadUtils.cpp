// TorviCoreUtils::ThreadUtils: named pools of worker threads.
//
// The pools' exit runs with the process's clean-up, which ExitProcess runs
// once it has stopped the other threads where they stand. So a thread never
// holds a pool's lock, or the registry's, where the end may stop it: each is
// held only inside an unstoppable region (a thread inside one when the end
// comes stops as it leaves). An idle thread sleeps with the lock let go and
// outside the region, on a word of the pool's own; a thread the end stops
// there holds nothing. Nothing that waits for another thread runs inside a
// region: a pool's thread is started outside it.
#include <torvicoreutils/ThreadUtils.h>

#include "Guarded.h"

#include <windows.h>
#include <win32/control.h>

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace TorviCoreUtils {
namespace {

constexpr int kThreadsPerPool = 4;

// How long the exit waits for functions that still run before it lets the
// process end around them: a function normally ends well within this, one
// that does not is stuck, and waiting longer would only turn the exit into a
// hang.
constexpr std::chrono::seconds kExitGrace{10};

// A lock that the pools' exit takes: held inside an unstoppable region, so
// no thread that the process's end stopped holds it.
class ExitLock {
public:
    void lock() {
        CompatWin32_EnterUnstoppableRegion();
        mutex_.lock();
    }
    void unlock() {
        mutex_.unlock();
        CompatWin32_LeaveUnstoppableRegion();
    }

private:
    std::mutex mutex_;
};

// What an idle thread waits for (work queued, or the pool closed), waited
// on under an ExitLock: the thread sleeps on a futex word with the lock let
// go and outside its region. (The C library's condition variable would not
// do: a thread stopped inside its wait may hold up a later signal for good.)
class Wakeup {
public:
    // Returns after a notify since the lock was taken, or earlier.
    void wait(std::unique_lock<ExitLock>& lock) {
        const uint32_t seen = word_.load();
        lock.unlock();
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAIT_PRIVATE, seen, nullptr,
                nullptr, 0);
        lock.lock();
    }
    // After the change the waiters look for.
    void notify(int threads) {
        word_.fetch_add(1);
        syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word_), FUTEX_WAKE_PRIVATE, threads,
                nullptr, nullptr, 0);
    }

private:
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free);
    std::atomic<uint32_t> word_{0};
};

struct Pool {
    ExitLock mutex;
    struct Worker {
        HANDLE handle;
        DWORD id;
    };
    std::vector<Worker> workers; // every thread the pool started; none ends before the exit
    Wakeup ready;                // work queued, or closed
    std::deque<std::function<void()>> work;
    int threads = 0; // started or being started
    int idle = 0;
    int busy = 0;        // functions running now
    bool closed = false; // the process exits: nothing more runs
};

// The pool whose function runs on this thread.
thread_local Pool* t_pool = nullptr;

DWORD WINAPI runPool(LPVOID argument) {
    auto* pool = static_cast<Pool*>(argument);
    t_pool = pool;
    std::unique_lock lock(pool->mutex);
    for (;;) {
        ++pool->idle;
        while (!pool->closed && pool->work.empty())
            pool->ready.wait(lock);
        --pool->idle;
        if (pool->closed)
            break;
        auto f = std::move(pool->work.front());
        pool->work.pop_front();
        ++pool->busy;
        lock.unlock();
        coreutils_detail::runGuarded(f, "ThreadUtils");
        f = nullptr; // what the function holds goes before it counts as ended
        lock.lock();
        --pool->busy;
    }
    --pool->threads;
    return 0;
}

struct Pools {
    ExitLock mutex;
    std::map<std::string, std::unique_ptr<Pool>> byName;
    bool exiting = false;
};

// Pools live as long as the process.
Pools& pools() {
    static auto* p = new Pools;
    return *p;
}

// At the process's exit, before static objects are destroyed: queued
// functions are dropped and the running ones are waited for (not the one, if
// any, that called exit).
void closePoolsAtExit() {
    std::vector<Pool*> all;
    {
        std::lock_guard lock(pools().mutex);
        pools().exiting = true;
        for (auto& [name, pool] : pools().byName)
            all.push_back(pool.get());
    }
    for (Pool* pool : all) {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(pool->mutex);
            pool->closed = true;
            dropped.swap(pool->work);
        }
        pool->ready.notify(INT_MAX);
        // Outside the lock: what the dropped functions hold may use the pool.
        dropped.clear();
    }
    // A closed pool's threads end once their function has: the exit waits
    // for the threads. One that the process's end stopped counts as ended
    // (its handle is signalled, as on Windows once ExitProcess has ended it),
    // and its function is not waited for.
    const auto deadline = std::chrono::steady_clock::now() + kExitGrace;
    for (Pool* pool : all) {
        std::vector<HANDLE> others;
        {
            std::lock_guard lock(pool->mutex);
            for (const Pool::Worker& worker : pool->workers)
                if (worker.id != GetCurrentThreadId())
                    others.push_back(worker.handle);
        }
        if (others.empty())
            continue;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (WaitForMultipleObjects(DWORD(others.size()), others.data(), TRUE,
                                   DWORD(std::max<long long>(left.count(), 0))) != WAIT_TIMEOUT)
            continue;
        int running = 0;
        {
            std::lock_guard lock(pool->mutex);
            running = pool->busy - (t_pool == pool ? 1 : 0);
        }
        std::fprintf(stderr,
                     "ThreadUtils: %d function(s) still run as the process exits; "
                     "they are left running\n",
                     running);
    }
}

Pool* pool(const std::string& name) {
    Pools& all = pools();
    std::lock_guard lock(all.mutex);
    if (all.exiting)
        return nullptr;
    if (all.byName.empty()) {
        // Registered at the first use, after the modules the functions use
        // were set up, so it runs before their static objects are destroyed.
        std::atexit(closePoolsAtExit);
    }
    auto& p = all.byName[name];
    if (!p)
        p = std::make_unique<Pool>();
    return p.get();
}

} // namespace

void ThreadUtils::runInThreadPool(std::function<void()> function, const std::string& poolName) {
    if (!function)
        return;
    Pool* p = pool(poolName);
    if (!p)
        return; // the process exits; the function is dropped
    {
        std::lock_guard lock(p->mutex);
        if (p->closed)
            return;
        p->work.push_back(std::move(function));
        p->ready.notify(1);
        if (p->idle >= static_cast<int>(p->work.size()) || p->threads >= kThreadsPerPool)
            return;
        ++p->threads;
    }
    // A new thread, started outside the lock and its region: CreateThread
    // waits for the thread, which the process's end may stop first. It runs
    // once it is among the pool's threads, so the exit, which waits for
    // those, knows every thread that runs a function.
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, runPool, p, CREATE_SUSPENDED, &id);
    std::lock_guard lock(p->mutex);
    if (!thread) {
        --p->threads;
        return;
    }
    p->workers.push_back({thread, id});
    ResumeThread(thread);
}

} // namespace TorviCoreUtils
