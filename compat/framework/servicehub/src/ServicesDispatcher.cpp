// The services dispatcher's worker thread, its manual drain and its end at
// the process's exit.
#include <FennicUnified/ServicesDispatcher.h>

#include "ServiceHubLog.h"

#include <FennicLogger.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <vector>

namespace FennicUnified {
namespace {

FennicLogger* logger() {
    static FennicLogger* l = FennicLogger_getLogger("fennic-unified.ServicesDispatcher");
    return l;
}

#define DISPATCHER_LOG(level, function, text)                                                      \
    SERVICEHUB_LOG(logger(), level, "src\\ServicesDispatcher", function, text)

// How long the exit waits for a task that is still running before it lets the
// process end around it. A task normally ends well within this; one that does
// not is stuck, and waiting longer would only turn the exit into a hang.
constexpr std::chrono::seconds kExitGrace{10};

void runOne(const std::shared_ptr<fennic::Task>& task) {
    try {
        task->execute();
    } catch (const std::exception& e) {
        DISPATCHER_LOG(FennicLogLevel_Error, "runOne",
                       "Task " + task->toString() + " failed: " + e.what());
    } catch (...) {
        DISPATCHER_LOG(FennicLogLevel_Error, "runOne", "Task " + task->toString() + " failed.");
    }
}

} // namespace

struct ServicesDispatcher::State {
    std::mutex mutex;
    std::condition_variable wake; // work queued, manual drain off, stop
    std::condition_variable idle; // the worker's task ended with nothing queued
    std::deque<std::shared_ptr<fennic::Task>> queue;
    bool manual = false;
    bool stopping = false; // the worker ends once the queue is empty
    bool closed = false;   // shut down: nothing queues or runs any more
    bool running = false;  // the worker runs a task
    std::thread::id worker;

    void work() {
        std::unique_lock lock(mutex);
        for (;;) {
            wake.wait(lock, [this] { return stopping || (!manual && !queue.empty()); });
            if (queue.empty()) {
                if (stopping)
                    return;
                continue;
            }
            auto task = std::move(queue.front());
            queue.pop_front();
            running = true;
            lock.unlock();
            runOne(task);
            task.reset();
            lock.lock();
            running = false;
            if (queue.empty())
                idle.notify_all();
        }
    }

    // Drops what is queued and, unless called from the running task, waits
    // for that task; at the process's exit only for a while.
    void close(bool atExit) {
        std::deque<std::shared_ptr<fennic::Task>> dropped;
        {
            std::lock_guard lock(mutex);
            // The worker is not ended here: nothing may join it at exit, and
            // with nothing queued it only waits.
            closed = true;
            dropped.swap(queue);
        }
        wake.notify_all();
        idle.notify_all();
        // The dropped tasks end here, outside the lock: their destructors may
        // call back into the dispatcher.
        dropped.clear();
        std::unique_lock lock(mutex);
        if (worker == std::this_thread::get_id())
            return;
        auto ended = [this] { return !running; };
        if (!atExit) {
            idle.wait(lock, ended);
        } else if (!idle.wait_for(lock, kExitGrace, ended)) {
            DISPATCHER_LOG(FennicLogLevel_Error, "ServicesDispatcher::State::close",
                           "A task still runs as the process exits; it is left running.");
        }
    }

    // Every live dispatcher, for the process's exit.
    struct Registry {
        std::mutex mutex;
        std::vector<std::weak_ptr<State>> states;
        bool hooked = false;  // the exit handler is registered
        bool exiting = false; // it has run
    };
    static Registry& registry() {
        // Never destroyed: dispatchers may come and go during the exit.
        static auto* r = new Registry;
        return *r;
    }

    static void track(const std::shared_ptr<State>& state) {
        Registry& r = registry();
        std::lock_guard lock(r.mutex);
        if (r.exiting) {
            // Made while the process exits: it never runs anything.
            std::lock_guard stateLock(state->mutex);
            state->closed = true;
            return;
        }
        if (!r.hooked) {
            // Registered after the modules the tasks use were set up, so it
            // runs before their static objects are destroyed.
            r.hooked = true;
            std::atexit(closeAllAtExit);
        }
        std::erase_if(r.states, [](const std::weak_ptr<State>& s) { return s.expired(); });
        r.states.push_back(state);
    }

    static void closeAllAtExit() {
        std::vector<std::shared_ptr<State>> live;
        {
            Registry& r = registry();
            std::lock_guard lock(r.mutex);
            r.exiting = true;
            for (auto& weak : r.states)
                if (auto state = weak.lock())
                    live.push_back(std::move(state));
            r.states.clear();
        }
        for (auto& state : live)
            state->close(true);
    }
};

ServicesDispatcher::ServicesDispatcher()
    : state_(std::make_shared<State>()), worker_([state = state_] { state->work(); }) {
    {
        std::lock_guard lock(state_->mutex);
        state_->worker = worker_.get_id();
    }
    State::track(state_);
}

ServicesDispatcher::~ServicesDispatcher() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->manual = false;
    }
    state_->wake.notify_all();
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach(); // the worker keeps the state and ends after this task
    else
        worker_.join();
}

void ServicesDispatcher::enqueue(std::shared_ptr<fennic::Task> task) {
    if (!task)
        return;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->closed)
            return; // the task ends on return, outside the lock
        state_->queue.push_back(std::move(task));
    }
    state_->wake.notify_one();
}

void ServicesDispatcher::setManualDrain(bool manual) {
    {
        std::lock_guard lock(state_->mutex);
        state_->manual = manual;
    }
    state_->wake.notify_all();
    state_->idle.notify_all();
}

std::size_t ServicesDispatcher::runPending() {
    std::deque<std::shared_ptr<fennic::Task>> batch;
    {
        std::lock_guard lock(state_->mutex);
        batch.swap(state_->queue);
    }
    for (auto& task : batch)
        runOne(task);
    return batch.size();
}

std::size_t ServicesDispatcher::pendingCount() const {
    std::lock_guard lock(state_->mutex);
    return state_->queue.size();
}

void ServicesDispatcher::waitIdle() {
    std::unique_lock lock(state_->mutex);
    state_->idle.wait(
        lock, [this] { return state_->manual || (state_->queue.empty() && !state_->running); });
}

void ServicesDispatcher::shutdown() {
    state_->close(false);
}

} // namespace FennicUnified
