// Pieces of the file functions shared by their source files.
#pragma once

#include <windows.h>

#include <string>

namespace win32 {

// The Windows error for an errno of a file operation on `path` (used to
// tell a missing file from a missing folder).
DWORD fileErrorFromErrno(int error, const std::string& path);
// The kernel's path for a Windows path (the one rule of every call that
// takes a file's name): UTF-8, '\\' as '/'; a path that starts with a drive
// letter ("D:\\Logs", "d:Logs") names that drive's folder of the simulated
// machine, "<machine root>/drives/D/Logs" (made when first named), and a
// network path ("\\\\server\\share\\x") the machine's folder
// "<machine root>/unc/server/share/x", each with "." and ".." taken out so
// that it never leaves that folder. Other paths (the machine's own, which
// start with one '/', and relative ones) stay as they are.
std::string nativePath(LPCWSTR path);
std::string nativePath(std::string utf8);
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
