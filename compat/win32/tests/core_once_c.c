/* C callers of <windows.h>: one-time initialisation guarding a critical
 * section, as C modules set up their locks. */
#include <windows.h>

static INIT_ONCE once = INIT_ONCE_STATIC_INIT;
static CRITICAL_SECTION lock;
static LONG runs;
static LONG total;

static BOOL WINAPI initialise(PINIT_ONCE initOnce, PVOID parameter, PVOID* context) {
    (void)initOnce;
    (void)parameter;
    InitializeCriticalSection(&lock);
    InterlockedIncrement(&runs);
    *context = &lock;
    return TRUE;
}

/* Adds `amount` under the lock; returns FALSE when the lock could not be
 * set up or was handed back as another one. */
BOOL core_once_c_add(LONG amount) {
    void* context = NULL;
    if (!InitOnceExecuteOnce(&once, initialise, NULL, &context) || context != &lock)
        return FALSE;
    EnterCriticalSection(&lock);
    total += amount;
    LeaveCriticalSection(&lock);
    return TRUE;
}

LONG core_once_c_runs(void) {
    return runs;
}

LONG core_once_c_total(void) {
    return total;
}
