// The client utilities' thread helper: runs a function object on a new thread.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <functional>
#include <memory>
#include <thread>
#include <utility>

namespace pellumutils {

class TORVICOREUTILS_API Runnable {
public:
    virtual ~Runnable();
    virtual void run() = 0;
};

class TORVICOREUTILS_API Thread {
public:
    Thread(std::shared_ptr<Runnable> runnable, bool detached);
    ~Thread(); // joins a thread that is not detached
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    bool isDetached() const { return detached_; }
    void join();

private:
    std::thread thread_;
    bool detached_;
};

class TORVICOREUTILS_API ThreadHelper {
public:
    // Starts `function` on a new thread and returns at once. With `detached`
    // true the thread runs on its own and the returned objects may be dropped.
    static std::pair<std::shared_ptr<Thread>, std::shared_ptr<Runnable>>
    executeOnNewThread(std::function<void()> function, bool detached);
};

} // namespace pellumutils
