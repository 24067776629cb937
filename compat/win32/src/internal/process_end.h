// The end of a process in Windows' order: its other threads stop where they
// stand, then the modules' clean-up runs beside none of them, then the
// process ends. ExitProcess (processes.cpp) is the one caller.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <sys/types.h>

#include <windows.h>
#include <win32/control.h>

#include "futex.h"

namespace win32 {

// Stops every other thread of the process except `spared`: each is sent a
// signal whose handler stops it where it stands, holding whatever it held of
// its own and running nothing more, unless it is where it holds something of
// the C library's, the loader's or the unwinder's, or is inside an
// unstoppable region: then it goes on and stops as it leaves. A thread
// still in a read or write of a pipe, a socket or a terminal when
// `waitNanos` run out holds that stream alone and counts as stopped there
// (nothing of the stream is touched before). Each stop
// orders what the thread did before it ahead of what the caller does after.
// The sanitizers' own threads, which block the signal throughout, are left
// as they are. Returns null once every other thread is stopped or gone;
// else the line that says why not (a thread that still blocks the signal,
// or has not stopped, when `waitNanos` run out), and then no clean-up may
// run beside it.
const char* stopOtherThreads(pid_t spared, long long waitNanos);

// Writes out stdio's buffers while the other threads run, waiting for each
// stream's lock at most `waitNanos`: a stream held longer is left to the
// clean-up's own flush.
void flushStreams(long long waitNanos);

// Starts a thread that ends the process with `exitCode` (the watch of its
// end) after `boundNanos`, and, once watchTheCleanUp() has been called, at
// once when `ending`, the thread that ends the process, waits on what cannot
// come: a stopped thread's end, a priority-inheriting lock a stopped thread
// owns, or, for ever (no time limit, or one beyond the bound), a word of this
// process's memory that no thread left running could change (every other
// one stopped, held in a stream, or a sanitizer's own). Windows ends a
// process whose clean-up waits for a lock that a thread it ended holds. Any
// other wait runs on to the bound. Either way a line on standard error says
// so. Returns the watch's thread id; 0 when no thread could be started.
pid_t watchTheEnd(pid_t ending, DWORD exitCode, long long boundNanos);
void watchTheCleanUp();

// This library's futex waits say what they wait on (`word` while it holds
// `expected`, at most `nanos`, -1 without a limit; nullptr once the wait is
// over) when they run on the thread that ends the process: the watch learns
// so what the clean-up waits for without that thread's task files, which a
// process that is not dumpable keeps even from itself.
void noteEndingWait(const std::atomic<uint32_t>* word, uint32_t expected, int64_t nanos);
extern __attribute__((tls_model("initial-exec"))) constinit thread_local bool endsTheProcess;
inline void noteWait(const std::atomic<uint32_t>* word, uint32_t expected, int64_t nanos) {
    if (endsTheProcess)
        noteEndingWait(word, expected, nanos);
}

// The threads stopped so far end, for those that wait for them, with the
// process's exit code: a wait on such a thread's handle returns, as on
// Windows once ExitProcess has ended the thread. Call after
// stopOtherThreads.
void endStoppedThreads(DWORD exitCode);

// threads.cpp's side, for the two above: the calling thread's object when
// this library started the thread, else null (read in a signal handler);
// and marking one such object ended.
void* stoppableThread();
void endThread(void* thread, DWORD exitCode);

// A lock of this library's own that the clean-up may need, standing for the
// system's internals (the timer queues', the handle table's): held inside an
// unstoppable region, so it never stays with a thread the end stopped, as
// the system's own locks never stay with a thread that ExitProcess ended.
class KeptLock {
public:
    void lock() {
        CompatWin32_EnterUnstoppableRegion();
        mutex_.lock();
    }
    void unlock() {
        mutex_.unlock();
        CompatWin32_LeaveUnstoppableRegion();
    }

private:
    std::mutex mutex_;
};

// A condition waited on under a KeptLock: a waiter sleeps with the lock let
// go and outside the region, where the end may stop it.
class KeptCondition {
public:
    using Clock = std::chrono::steady_clock;

    void wait(std::unique_lock<KeptLock>& lock) { waitFor(lock, -1); }
    template <typename Ready>
    void wait(std::unique_lock<KeptLock>& lock, Ready ready) {
        while (!ready())
            wait(lock);
    }
    // Returns at `until` at the latest (or earlier, as any wait may).
    void waitUntil(std::unique_lock<KeptLock>& lock, Clock::time_point until) {
        const auto left = until - Clock::now();
        if (left > Clock::duration::zero())
            waitFor(lock, std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
    }
    // Call after the change the waiters look for, with or without the lock.
    void notifyAll() {
        generation_.fetch_add(1);
        futexWakeAll(&generation_);
    }

private:
    void waitFor(std::unique_lock<KeptLock>& lock, int64_t nanos) {
        const uint32_t seen = generation_.load();
        lock.unlock();
        futexWait(&generation_, seen, nanos);
        lock.lock();
    }

    std::atomic<uint32_t> generation_{0};
};

} // namespace win32
