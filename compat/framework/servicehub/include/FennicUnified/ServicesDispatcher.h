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
    // Runs what is still queued, then ends the worker (from one of its own
    // tasks: without waiting for that task).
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

    // Ends the dispatcher for good: queued tasks are dropped without running,
    // later ones are ignored, and the call returns once the task that runs
    // now (if any) has finished; from that task it does not wait. The
    // process's exit does this to every dispatcher before static objects are
    // destroyed, so that no task runs while the process is being torn down.
    void shutdown();

private:
    struct State;

    // The worker shares the state, so a dispatcher may be destroyed by one
    // of its own tasks.
    std::shared_ptr<State> state_;
    std::thread worker_;
};

} // namespace FennicUnified
