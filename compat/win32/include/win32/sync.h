// Synchronisation objects: mutexes, events and semaphores (named ones are
// shared by every process of the machine), critical sections and the
// interlocked operations.
//
// "Local\X", "Global\X" and "X" name the same object. A named object lives
// while any process holds a handle to it; a process that ends, however it
// ends, lets go of its handles and of the mutexes its threads owned, which
// the next waiter receives as WAIT_ABANDONED.
#pragma once

#include <win32/handles.h>
#include <win32/types.h>
#include <win32/winerror.h>

#define MUTEX_MODIFY_STATE 0x0001
#define MUTEX_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | MUTEX_MODIFY_STATE)
#define EVENT_MODIFY_STATE 0x0002
#define EVENT_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)
#define SEMAPHORE_MODIFY_STATE 0x0002
#define SEMAPHORE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x3)

WIN32_API HANDLE WINAPI CreateMutexW(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner,
                                     LPCWSTR name);
WIN32_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initialOwner,
                                     LPCSTR name);
WIN32_API HANDLE WINAPI OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name);
// Fails with ERROR_NOT_OWNER unless the calling thread owns the mutex.
WIN32_API BOOL WINAPI ReleaseMutex(HANDLE mutex);

WIN32_API HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                     BOOL initialState, LPCWSTR name);
WIN32_API HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset,
                                     BOOL initialState, LPCSTR name);
WIN32_API HANDLE WINAPI OpenEventW(DWORD access, BOOL inherit, LPCWSTR name);
WIN32_API BOOL WINAPI SetEvent(HANDLE event);
WIN32_API BOOL WINAPI ResetEvent(HANDLE event);

WIN32_API HANDLE WINAPI CreateSemaphoreW(LPSECURITY_ATTRIBUTES attributes, LONG initialCount,
                                         LONG maximumCount, LPCWSTR name);
WIN32_API HANDLE WINAPI OpenSemaphoreW(DWORD access, BOOL inherit, LPCWSTR name);
// Fails with ERROR_TOO_MANY_POSTS when the count would pass its maximum.
WIN32_API BOOL WINAPI ReleaseSemaphore(HANDLE semaphore, LONG releaseCount, LONG* previousCount);

// A recursive lock within one process.
typedef struct _CRITICAL_SECTION {
    void* lock; // owned by the library
    DWORD spinCount;
} CRITICAL_SECTION, *PCRITICAL_SECTION, *LPCRITICAL_SECTION;

WIN32_API void WINAPI InitializeCriticalSection(LPCRITICAL_SECTION section);
WIN32_API BOOL WINAPI InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION section,
                                                            DWORD spinCount);
WIN32_API void WINAPI EnterCriticalSection(LPCRITICAL_SECTION section);
WIN32_API BOOL WINAPI TryEnterCriticalSection(LPCRITICAL_SECTION section);
WIN32_API void WINAPI LeaveCriticalSection(LPCRITICAL_SECTION section);
WIN32_API void WINAPI DeleteCriticalSection(LPCRITICAL_SECTION section);

// Condition variables used with a critical section. A static one starts as
// CONDITION_VARIABLE_INIT; like Windows, they need no deletion.
typedef struct _RTL_CONDITION_VARIABLE {
    void* Ptr; // owned by the library, made at first use
} CONDITION_VARIABLE, *PCONDITION_VARIABLE;

#define CONDITION_VARIABLE_INIT                                                                    \
    { 0 }

WIN32_API void WINAPI InitializeConditionVariable(PCONDITION_VARIABLE condition);
// Leaves the section (entered once by the caller), waits for a wake or the
// time-out, and enters it again. FALSE with ERROR_TIMEOUT on time-out.
WIN32_API BOOL WINAPI SleepConditionVariableCS(PCONDITION_VARIABLE condition,
                                               PCRITICAL_SECTION section, DWORD milliseconds);
WIN32_API void WINAPI WakeConditionVariable(PCONDITION_VARIABLE condition);
WIN32_API void WINAPI WakeAllConditionVariable(PCONDITION_VARIABLE condition);

// Interlocked operations: sequentially consistent, as on Windows.
WIN32_INLINE LONG InterlockedIncrement(volatile LONG* value) {
    return __atomic_add_fetch(value, 1, __ATOMIC_SEQ_CST);
}
WIN32_INLINE LONG InterlockedDecrement(volatile LONG* value) {
    return __atomic_sub_fetch(value, 1, __ATOMIC_SEQ_CST);
}
WIN32_INLINE LONG InterlockedExchange(volatile LONG* target, LONG value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
WIN32_INLINE LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) {
    return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}
WIN32_INLINE LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, 0, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
WIN32_INLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* target, PVOID exchange,
                                                     PVOID comparand) {
    __atomic_compare_exchange_n(target, &comparand, exchange, 0, __ATOMIC_SEQ_CST,
                                __ATOMIC_SEQ_CST);
    return comparand;
}
WIN32_INLINE PVOID InterlockedExchangePointer(PVOID volatile* target, PVOID value) {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
