// MutexWait.h - taking the unnamed mutexes that guard this library's
// in-process state, with the lines it prints when a wait goes wrong.
#ifndef WINOVERLAP_MUTEXWAIT_H
#define WINOVERLAP_MUTEXWAIT_H

#include <windows.h>

namespace winoverlap {

// How long a thread waits for such a mutex before it gives up: far longer
// than any holder keeps it, so only a stuck holder (a listener that never
// returns) makes a waiter give up.
const DWORD kMutexWaitMs = 10000;

// Waits for `mutex`: true when held, also when its last owner ended without
// releasing it ("Mutex was abandoned"); false after a failed wait or the
// time-out, and for a null mutex (one that could not be created).
bool takeMutex(HANDLE mutex, DWORD milliseconds = kMutexWaitMs);

// Prints "CreateMutex() error: %d" with the last error when `mutex` is null.
HANDLE reportedMutex(HANDLE mutex);

} // namespace winoverlap

#endif // WINOVERLAP_MUTEXWAIT_H
