// The person library's two shared background pools.
#include "WorkerPool.h"

#include <fennic/ThreadPool.h>

namespace fennic::person {

namespace {

ThreadPool* newBackgroundPool() {
    return new ThreadPool(2, 2, 60);
}

} // namespace

void runInWorkerPool(std::shared_ptr<Task> task) {
    static ThreadPool* const pool = newBackgroundPool();
    pool->enqueue(std::move(task), false, false);
}

void runInNotificationPool(std::shared_ptr<Task> task) {
    static ThreadPool* const pool = newBackgroundPool();
    pool->enqueue(std::move(task), false, false);
}

} // namespace fennic::person
