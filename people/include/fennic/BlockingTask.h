// fennic::BlockingTask, a task the submitter can wait for; fennic::Runnable,
// the body of a thread.
#pragma once

#include <fennic/Task.h>

#include <memory>

namespace fennic {

class Event;

// Runs the wrapped task and then sets `done`. A wrapper destroyed without
// having run (dropped by a pool that is being destroyed) sets `done` too, so
// that nobody waits for it for ever.
class BlockingTask : public Task {
public:
    BlockingTask(std::shared_ptr<Task> task, std::shared_ptr<Event> done);
    ~BlockingTask() override;
    void execute() override;

private:
    std::shared_ptr<Event> done_;
    std::shared_ptr<Task> task_;
};

class Runnable {
public:
    virtual ~Runnable();
    virtual void run() = 0;
};

} // namespace fennic
