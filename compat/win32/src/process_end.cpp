// Stopping the other threads of a process at its end. Linux cannot end one
// thread from another, so each is sent kStopSignal, whose handler records
// the thread and then sleeps for good: the thread stays where it stood, as
// Windows leaves a thread that ExitProcess ended. Everything here that runs
// once some threads are stopped makes system calls only: a stopped thread
// may hold any lock of the C library (the allocator's among them).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <cstdlib>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "internal/process_end.h"

namespace win32 {
namespace {

// A real-time signal nothing else in the process uses.
const int kStopSignal = SIGRTMAX - 3;
constexpr int kMaxThreads = 4096;

struct StoppedThread {
    std::atomic<pid_t> tid{0}; // stored last: the slot is whole once it is set
    void* thread = nullptr;    // its object, when this library started it
};

// Written by the stopped threads' handlers: each claims a slot, fills it,
// then counts itself (the word the ending thread sleeps on).
std::atomic<int> stopClaimed{0};
std::atomic<uint32_t> stopCounted{0};
StoppedThread stoppedThreads[kMaxThreads];

// The threads sent the signal, and those that block it, by the caller.
pid_t signalled[kMaxThreads];
int signalledCount = 0;

void futexSleep(std::atomic<uint32_t>* word, uint32_t expected, long long nanos) {
    timespec timeout{time_t(nanos / 1000000000), long(nanos % 1000000000)};
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT_PRIVATE, expected,
            nanos < 0 ? nullptr : &timeout, nullptr, 0);
}

long long monotonicNanos() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

// The locks a thread must not be stopped with (keepFromStoppedThreads).
constexpr int kMaxKeptLocks = 16;
std::atomic<pthread_mutex_t*> keptLocks[kMaxKeptLocks];
std::atomic<int> keptLockCount{0};

// Whether the calling thread holds one of them: the C library records a
// mutex's owner as its thread id.
bool holdsAKeptLock(pid_t self) {
    const int count = std::min(keptLockCount.load(std::memory_order_acquire), kMaxKeptLocks);
    for (int i = 0; i < count; ++i) {
        const pthread_mutex_t* lock = keptLocks[i].load(std::memory_order_acquire);
        if (lock && __atomic_load_n(&lock->__data.__owner, __ATOMIC_RELAXED) == self)
            return true;
    }
    return false;
}

void stopHere(int) {
    const pid_t self = pid_t(syscall(SYS_gettid));
    // Not now: the stop is sent again until it finds the thread without it.
    if (holdsAKeptLock(self))
        return;
    const int slot = stopClaimed.fetch_add(1, std::memory_order_relaxed);
    // Release: what this thread did comes before what the ending thread does
    // once it has found the thread stopped.
    if (slot < kMaxThreads) {
        stoppedThreads[slot].thread = stoppableThread();
        stoppedThreads[slot].tid.store(self, std::memory_order_release);
    }
    stopCounted.fetch_add(1, std::memory_order_acq_rel);
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&stopCounted), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
    static std::atomic<uint32_t> never{0};
    for (;;)
        futexSleep(&never, 0, -1);
}

bool wasSignalled(pid_t tid) {
    for (int i = 0; i < signalledCount; ++i)
        if (signalled[i] == tid)
            return true;
    return false;
}

bool counted(pid_t tid) {
    const int slots = std::min(stopClaimed.load(std::memory_order_acquire), kMaxThreads);
    for (int i = 0; i < slots; ++i)
        if (stoppedThreads[i].tid.load(std::memory_order_acquire) == tid)
            return true;
    return false;
}

