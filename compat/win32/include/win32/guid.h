// The GUID structure, for C and C++ (COM's names for it are in <win32/com.h>).
#pragma once

#include <win32/types.h>

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;

// DEFINE_GUID names a GUID from its fields: a declaration, or its definition
// once INITGUID is defined, which <initguid.h> does in the one source of a
// module that includes it before the headers naming the GUIDs. A definition
// made in several modules' sources is one object per module, as Windows'
// "select any" definitions are.
#define WIN32_GUID_DECLARATION(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                    \
    EXTERN_C const GUID name
#define WIN32_GUID_DEFINITION(name, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                     \
    EXTERN_C const GUID name __attribute__((weak)) = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}}
#ifdef INITGUID
#define DEFINE_GUID WIN32_GUID_DEFINITION
#else
#define DEFINE_GUID WIN32_GUID_DECLARATION
#endif
