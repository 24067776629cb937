// The end of a process in Windows' order: its other threads stop where they
// stand, then the modules' clean-up runs beside none of them, then the
// process ends. ExitProcess (processes.cpp) is the one caller.
#pragma once

#include <mutex>
#include <sys/types.h>

#include <windows.h>

namespace win32 {

// Stops every other thread of the process except `spared`: each is sent a
// signal whose handler never returns, so it stays where it was, holding
// whatever it held, and runs nothing more. Each stop orders what the thread
// did before it ahead of what the caller does after. Threads that block the
// signal throughout (the sanitizers' own helper threads do) cannot be stopped
// and are left as they are. True once every other thread is stopped or gone;
// false when one that can take the signal has not stopped within
// `waitNanos`, and then no clean-up may run beside it.
bool stopOtherThreads(pid_t spared, long long waitNanos);

// Starts a thread that ends the process with `exitCode` (the watch of its
// end): after `boundNanos`, or at once when `ending`, the thread that ends
// the process, waits without a time limit on what no thread left running can
// end (a lock, condition or static's initialisation that a stopped thread
// holds or would finish; a stopped thread's end),
// as Windows ends a process whose clean-up waits for a lock that a thread it
// ended holds. Either way a line on standard error says so. Returns the
// watch's thread id; 0 when no thread could be started.
pid_t watchTheEnd(pid_t ending, DWORD exitCode, long long boundNanos);

// The threads stopped so far end, for those that wait for them, with the
// process's exit code: a wait on such a thread's handle returns, as on
// Windows once ExitProcess has ended the thread. Call after
// stopOtherThreads.
void endStoppedThreads(DWORD exitCode);

// A lock of this library's own that the clean-up may need, standing for the
// system's internals (the timer queues', the handle table's): a thread that
// holds it when the stop comes stops only once it has let it go, as the
// system's own locks never stay with a thread that ExitProcess ended.
// Registered once, for the life of the process (at most 16).
void keepFromStoppedThreads(std::mutex* lock);

// threads.cpp's side, for the two above: the calling thread's object when
// this library started the thread, else null (read in a signal handler);
// and marking one such object ended.
void* stoppableThread();
void endThread(void* thread, DWORD exitCode);

} // namespace win32