// Calls `each` with every thread id of the process; reads the task folder
// with system calls alone.
template <typename Each>
void forEachThread(Each each) {
    const int fd = int(
        syscall(SYS_openat, AT_FDCWD, "/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd < 0)
        return;
    alignas(8) char buffer[8192];
    for (long got; (got = syscall(SYS_getdents64, fd, buffer, sizeof buffer)) > 0;) {
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
            at += entry->d_reclen;
            if (entry->d_name[0] >= '1' && entry->d_name[0] <= '9')
                each(pid_t(strtol(entry->d_name, nullptr, 10)));
        }
    }
    syscall(SYS_close, fd);
}

// Reads a whole small file of /proc into `text`.
bool readProcFile(const char* path, char* text, size_t size) {
    const int fd = int(syscall(SYS_openat, AT_FDCWD, path, O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return false;
    ssize_t length = 0;
    for (ssize_t got; length < ssize_t(size) - 1 &&
                      (got = syscall(SYS_read, fd, text + length, size - 1 - length)) > 0;)
        length += got;
    syscall(SYS_close, fd);
    text[length < 0 ? 0 : length] = '\0';
    return true;
}

// "/proc/self/task/<tid>/<leaf>".
void taskPath(pid_t tid, const char* leaf, char (&path)[64]) {
    char digits[16];
    int count = 0;
    for (unsigned value = unsigned(tid); count == 0 || value != 0; value /= 10)
        digits[count++] = char('0' + value % 10);
    strcpy(path, "/proc/self/task/");
    char* at = path + strlen(path);
    while (count > 0)
        *at++ = digits[--count];
    *at++ = '/';
    strcpy(at, leaf);
}

// Whether `address` lies in memory of this process alone (not shared with
// another): a futex there only a thread of the process can wake. Reads
// /proc/self/maps a piece at a time.
bool inPrivateMemory(unsigned long long address) {
    const int fd = int(syscall(SYS_openat, AT_FDCWD, "/proc/self/maps", O_RDONLY | O_CLOEXEC));
    if (fd < 0)
        return false;
    char buffer[4096];
    size_t held = 0;
    bool found = false, isPrivate = false;
    for (ssize_t got; !found && (got = syscall(SYS_read, fd, buffer + held,
                                               sizeof buffer - 1 - held)) > 0;) {
        held += size_t(got);
        buffer[held] = '\0';
        char* line = buffer;
        // "<start>-<end> <perms> ...": the fourth character of perms is 'p'
        // for private memory, 's' for shared.
        for (char* end; !found && (end = strchr(line, '\n')) != nullptr; line = end + 1) {
            char* at = line;
            const unsigned long long start = strtoull(at, &at, 16);
            const unsigned long long stop = strtoull(at + 1, &at, 16);
            if (address >= start && address < stop) {
                found = true;
                isPrivate = at[4] == 'p';
            }
        }
        held = size_t(buffer + held - line);
        memmove(buffer, line, held);
        if (held == sizeof buffer - 1)
            held = 0; // a line longer than the buffer names no mapping we need
    }
    syscall(SYS_close, fd);
    return found && isPrivate;
}

// The word of the futex the thread sleeps on for good, without a time limit:
// a wait that only a thread of this process can end (a private futex, or
// one in memory no other process shares: a static's initialisation, for
// one), or one for the end of a stopped thread (a join sleeps on the word
// that holds its thread id); 0 when it is not in such a wait.
unsigned long long foreverFutexWord(pid_t tid) {
    char path[64];
    taskPath(tid, "syscall", path);
    char text[256];
    if (!readProcFile(path, text, sizeof text))
        return 0;
    // "<number> <arg1> ... <arg6> <sp> <pc>", the arguments in hexadecimal.
    char* at = text;
    if (strtol(at, &at, 10) != SYS_futex)
        return 0;
    unsigned long long args[4];
    for (auto& arg : args)
        arg = strtoull(at, &at, 16);
    const unsigned long long operation = args[1] & FUTEX_CMD_MASK;
    const bool waits = operation == FUTEX_WAIT || operation == FUTEX_WAIT_BITSET ||
                       operation == FUTEX_LOCK_PI || operation == FUTEX_WAIT_REQUEUE_PI;
    if (!waits || args[3] != 0)
        return 0;
    return (args[1] & FUTEX_PRIVATE_FLAG) || counted(pid_t(args[2])) || inPrivateMemory(args[0])
               ? args[0]
               : 0;
}

struct Watch {
    pid_t ending;
    DWORD exitCode;
    long long boundNanos;
};
Watch watch;
std::atomic<uint32_t> watchThread{0}; // its thread id, once it runs

[[noreturn]] void endNow(const char* line) {
    [[maybe_unused]] ssize_t written = write(STDERR_FILENO, line, strlen(line));
    syscall(SYS_exit_group, int(watch.exitCode));
    __builtin_unreachable();
}

// Polls the ending thread; a wait for ever on one futex word through four
// polls (a sanitizer's helper thread, the one other thread that may run, can
// hold its own locks a moment) is one nothing will end.
void* watchEnd(void*) {
    watchThread.store(uint32_t(syscall(SYS_gettid)));
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&watchThread), FUTEX_WAKE_PRIVATE, INT_MAX,
            nullptr, nullptr, 0);
    constexpr long long kPollNanos = 25'000'000;
    const long long deadline = monotonicNanos() + watch.boundNanos;
    unsigned long long word = 0;
    int polls = 0;
    while (monotonicNanos() < deadline) {
        static std::atomic<uint32_t> never{0};
        futexSleep(&never, 0, kPollNanos);
        const unsigned long long waited = foreverFutexWord(watch.ending);
        polls = waited != 0 && waited == word ? polls + 1 : 0;
        word = waited;
        if (polls == 3)
            endNow("ExitProcess: the clean-up waits for a thread that has stopped; the "
                   "process ends without the rest\n");
    }
    endNow("ExitProcess: the clean-up did not finish in time; the process ends without the "
           "rest\n");
}

enum class Mask { Takes, Blocks, Gone };

// Whether the thread takes kStopSignal now, from its "SigBlk:" line.
Mask maskOf(pid_t tid) {
    char path[64];
    taskPath(tid, "status", path);
    char text[4096];
    if (!readProcFile(path, text, sizeof text))
        return Mask::Gone;
    const char* line = strstr(text, "\nSigBlk:");
    if (!line)
        return Mask::Gone;
    const unsigned long long blocked = strtoull(line + 8, nullptr, 16);
    return (blocked >> (kStopSignal - 1)) & 1 ? Mask::Blocks : Mask::Takes;
}

} // namespace

