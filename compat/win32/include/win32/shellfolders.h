// The shell's known folders (SHGetFolderPathA/W by CSIDL) and the making of
// a folder with all its missing parents (SHCreateDirectoryExA/W).
//
// The folders are those of <win32/profiles.h>, as native paths without a
// trailing separator. They exist, as a Windows profile's do: every process
// makes them at its first use of the machine root; CSIDL_FLAG_CREATE makes
// one again that was removed since.
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

#define CSIDL_PROGRAMS 0x0002
#define CSIDL_COMMON_PROGRAMS 0x0017
#define CSIDL_APPDATA 0x001a
#define CSIDL_LOCAL_APPDATA 0x001c
#define CSIDL_FLAG_DONT_VERIFY 0x4000
#define CSIDL_FLAG_CREATE 0x8000
#define CSIDL_FLAG_MASK 0xFF00

typedef enum {
    SHGFP_TYPE_CURRENT = 0,
    SHGFP_TYPE_DEFAULT = 1,
} SHGFP_TYPE;

// The folder's path into `path` (MAX_PATH characters; the A form in the ANSI
// code page): S_OK; E_INVALIDARG for a null `path`, a folder other than the
// four above, a token (only the current user's folders are served) or
// another type; HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE) for a path
// that does not fit; the error of the folder's making with
// CSIDL_FLAG_CREATE. `owner` is not used.
WIN32_API HRESULT WINAPI SHGetFolderPathW(HWND owner, int folder, HANDLE token, DWORD flags,
                                          LPWSTR path);
WIN32_API HRESULT WINAPI SHGetFolderPathA(HWND owner, int folder, HANDLE token, DWORD flags,
                                          LPSTR path);

// Makes the folder and every missing folder above it. Returns ERROR_SUCCESS;
// ERROR_ALREADY_EXISTS when the folder exists, ERROR_FILE_EXISTS when a file
// holds its name, ERROR_BAD_PATHNAME for a relative or empty path,
// ERROR_PATH_NOT_FOUND when a file stands where a parent folder should be,
// or the error of the folder's making; the thread's last error says the
// same. Folders are made as CreateDirectoryW makes them; `owner` and
// `security` are not used.
WIN32_API int WINAPI SHCreateDirectoryExW(HWND owner, LPCWSTR path,
                                          const SECURITY_ATTRIBUTES* security);
WIN32_API int WINAPI SHCreateDirectoryExA(HWND owner, LPCSTR path,
                                          const SECURITY_ATTRIBUTES* security);
