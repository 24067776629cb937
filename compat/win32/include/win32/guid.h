// The GUID structure, for C and C++ (COM's names for it are in <win32/com.h>).
#pragma once

#include <win32/types.h>

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;
