// Kernel object handles: closing, duplicating and waiting on them.
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

#define MAXIMUM_WAIT_OBJECTS 64

#define DELETE 0x00010000L
#define READ_CONTROL 0x00020000L
#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_REQUIRED 0x000F0000L
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_EXECUTE 0x20000000L
#define GENERIC_ALL 0x10000000L

#define DUPLICATE_CLOSE_SOURCE 0x00000001
#define DUPLICATE_SAME_ACCESS 0x00000002

WIN32_API BOOL WINAPI CloseHandle(HANDLE object);
WIN32_API BOOL WINAPI DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess,
                                      LPHANDLE target, DWORD access, BOOL inherit, DWORD options);

// WAIT_OBJECT_0 + i, WAIT_ABANDONED_0 + i (a mutex whose owner ended),
// WAIT_TIMEOUT or WAIT_FAILED. Waiting takes a mutex, an auto-reset event or
// a semaphore count; threads and processes are signalled once they ended.
WIN32_API DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
WIN32_API DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll,
                                              DWORD milliseconds);

// Pseudo-handles of the caller's own process and thread.
WIN32_API HANDLE WINAPI GetCurrentProcess(void);
WIN32_API HANDLE WINAPI GetCurrentThread(void);
