// MutexWait.cpp - waits for this library's unnamed mutexes.
#include "MutexWait.h"

#include <stdio.h>

namespace winoverlap {

bool takeMutex(HANDLE mutex, DWORD milliseconds) {
    if (!mutex)
        return false;
    const DWORD result = WaitForSingleObject(mutex, milliseconds);
    if (result == WAIT_OBJECT_0)
        return true;
    printf("Error waiting for mutex, got %d\n", static_cast<int>(result));
    if (result == WAIT_ABANDONED) {
        printf("Mutex was abandoned\n");
        return true; // the wait made this thread the owner
    }
    if (result == WAIT_FAILED)
        printf("Wait failed\n");
    return false;
}

HANDLE reportedMutex(HANDLE mutex) {
    if (!mutex)
        printf("CreateMutex() error: %d\n", static_cast<int>(GetLastError()));
    return mutex;
}

} // namespace winoverlap
