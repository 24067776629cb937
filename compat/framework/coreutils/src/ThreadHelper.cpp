// pellumutils::ThreadHelper: function objects on new threads.
#include <pellumutils/ThreadHelper.h>

#include "Guarded.h"

namespace pellumutils {

namespace {
class FunctionRunnable : public Runnable {
public:
    explicit FunctionRunnable(std::function<void()> f) : function_(std::move(f)) {}
    void run() override { function_(); }

private:
    std::function<void()> function_;
};

} // namespace

Runnable::~Runnable() = default;

Thread::Thread(std::shared_ptr<Runnable> runnable, bool detached)
    : thread_(
          [runnable] { coreutils_detail::runGuarded([&] { runnable->run(); }, "ThreadHelper"); }),
      detached_(detached) {
    if (detached_)
        thread_.detach();
}

Thread::~Thread() {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
    else if (thread_.joinable())
        thread_.detach();
}

void Thread::join() {
    if (thread_.joinable())
        thread_.join();
}

std::pair<std::shared_ptr<Thread>, std::shared_ptr<Runnable>>
ThreadHelper::executeOnNewThread(std::function<void()> function, bool detached) {
    auto runnable = std::make_shared<FunctionRunnable>(std::move(function));
    auto thread = std::make_shared<Thread>(runnable, detached);
    return {thread, runnable};
}

} // namespace pellumutils
