// fennic::Thread: a named thread running a fennic::Runnable.
#include <fennic/Thread.h>

#include "PersonLog.h"

namespace fennic {

Thread::Thread(const std::string& name) : record_(std::make_unique<Record>()) {
    record_->name = name;
}

Thread::~Thread() = default;

unsigned __stdcall Thread::routine(void* argument) {
    auto* record = static_cast<Record*>(argument);
    record->runnable->run();
    record->running = false;
    return 0;
}

int Thread::start(Runnable* runnable) {
    ScopedLock lock(&record_->mutex);
    SetLastError(0);
    record_->runnable = runnable;
    record_->running = true; // before the thread can end and clear it
    HANDLE handle = reinterpret_cast<HANDLE>(_beginthreadex(
        nullptr, record_->stackSize, &Thread::routine, record_.get(), 0, &record_->threadId));
    if (!handle) {
        record_->running = false;
        const DWORD error = GetLastError();
        PERSON_LOG(FennicLogLevel_Error, "fennic::Thread::start", "Error creating thread: %d.",
                   static_cast<int>(error));
        return error != 0 ? static_cast<int>(error) : -1;
    }
    record_->handle = handle;
    return 0;
}

int Thread::join() {
    // A thread that was never started has no handle: the wait fails and says so.
    if (WaitForSingleObject(record_->handle, INFINITE) == WAIT_FAILED)
        PERSON_LOG(FennicLogLevel_Error, "fennic::Thread::join", "Error waiting for thread: %d",
                   static_cast<int>(GetLastError()));
    if (!record_->handle)
        return 0;
    const BOOL closed = CloseHandle(record_->handle);
    record_->handle = nullptr;
    if (!closed) {
        PERSON_LOG(FennicLogLevel_Error, "fennic::Thread::join", "Error closing thread handle");
        return 1;
    }
    return 0;
}

bool Thread::isRunning() const {
    return record_->running;
}

} // namespace fennic
