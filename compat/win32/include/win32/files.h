// File attributes and directory enumeration (FindFirstFileW and friends).
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_ATTRIBUTE_REPARSE_POINT 0x00000400

typedef struct _WIN32_FIND_DATAW {
    DWORD dwFileAttributes;
    FILETIME ftCreationTime;
    FILETIME ftLastAccessTime;
    FILETIME ftLastWriteTime;
    DWORD nFileSizeHigh;
    DWORD nFileSizeLow;
    DWORD dwReserved0;
    DWORD dwReserved1;
    WCHAR cFileName[MAX_PATH];
    WCHAR cAlternateFileName[14];
} WIN32_FIND_DATAW, *PWIN32_FIND_DATAW, *LPWIN32_FIND_DATAW;

// `pattern` is a folder, a separator ('\' or '/') and a name pattern matched
// without regard to case ('*' any run, '?' one character; "*.*" is "*").
// "." and ".." come first where they match. Entries describe themselves,
// never what a symbolic link points to: a link carries
// FILE_ATTRIBUTE_REPARSE_POINT (with FILE_ATTRIBUTE_DIRECTORY when it names
// a directory), its own size and times. Names starting with '.' are hidden.
// Fails with INVALID_HANDLE_VALUE and ERROR_PATH_NOT_FOUND (no such folder)
// or ERROR_FILE_NOT_FOUND (nothing matches). The handle is for
// FindNextFileW and FindClose only; CloseHandle refuses it.
WIN32_API HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data);
// FALSE with ERROR_NO_MORE_FILES after the last entry.
WIN32_API BOOL WINAPI FindNextFileW(HANDLE search, LPWIN32_FIND_DATAW data);
// FALSE with ERROR_INVALID_HANDLE for a handle that is not an open search.
WIN32_API BOOL WINAPI FindClose(HANDLE search);
