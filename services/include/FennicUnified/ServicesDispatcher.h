// FennicUnified::ServicesDispatcher: one worker thread that runs the tasks
// handed to it, one at a time, in the order they were enqueued.
#pragma once

#include <fennic/Task.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

namespace FennicUnified {

class ServicesDispatcher {
public:
    ServicesDispatcher();
    // Runs what is still queued, then ends the worker.
    virtual ~ServicesDispatcher();
    ServicesDispatcher(const ServicesDispatcher&) = delete;
    ServicesDispatcher& operator=(const ServicesDispatcher&) = delete;

    // Queues the task and returns at once; it never runs on the caller's
    // thread and the caller never waits for a running task. A null task is
    // ignored.
    virtual void enqueue(std::shared_ptr<fennic::Task> task);

    // Manual drain: while on, tasks only queue; runPending runs what is queued
    // on the calling thread and answers how many ran. Turning it off hands the
    // queue back to the worker.
    void setManualDrain(bool manual);
    std::size_t runPending();
    std::size_t pendingCount() const;
    // Waits until every task enqueued before the call has run (not while in
    // manual drain, and not from a task).
    void waitIdle();

private:
    void workerLoop();
    static void runOne(const std::shared_ptr<fennic::Task>& task);

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable idle_;
    std::deque<std::shared_ptr<fennic::Task>> queue_;
    bool manual_ = false;
    bool stopping_ = false;
    bool running_ = false;
    std::thread worker_;
};

} // namespace FennicUnified
