// The services dispatcher's worker thread and its manual drain.
#include <FennicUnified/ServicesDispatcher.h>

#include <FennicLogger.h>

#include <exception>

namespace FennicUnified {
namespace {
FennicLogger* logger() {
    static FennicLogger* l = FennicLogger_getLogger("fennic-unified.ServicesDispatcher");
    return l;
}
} // namespace

ServicesDispatcher::ServicesDispatcher() : worker_([this] { workerLoop(); }) {}

ServicesDispatcher::~ServicesDispatcher() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        manual_ = false;
    }
    wake_.notify_all();
    worker_.join();
}

void ServicesDispatcher::enqueue(std::shared_ptr<fennic::Task> task) {
    if (!task)
        return;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void ServicesDispatcher::setManualDrain(bool manual) {
    {
        std::lock_guard lock(mutex_);
        manual_ = manual;
    }
    wake_.notify_all();
}

std::size_t ServicesDispatcher::runPending() {
    std::deque<std::shared_ptr<fennic::Task>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(queue_);
    }
    for (auto& task : batch)
        runOne(task);
    return batch.size();
}

std::size_t ServicesDispatcher::pendingCount() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void ServicesDispatcher::waitIdle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return manual_ || (queue_.empty() && !running_); });
}

void ServicesDispatcher::runOne(const std::shared_ptr<fennic::Task>& task) {
    try {
        task->execute();
    } catch (const std::exception& e) {
        FennicLog(logger(), FennicLogLevel_Error, __FILE__, __LINE__, __func__,
                  "Task " + task->toString() + " failed: " + e.what());
    } catch (...) {
        FennicLog(logger(), FennicLogLevel_Error, __FILE__, __LINE__, __func__,
                  "Task " + task->toString() + " failed.");
    }
}

void ServicesDispatcher::workerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [this] { return stopping_ || (!manual_ && !queue_.empty()); });
        if (queue_.empty()) {
            if (stopping_)
                return;
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        running_ = true;
        lock.unlock();
        runOne(task);
        task.reset();
        lock.lock();
        running_ = false;
        if (queue_.empty())
            idle_.notify_all();
    }
}

} // namespace FennicUnified
