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
// The full path of `fileName`: a relative name taken from the current
// directory, "." and ".." taken out, every separator written as this
// system's '/' (the form every file call and outside library here opens);
// a trailing separator stays. Returns the path's length without the
// terminator, or, when it does not fit in `size` characters, the size
// needed with the terminator (the buffer untouched); 0 with
// ERROR_INVALID_PARAMETER for a null or empty name. `filePart`, when not
// null, gets the last name in the buffer (null when the path ends with a
// separator).
WIN32_API DWORD WINAPI GetFullPathNameW(LPCWSTR fileName, DWORD size, LPWSTR buffer,
                                        LPWSTR* filePart);
WIN32_API DWORD WINAPI GetFullPathNameA(LPCSTR fileName, DWORD size, LPSTR buffer,
                                        LPSTR* filePart);
