// File mappings backed by memory (not by files): shared memory that named
// mappings give every process of the machine, under the rules of other
// named objects (see win32/sync.h).
#pragma once

#include <win32/handles.h>
#include <win32/types.h>
#include <win32/winerror.h>

#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define SEC_COMMIT 0x08000000
#define FILE_MAP_WRITE 0x0002
#define FILE_MAP_READ 0x0004
#define FILE_MAP_ALL_ACCESS 0x000F001F

// `file` must be INVALID_HANDLE_VALUE. A mapping that already exists keeps
// its size (and the last error is ERROR_ALREADY_EXISTS).
WIN32_API HANDLE WINAPI CreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES attributes,
                                           DWORD protect, DWORD maximumSizeHigh,
                                           DWORD maximumSizeLow, LPCWSTR name);
WIN32_API HANDLE WINAPI OpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name);
// Views of one mapping in one process may share an address; each view is
// unmapped on its own.
WIN32_API LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offsetHigh,
                                      DWORD offsetLow, SIZE_T bytes);
WIN32_API BOOL WINAPI UnmapViewOfFile(LPCVOID view);
