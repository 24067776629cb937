// Threads started the Windows way, over pthreads, with kernel thread ids.
#include <windows.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <pthread.h>
#include <unistd.h>

#include "internal/futex.h"
#include "internal/object.h"
#include "internal/process_end.h"

namespace win32 {
namespace {

class Thread : public Waitable {
public:
    std::atomic<uint32_t> done{0};    // wake word: 1 once the thread has ended
    std::atomic<uint32_t> started{0}; // 1 once resumed
    std::atomic<DWORD> exitCode{STILL_ACTIVE};
    std::atomic<DWORD> id{0};
    std::function<DWORD()> body;
    HANDLE selfClosing = nullptr; // _beginthread's handle, closed at the end

    Taken tryTake() override { return done.load() ? Taken::Yes : Taken::No; }
    std::atomic<uint32_t>* wakeWord() override { return &done; }
};

thread_local std::shared_ptr<Thread> currentThread;

// The object of a thread this library started, for the process's end, which
// reads it in a signal handler: a plain pointer in the static TLS block,
// set while endSignal keeps the object.
__attribute__((tls_model("initial-exec"))) thread_local Thread* stoppable = nullptr;

DWORD currentId() {
    static thread_local DWORD id = DWORD(gettid());
    return id;
}

// Signals a thread's end once nothing of it is left: made first in the
// thread, it is the last of its thread-local objects to be destroyed, after
// those that take its windows and message queue away. So a waiter on the
// thread, as on Windows, finds the thread wholly gone. The thread that ends
// the process (ExitProcess) is not over before the process: exit destroys
// its thread-local objects ahead of the clean-up, which must not see it
// ended.
struct EndSignal {
    std::shared_ptr<Thread> thread;
    ~EndSignal() {
        if (!thread)
            return;
        stoppable = nullptr;
        if (endsTheProcess)
            return;
        thread->done.store(1);
        futexWakeAll(&thread->done);
        if (thread->selfClosing)
            removeHandle(thread->selfClosing);
    }
};
thread_local EndSignal endSignal;

void* trampoline(void* argument) {
    std::shared_ptr<Thread> self(*static_cast<std::shared_ptr<Thread>*>(argument));
    delete static_cast<std::shared_ptr<Thread>*>(argument);
    endSignal.thread = self;
    stoppable = self.get();
    self->id.store(currentId());
    futexWakeAll(&self->started);
    while (self->started.load() != 2)
        futexWait(&self->started, 1, -1); // suspended
    currentThread = self;
    DWORD code = self->body();
    self->body = nullptr;
    self->exitCode.store(code);
    currentThread.reset();
    return nullptr;
}

// Starts a thread; it runs once started is 2 (at once unless suspended).
std::shared_ptr<Thread> start(std::function<DWORD()> body, SIZE_T stackSize, bool suspended,
                              HANDLE& handle, bool selfClosing) {
    auto thread = std::make_shared<Thread>();
    thread->body = std::move(body);
    thread->started.store(suspended ? 1 : 2);
    handle = insertHandle(thread);
    if (selfClosing)
        thread->selfClosing = handle;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    if (stackSize >= SIZE_T(PTHREAD_STACK_MIN))
        pthread_attr_setstacksize(&attributes, stackSize);
    pthread_t id;
    auto* argument = new std::shared_ptr<Thread>(thread);
    int error = pthread_create(&id, &attributes, trampoline, argument);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete argument;
        removeHandle(handle);
        handle = nullptr;
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    // The id is the new thread's own; wait the moment it takes to learn it.
    while (thread->id.load() == 0)
        futexWait(&thread->started, thread->started.load(), 1000000);
    return thread;
}

} // namespace

void* stoppableThread() {
    return stoppable;
}

void endThread(void* stopped, DWORD exitCode) {
    auto* thread = static_cast<Thread*>(stopped);
    thread->exitCode.store(exitCode);
    thread->done.store(1);
    futexWakeAll(&thread->done);
}

std::shared_ptr<Object> currentThreadObject() {
    if (!currentThread) { // a thread this library did not start
        currentThread = std::make_shared<Thread>();
        currentThread->id.store(currentId());
    }
    return currentThread;
}

} // namespace win32

using namespace win32;

HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE routine,
                           LPVOID parameter, DWORD flags, LPDWORD threadId) {
    if (!routine) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    HANDLE handle = nullptr;
    auto thread = start([routine, parameter] { return routine(parameter); }, stackSize,
                        flags & CREATE_SUSPENDED, handle, false);
    if (!thread)
        return nullptr;
    if (threadId)
        *threadId = thread->id.load();
    return handle;
}

DWORD WINAPI ResumeThread(HANDLE handle) {
    auto thread = objectFromHandleAs<Thread>(handle);
    if (!thread)
        return DWORD(-1);
    uint32_t expected = 1;
    if (thread->started.compare_exchange_strong(expected, 2)) {
        futexWakeAll(&thread->started);
        return 1;
    }
    return 0;
}

DWORD WINAPI GetCurrentThreadId(void) {
    return currentId();
}

DWORD WINAPI GetThreadId(HANDLE handle) {
    auto thread = objectFromHandleAs<Thread>(handle);
    return thread ? thread->id.load() : 0;
}

BOOL WINAPI GetExitCodeThread(HANDLE handle, LPDWORD exitCode) {
    auto thread = objectFromHandleAs<Thread>(handle);
    if (!thread)
        return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = thread->exitCode.load();
    return TRUE;
}

uintptr_t _beginthreadex(void*, unsigned stackSize, unsigned(__stdcall* routine)(void*),
                         void* argument, unsigned flags, unsigned* threadId) {
    if (!routine) {
        errno = EINVAL;
        return 0;
    }
    HANDLE handle = nullptr;
    auto thread = start([routine, argument] { return DWORD(routine(argument)); }, stackSize,
                        flags & CREATE_SUSPENDED, handle, false);
    if (!thread)
        return 0;
    if (threadId)
        *threadId = thread->id.load();
    return reinterpret_cast<uintptr_t>(handle);
}

uintptr_t _beginthread(void(__cdecl* routine)(void*), unsigned stackSize, void* argument) {
    if (!routine) {
        errno = EINVAL;
        return uintptr_t(-1);
    }
    HANDLE handle = nullptr;
    auto thread = start(
        [routine, argument] {
            routine(argument);
            return DWORD(0);
        },
        stackSize, false, handle, true);
    return thread ? reinterpret_cast<uintptr_t>(handle) : uintptr_t(-1);
}
