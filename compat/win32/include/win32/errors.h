// Per-thread last error, system message texts and the local heap that
// FormatMessage hands its buffers out of.
#pragma once

#include <stdarg.h>

#include <win32/text.h>
#include <win32/types.h>
#include <win32/winerror.h>

#define FORMAT_MESSAGE_ALLOCATE_BUFFER 0x00000100
#define FORMAT_MESSAGE_IGNORE_INSERTS 0x00000200
#define FORMAT_MESSAGE_FROM_STRING 0x00000400
#define FORMAT_MESSAGE_FROM_HMODULE 0x00000800
#define FORMAT_MESSAGE_FROM_SYSTEM 0x00001000
#define FORMAT_MESSAGE_ARGUMENT_ARRAY 0x00002000
#define FORMAT_MESSAGE_MAX_WIDTH_MASK 0x000000FF

#define LMEM_FIXED 0x0000
#define LMEM_ZEROINIT 0x0040
#define LPTR (LMEM_FIXED | LMEM_ZEROINIT)

WIN32_API DWORD WINAPI GetLastError(void);
WIN32_API void WINAPI SetLastError(DWORD error);

// Texts exist for the error numbers in win32/winerror.h. Inserts (%1 ...) are
// taken as wide strings, from a va_list or, with ARGUMENT_ARRAY, an array.
WIN32_API DWORD WINAPI FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId,
                                      DWORD languageId, LPWSTR buffer, DWORD size,
                                      va_list* arguments);
WIN32_API DWORD WINAPI FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId,
                                      DWORD languageId, LPSTR buffer, DWORD size,
                                      va_list* arguments);

WIN32_API HLOCAL WINAPI LocalAlloc(UINT flags, SIZE_T bytes);
WIN32_API HLOCAL WINAPI LocalFree(HLOCAL memory);
