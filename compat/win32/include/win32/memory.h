// Global memory blocks (GlobalAlloc and friends), as clipboard and
// drag-and-drop data travel in them.
#pragma once

#include <win32/types.h>

#define GMEM_FIXED 0x0000
#define GMEM_MOVEABLE 0x0002
#define GMEM_ZEROINIT 0x0040
#define GHND (GMEM_MOVEABLE | GMEM_ZEROINIT)
#define GPTR (GMEM_FIXED | GMEM_ZEROINIT)

// A block that never moves here; GMEM_MOVEABLE blocks still count their
// locks. Failures set the thread's last error and return null (GlobalFree:
// the handle it could not free).
WIN32_API HGLOBAL GlobalAlloc(UINT uFlags, SIZE_T dwBytes);
WIN32_API LPVOID GlobalLock(HGLOBAL hMem);
WIN32_API BOOL GlobalUnlock(HGLOBAL hMem);
WIN32_API SIZE_T GlobalSize(HGLOBAL hMem);
WIN32_API HGLOBAL GlobalFree(HGLOBAL hMem);

// Fills count bytes at ptr with zeros in a way the compiler never drops (for
// secrets about to be released); returns ptr.
WIN32_INLINE PVOID SecureZeroMemory(PVOID ptr, SIZE_T count) {
    volatile BYTE* p = (volatile BYTE*)ptr;
    while (count--)
        *p++ = 0;
    return ptr;
}
