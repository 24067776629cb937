// fennic::Thread: a named thread that runs a fennic::Runnable.
#pragma once

#include <fennic/Mutex.h>
#include <fennic/BlockingTask.h>

#include <atomic>
#include <memory>
#include <string>

#include <windows.h>

namespace fennic {

class Thread {
public:
    explicit Thread(const std::string& name);
    // Neither waits for the thread nor closes its handle: join first.
    ~Thread();
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    // Starts a thread that calls runnable->run() (not owned). 0, or the Win32
    // error number (-1 when the system gives none) when it cannot be created.
    int start(Runnable* runnable);
    // Waits for the thread to end and closes its handle. 0, or 1 when the
    // handle cannot be closed.
    int join();
    bool isRunning() const;

private:
    struct Record {
        std::string name;
        unsigned stackSize = 0;
        Runnable* runnable = nullptr;
        HANDLE handle = nullptr;
        unsigned threadId = 0;
        std::atomic<bool> running{false};
        Mutex mutex;
    };
    static unsigned __stdcall routine(void* record);

    std::unique_ptr<Record> record_;
};

} // namespace fennic
