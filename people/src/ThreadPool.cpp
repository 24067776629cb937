// fennic::ThreadPool and fennic::PoolWorker.
#include <fennic/ThreadPool.h>

#include <windows.h>

namespace fennic {

namespace {

// Each pool thread holds the worker through a heap copy of the shared pointer.
void __cdecl poolThread(void* argument) {
    std::shared_ptr<PoolWorker> worker(
        std::move(*static_cast<std::shared_ptr<PoolWorker>*>(argument)));
    delete static_cast<std::shared_ptr<PoolWorker>*>(argument);
    worker->run();
}

} // namespace

PoolWorker::PoolWorker(unsigned keptThreads, unsigned idleSeconds,
                       std::shared_ptr<TaskQueue> normalQueue,
                       std::shared_ptr<TaskQueue> urgentQueue, std::shared_ptr<Mutex> queueMutex)
    : keptThreads_(keptThreads), normalQueue_(std::move(normalQueue)),
      urgentQueue_(std::move(urgentQueue)), queueMutex_(std::move(queueMutex)),
      idleTimeoutMs_(idleSeconds * 1000) {}

PoolWorker::~PoolWorker() = default;

bool PoolWorker::startThread() {
    auto* argument = new std::shared_ptr<PoolWorker>(shared_from_this());
    if (_beginthread(&poolThread, 0, argument) == static_cast<uintptr_t>(-1)) {
        delete argument;
        return false;
    }
    ++threadCount_;
    return true;
}

void PoolWorker::run() {
    bool timedOut = false;
    while (keepRunning(timedOut)) {
        queueMutex_->lock();
        if (!detached_) {
            while (!timedOut && queuesEmpty()) {
                timedOut = workAvailable_.wait(*queueMutex_, idleTimeoutMs_) == 1;
                if (detached_)
                    break;
            }
            // Work that arrived just as the wait timed out is still taken.
            if (timedOut && !queuesEmpty())
                timedOut = false;
        }
        while (!detached_ && !timedOut) {
            TaskQueue& queue = !urgentQueue_->empty() ? *urgentQueue_ : *normalQueue_;
            if (queue.empty())
                break;
            std::shared_ptr<Task> task = std::move(queue.front());
            queue.pop_front();
            queueMutex_->unlock();
            {
                ScopedLock lock(&workerMutex_);
                ++busyCount_;
            }
            task->execute();
            task.reset();
            {
                ScopedLock lock(&workerMutex_);
                --busyCount_;
            }
            queueMutex_->lock();
        }
        queueMutex_->unlock();
    }
}

bool PoolWorker::keepRunning(bool& timedOut) {
    ScopedLock lock(&workerMutex_);
    if (detached_ || (timedOut && threadCount_ > keptThreads_)) {
        --threadCount_;
        return false;
    }
    timedOut = false;
    return true;
}

void PoolWorker::stop() {
    TaskQueue dropped;
    {
        ScopedLock queueLock(queueMutex_.get());
        dropped.swap(*urgentQueue_);
        for (auto& task : *normalQueue_)
            dropped.push_back(std::move(task));
        normalQueue_->clear();
        {
            ScopedLock lock(&workerMutex_);
            detached_ = true;
        }
        workAvailable_.broadcast();
    }
    // Dropped tasks are released outside the locks: their destructors may do
    // anything, a waiting submitter's wrapper wakes it.
    dropped.clear();
}

ThreadPool::ThreadPool(unsigned threads, unsigned maxThreads, unsigned idleSeconds)
    : normalQueue_(std::make_shared<TaskQueue>()), urgentQueue_(std::make_shared<TaskQueue>()),
      queueMutex_(std::make_shared<Mutex>()), threads_(threads), maxThreads_(maxThreads) {
    worker_ = std::make_shared<PoolWorker>(threads, idleSeconds, normalQueue_,
                                           urgentQueue_, queueMutex_);
    ScopedLock lock(&worker_->workerMutex_);
    for (unsigned i = 0; i < threads_ && worker_->threadCount_ < maxThreads_; ++i)
        worker_->startThread();
}

ThreadPool::~ThreadPool() {
    worker_->stop();
}

void ThreadPool::enqueue(std::shared_ptr<Task> task, bool wait, bool urgent) {
    std::shared_ptr<Event> done;
    if (wait) {
        done = std::make_shared<Event>(true);
        task = std::make_shared<BlockingTask>(std::move(task), done);
    }
    {
        ScopedLock lock(queueMutex_.get());
        (urgent ? urgentQueue_ : normalQueue_)->push_back(std::move(task));
    }
    bool someoneIdle;
    {
        ScopedLock lock(&worker_->workerMutex_);
        someoneIdle = worker_->busyCount_ < worker_->threadCount_;
    }
    if (someoneIdle) {
        worker_->workAvailable_.signal();
    } else {
        ScopedLock lock(&worker_->workerMutex_);
        if (!worker_->detached_ && worker_->threadCount_ < maxThreads_)
            worker_->startThread();
    }
    if (done)
        done->wait();
}

} // namespace fennic
