// The process's current directory.
#pragma once

#include <win32/types.h>

// Paths take '\' and '/' alike; a relative path is taken from the current
// directory. ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND when there is no
// such folder, ERROR_DIRECTORY when the path names a file.
WIN32_API BOOL WINAPI SetCurrentDirectoryW(LPCWSTR pathName);
// The current directory's full path without a trailing separator. Returns
// its length without the terminator, or, when it does not fit in `size`
// WCHARs, the size needed with the terminator (the buffer untouched).
WIN32_API DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer);
