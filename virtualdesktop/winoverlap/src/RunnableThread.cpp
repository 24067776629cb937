// RunnableThread.cpp - a thread that runs one runnable and ends.
#include "RunnableThread.h"

#include "DebugLog.h"
#include "MutexWait.h"

namespace winoverlap {

// When the mutex cannot be created, takeMutex fails on null and every start returns false.
RunnableThread::RunnableThread()
    : stackSize_(kStackSize), thread_(nullptr),
      mutex_(reportedMutex(CreateMutexW(nullptr, FALSE, nullptr))) {}

RunnableThread::~RunnableThread() {
    close();
    if (mutex_)
        CloseHandle(mutex_);
}

// Takes over the heap shared_ptr that start allocated; it is deleted when run returns.
DWORD WINAPI RunnableThread::routine(LPVOID parameter) {
    // The thread's own reference, dropped when the work is done.
    std::unique_ptr<std::shared_ptr<fennic::Runnable>> runnable(
        static_cast<std::shared_ptr<fennic::Runnable>*>(parameter));
    (*runnable)->run();
    return 0;
}

// Under the mutex only a call that finds no thread handle makes a thread; later calls return false
// until close. When CreateThread fails, the reference is deleted here because routine never runs.
bool RunnableThread::start(std::shared_ptr<fennic::Runnable> runnable) {
    if (!runnable || !takeMutex(mutex_))
        return false;
    bool started = false;
    if (!thread_) {
        auto* reference = new std::shared_ptr<fennic::Runnable>(std::move(runnable));
        thread_ =
            CreateThread(nullptr, stackSize_, &RunnableThread::routine, reference, 0, nullptr);
        if (thread_) {
            started = true;
        } else {
            debugLog("CreateThread() error: %d", static_cast<int>(GetLastError()));
            delete reference;
        }
    }
    ReleaseMutex(mutex_);
    return started;
}

DWORD RunnableThread::wait(DWORD milliseconds) {
    return thread_ ? WaitForSingleObject(thread_, milliseconds) : WAIT_FAILED;
}

// Afterwards started() is false and wait returns WAIT_FAILED.
void RunnableThread::close() {
    if (!thread_)
        return;
    if (!CloseHandle(thread_))
        debugLog("Error closing thread handle");
    thread_ = nullptr;
}

} // namespace winoverlap
