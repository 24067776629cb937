// TorviCoreUtils::ThreadUtils: named pools of worker threads.
#include <torvicoreutils/ThreadUtils.h>

#include "Guarded.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace TorviCoreUtils {
namespace {

constexpr int kThreadsPerPool = 4;

struct Pool {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> work;
    int threads = 0;
    int idle = 0;
};

void runPool(Pool* pool) {
    std::unique_lock lock(pool->mutex);
    for (;;) {
        ++pool->idle;
        pool->ready.wait(lock, [&] { return !pool->work.empty(); });
        --pool->idle;
        auto f = std::move(pool->work.front());
        pool->work.pop_front();
        lock.unlock();
        coreutils_detail::runGuarded(f, "ThreadUtils");
        lock.lock();
    }
}

// Pools live as long as the process; their threads never end.
Pool& pool(const std::string& name) {
    static auto* mutex = new std::mutex;
    static auto* pools = new std::map<std::string, std::unique_ptr<Pool>>;
    std::lock_guard lock(*mutex);
    auto& p = (*pools)[name];
    if (!p)
        p = std::make_unique<Pool>();
    return *p;
}

} // namespace

void ThreadUtils::runInThreadPool(std::function<void()> function, const std::string& poolName) {
    if (!function)
        return;
    Pool& p = pool(poolName);
    std::lock_guard lock(p.mutex);
    p.work.push_back(std::move(function));
    if (p.idle < static_cast<int>(p.work.size()) && p.threads < kThreadsPerPool) {
        ++p.threads;
        std::thread(runPool, &p).detach();
    }
    p.ready.notify_one();
}

} // namespace TorviCoreUtils
