// Pieces of the file functions shared by their source files.
#pragma once

#include <windows.h>

#include <string>

namespace win32 {

// The Windows error for an errno of a file operation on `path` (used to
// tell a missing file from a missing folder).
DWORD fileErrorFromErrno(int error, const std::string& path);
// The kernel's path for a Windows path: UTF-8, '\\' as '/'.
std::string nativePath(LPCWSTR path);
// A kernel path made absolute against the current directory, with "." and
// ".." taken out; a trailing separator stays.
std::string fullNativePath(const std::string& path);
// Whether a handle of the machine on the file at `path` does not share
// deletion (CreateFileW without FILE_SHARE_DELETE).
bool deniesDelete(const std::string& path);
// Whether a write below `path` (a kernel path) is refused by
// CompatWin32_DenyFileWrites; true with ERROR_ACCESS_DENIED set.
bool fileWriteDenied(const std::string& path);

} // namespace win32
