// Timer queues: timers whose callbacks run on a shared pool of threads.
#pragma once

#include <win32/types.h>

typedef VOID(CALLBACK* WAITORTIMERCALLBACK)(PVOID lpParameter, BOOLEAN TimerOrWaitFired);

#define WT_EXECUTEDEFAULT 0x00000000
#define WT_EXECUTEINIOTHREAD 0x00000001
#define WT_EXECUTEONLYONCE 0x00000008
#define WT_EXECUTELONGFUNCTION 0x00000010
#define WT_EXECUTEINTIMERTHREAD 0x00000020
#define WT_EXECUTEINPERSISTENTTHREAD 0x00000080
#define WT_TRANSFER_IMPERSONATION 0x00000100

WIN32_API HANDLE CreateTimerQueue(void);
// TimerQueue null means the process's default queue. DueTime and Period are
// in milliseconds; Period 0 fires once.
WIN32_API BOOL CreateTimerQueueTimer(PHANDLE phNewTimer, HANDLE TimerQueue,
                                     WAITORTIMERCALLBACK Callback, PVOID Parameter, DWORD DueTime,
                                     DWORD Period, ULONG Flags);
// CompletionEvent: null returns at once (FALSE with ERROR_IO_PENDING while a
// callback still runs); INVALID_HANDLE_VALUE waits for running callbacks; an
// event handle is set once they have ended.
WIN32_API BOOL DeleteTimerQueueTimer(HANDLE TimerQueue, HANDLE Timer, HANDLE CompletionEvent);
WIN32_API BOOL DeleteTimerQueueEx(HANDLE TimerQueue, HANDLE CompletionEvent);
WIN32_API BOOL DeleteTimerQueue(HANDLE TimerQueue);
