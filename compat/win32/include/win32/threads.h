// Threads: creation in the Windows and C run-time manners, ids and exit codes.
#pragma once

#include <stdint.h>

#include <win32/handles.h>
#include <win32/types.h>
#include <win32/winerror.h>

typedef DWORD(WINAPI* PTHREAD_START_ROUTINE)(LPVOID parameter);
typedef PTHREAD_START_ROUTINE LPTHREAD_START_ROUTINE;

#define CREATE_SUSPENDED 0x00000004
#define STACK_SIZE_PARAM_IS_A_RESERVATION 0x00010000
#define THREAD_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

WIN32_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, SIZE_T stackSize,
                                     LPTHREAD_START_ROUTINE start, LPVOID parameter, DWORD flags,
                                     LPDWORD threadId);
WIN32_API DWORD WINAPI ResumeThread(HANDLE thread);
// The kernel's id of the calling thread: stable for its life, unique in the
// machine while it runs, and what thread messages are addressed by.
WIN32_API DWORD WINAPI GetCurrentThreadId(void);
WIN32_API DWORD WINAPI GetThreadId(HANDLE thread);
// STILL_ACTIVE while the thread runs, then what its start routine returned.
WIN32_API BOOL WINAPI GetExitCodeThread(HANDLE thread, LPDWORD exitCode);

// The C run time's thread starts. _beginthreadex gives a handle the caller
// closes; _beginthread's handle closes itself when the thread ends.
WIN32_API uintptr_t _beginthreadex(void* security, unsigned stackSize,
                                   unsigned(__stdcall* start)(void*), void* argument,
                                   unsigned flags, unsigned* threadId);
WIN32_API uintptr_t _beginthread(void(__cdecl* start)(void*), unsigned stackSize, void* argument);
