// fennic::BlockingTask and fennic::Runnable.
#include <fennic/BlockingTask.h>
#include <fennic/Condition.h>

namespace fennic {

BlockingTask::BlockingTask(std::shared_ptr<Task> task, std::shared_ptr<Event> done)
    : done_(std::move(done)), task_(std::move(task)) {}

BlockingTask::~BlockingTask() {
    task_.reset();
    done_->set();
}

void BlockingTask::execute() {
    task_->execute();
    done_->set();
}

Runnable::~Runnable() = default;

} // namespace fennic
