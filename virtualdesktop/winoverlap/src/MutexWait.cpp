// MutexWait.cpp - waits for this library's unnamed mutexes.
#include "MutexWait.h"

#include "DebugLog.h"

namespace winoverlap {

bool takeMutex(HANDLE mutex, DWORD milliseconds) {
    if (!mutex)
        return false;
    const DWORD result = WaitForSingleObject(mutex, milliseconds);
    if (result == WAIT_OBJECT_0)
        return true;
    debugLog("Error waiting for mutex, got %d", static_cast<int>(result));
    if (result == WAIT_ABANDONED) {
        debugLog("Mutex was abandoned");
        return true; // the wait made this thread the owner
    }
    if (result == WAIT_FAILED)
        debugLog("Wait failed");
    return false;
}

HANDLE reportedMutex(HANDLE mutex) {
    if (!mutex)
        debugLog("CreateMutex() error: %d", static_cast<int>(GetLastError()));
    return mutex;
}

} // namespace winoverlap
