// runInWorkerPool: hands a task to a background pool of two threads (idle
// time 60 s), made on first use and kept until the process ends, since its
// threads may still run then. The function has internal linkage: every unit
// that includes this header has a pool of its own.
#pragma once

#include <fennic/ThreadPool.h>

#include <memory>

namespace fennic::person {
namespace {

[[maybe_unused]] void runInWorkerPool(std::shared_ptr<Task> task) {
    static ThreadPool* const pool = new ThreadPool(2, 2, 60);
    pool->enqueue(std::move(task), false, false);
}

} // namespace
} // namespace fennic::person