pid_t watchTheEnd(pid_t ending, DWORD exitCode, long long boundNanos) {
    watch = {ending, exitCode, boundNanos};
    pthread_t thread;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    const bool started = pthread_create(&thread, &attributes, watchEnd, nullptr) == 0;
    pthread_attr_destroy(&attributes);
    if (!started)
        return 0;
    while (watchThread.load() == 0)
        futexSleep(&watchThread, 0, 1'000'000);
    return pid_t(watchThread.load());
}

bool stopOtherThreads(pid_t spared, long long waitNanos) {
    struct sigaction action = {};
    action.sa_handler = stopHere;
    sigfillset(&action.sa_mask);
    // No SA_RESTART: a thread in a bare futex wait wakes with EINTR, which
    // lets ThreadSanitizer, which holds a signal until the thread next
    // enters the C library, hand it over (handles.cpp's futexWait).
    if (sigaction(kStopSignal, &action, nullptr) != 0)
        return false;
    const pid_t self = pid_t(syscall(SYS_gettid));
    const pid_t pid = getpid();
    const long long deadline = monotonicNanos() + waitNanos;
    // A thread that blocks the signal may be one that is only starting
    // (threads start with every signal blocked): it counts as blocking only
    // once a round a while later still finds it so.
    bool blockingSeen = false;
    for (;;) {
        bool sentAny = false;
        bool blocking = false;
        bool tooMany = false;
        forEachThread([&](pid_t tid) {
            if (tid == self || tid == spared || wasSignalled(tid))
                return;
            const Mask mask = maskOf(tid);
            if (mask == Mask::Blocks) {
                blocking = true;
                return;
            }
            if (mask == Mask::Gone)
                return;
            if (signalledCount == kMaxThreads) {
                tooMany = true;
                return;
            }
            if (syscall(SYS_tgkill, pid, tid, kStopSignal) == 0) {
                signalled[signalledCount++] = tid;
                sentAny = true;
            }
        });
        if (tooMany)
            return false;
        // Wait for every thread sent the signal to count itself stopped; one
        // that ended meanwhile never will. Every 10 ms the others are sent it
        // again: one that held a kept lock has let it go by then.
        for (long long resend = monotonicNanos() + 10'000'000;;) {
            const uint32_t stopped = stopCounted.load(std::memory_order_acquire);
            const bool again = monotonicNanos() >= resend;
            bool waiting = false;
            for (int i = 0; i < signalledCount; ++i) {
                if (counted(signalled[i]) || maskOf(signalled[i]) == Mask::Gone)
                    continue;
                waiting = true;
                if (again)
                    syscall(SYS_tgkill, pid, signalled[i], kStopSignal);
            }
            if (!waiting)
                break;
            if (again)
                resend = monotonicNanos() + 10'000'000;
            const long long left = deadline - monotonicNanos();
            if (left <= 0)
                return false;
            futexSleep(&stopCounted, stopped, std::min(left, 10'000'000LL));
        }
        if (sentAny)
            continue; // a thread stopped meanwhile may have started another
        if (!blocking || blockingSeen)
            return true;
        blockingSeen = true;
        timespec pause{0, 10'000'000};
        nanosleep(&pause, nullptr);
    }
}

void keepFromStoppedThreads(std::mutex* lock) {
    const int slot = keptLockCount.fetch_add(1, std::memory_order_acq_rel);
    if (slot < kMaxKeptLocks)
        keptLocks[slot].store(lock->native_handle(), std::memory_order_release);
}

void endStoppedThreads(DWORD exitCode) {
    const int slots = std::min(stopClaimed.load(std::memory_order_acquire), kMaxThreads);
    for (int i = 0; i < slots; ++i)
        if (stoppedThreads[i].tid.load(std::memory_order_acquire) != 0 &&
            stoppedThreads[i].thread)
            endThread(stoppedThreads[i].thread, exitCode);
}

} // namespace win32
