// TorviCoreUtils::ThreadUtils: named pools of worker threads.
#include <torvicoreutils/ThreadUtils.h>

#include "Guarded.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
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

struct Pool {
    std::mutex mutex;
    struct Worker {
        HANDLE handle;
        DWORD id;
    };
    std::vector<Worker> workers; // every thread the pool started; none ends before the exit
    std::condition_variable ready; // work queued, or closed
    std::deque<std::function<void()>> work;
    int threads = 0;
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
        pool->ready.wait(lock, [&] { return pool->closed || !pool->work.empty(); });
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
    std::mutex mutex;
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
        pool->ready.notify_all();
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
        std::lock_guard lock(pool->mutex);
        std::fprintf(stderr,
                     "ThreadUtils: %d function(s) still run as the process exits; "
                     "they are left running\n",
                     pool->busy - (t_pool == pool ? 1 : 0));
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
    std::lock_guard lock(p->mutex);
    if (p->closed)
        return;
    p->work.push_back(std::move(function));
    if (p->idle < static_cast<int>(p->work.size()) && p->threads < kThreadsPerPool) {
        DWORD id = 0;
        if (HANDLE thread = CreateThread(nullptr, 0, runPool, p, 0, &id)) {
            ++p->threads;
            p->workers.push_back({thread, id});
        }
    }
    p->ready.notify_one();
}

} // namespace TorviCoreUtils
