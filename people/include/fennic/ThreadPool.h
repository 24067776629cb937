// fennic::ThreadPool: threads that run queued tasks, urgent ones first. Kept
// threads wait for work for good; extra threads, started while every thread is
// busy, end after the idle time without work.
#pragma once

#include <fennic/Condition.h>
#include <fennic/Mutex.h>
#include <fennic/BlockingTask.h>

#include <deque>
#include <memory>

namespace fennic {

using TaskQueue = std::deque<std::shared_ptr<Task>>;

class ThreadPool;

// The body of every pool thread. Owned jointly by the pool and its threads,
// so it lives until the pool is gone and its last thread has ended.
class PoolWorker : public Runnable, public std::enable_shared_from_this<PoolWorker> {
public:
    PoolWorker(unsigned keptThreads, unsigned idleSeconds,
               std::shared_ptr<TaskQueue> normalQueue, std::shared_ptr<TaskQueue> urgentQueue,
               std::shared_ptr<Mutex> queueMutex);
    ~PoolWorker() override;

    void run() override;

private:
    friend class ThreadPool;

    // Whether the calling pool thread goes on; ends every thread once the pool
    // is gone, and extra threads that timed out.
    bool keepRunning(bool& timedOut);
    // Drops the queued tasks, detaches the worker from its pool and wakes the
    // idle threads so that they end.
    void stop();
    // Starts one more pool thread; caller holds workerMutex_. False when the
    // thread could not be created.
    bool startThread();
    bool queuesEmpty() const { return normalQueue_->empty() && urgentQueue_->empty(); }

    bool detached_ = false; // written under both mutexes, read under either
    const unsigned keptThreads_;
    std::shared_ptr<TaskQueue> normalQueue_;
    std::shared_ptr<TaskQueue> urgentQueue_;
    std::shared_ptr<Mutex> queueMutex_;
    Condition workAvailable_;
    const unsigned idleTimeoutMs_;
    Mutex workerMutex_;
    unsigned threadCount_ = 0;
    unsigned busyCount_ = 0;
};

class ThreadPool {
public:
    // Starts `threads` threads (at most maxThreads) that are kept while idle.
    ThreadPool(unsigned threads, unsigned maxThreads, unsigned idleSeconds);
    // Drops queued tasks without running them and does not wait for running
    // ones; the threads end by themselves.
    ~ThreadPool();
    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;

    // Queues the task (at the back of the urgent or the normal queue); with wait
    // true returns once it has run, or once the pool dropped it.
    void enqueue(std::shared_ptr<Task> task, bool wait, bool urgent);

private:
    std::shared_ptr<PoolWorker> worker_;
    std::shared_ptr<TaskQueue> normalQueue_;
    std::shared_ptr<TaskQueue> urgentQueue_;
    std::shared_ptr<Mutex> queueMutex_;
    const unsigned threads_;
    const unsigned maxThreads_;
};

} // namespace fennic
