// RunnableThread.h - runs one fennic::Runnable on a new thread.
#ifndef WINOVERLAP_RUNNABLETHREAD_H
#define WINOVERLAP_RUNNABLETHREAD_H

#include <windows.h>

#include <memory>

#include "Runnable.h"

namespace winoverlap {

// One start per object. The thread shares ownership of its runnable, so a
// runnable outlives whoever stopped waiting for the thread.
class RunnableThread {
public:
    // The stack size every start asks for, in bytes.
    static constexpr SIZE_T kStackSize = 61440;

    RunnableThread();
    // Closes the thread handle when it is still open, and the private mutex;
    // the thread itself is not waited for.
    ~RunnableThread();
    RunnableThread(const RunnableThread&) = delete;
    RunnableThread& operator=(const RunnableThread&) = delete;

    // Starts `runnable` on a new thread: false, reported on the standard
    // output with the system error number, when no thread was made.
    bool start(std::shared_ptr<fennic::Runnable> runnable);
    // Waits at most `milliseconds` for the thread to end: the wait's result,
    // WAIT_FAILED when no thread was started.
    DWORD wait(DWORD milliseconds);
    // Closes the thread handle ("Error closing thread handle" when that
    // fails); nothing when there is none.
    void close();
    bool started() const { return thread_ != nullptr; }

private:
    static DWORD WINAPI routine(LPVOID parameter);

    SIZE_T stackSize_;
    HANDLE thread_;
    HANDLE mutex_; // serialises starting
};

} // namespace winoverlap

#endif // WINOVERLAP_RUNNABLETHREAD_H
