// One-time initialisation (InitOnceExecuteOnce), for C and C++ callers.
#pragma once

#include <win32/types.h>

typedef union _RTL_RUN_ONCE {
    PVOID Ptr;
} INIT_ONCE, *PINIT_ONCE, *LPINIT_ONCE;

#define INIT_ONCE_STATIC_INIT                                                                      \
    { 0 }
// The context an initialisation stores must leave these low bits clear.
#define INIT_ONCE_CTX_RESERVED_BITS 2

typedef BOOL(WINAPI* PINIT_ONCE_FN)(PINIT_ONCE initOnce, PVOID parameter, PVOID* context);

WIN32_API void WINAPI InitOnceInitialize(PINIT_ONCE initOnce);
// Runs initFn once for initOnce, however many threads call at the same
// time; the others wait until it has returned. When it fails (FALSE) the
// call answers FALSE and the next call tries again. The context initFn
// gives back is kept and handed to every later caller through *context.
WIN32_API BOOL WINAPI InitOnceExecuteOnce(PINIT_ONCE initOnce, PINIT_ONCE_FN initFn,
                                          PVOID parameter, LPVOID* context);
