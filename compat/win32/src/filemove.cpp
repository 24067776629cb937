// MoveFileExW: rename(2), with Windows' rule that an existing target stays
// unless the caller asks for it to be replaced.
#include <windows.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/files.h"

namespace win32 {
namespace {

// Sets the thread's last error and returns FALSE, so each failure in MoveFileExW is a single
// return.
BOOL moveFailed(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// Turns errno from a failed rename into a Windows code. EEXIST and ENOTEMPTY both mean the target
// is in the way.
DWORD moveError(int error, const std::string& from, const std::string& to) {
    if (error == EXDEV)
        return ERROR_NOT_SAME_DEVICE;
    if (error == EEXIST || error == ENOTEMPTY)
        return ERROR_ALREADY_EXISTS;
    if (error == EISDIR)
        return ERROR_ACCESS_DENIED;
    // A missing source is the source's error; a missing target folder the
    // target's.
    struct stat st;
    // For ENOENT, if the source still exists then the missing piece must be the target's folder,
    // so the code is judged against to.
    return fileErrorFromErrno(error, lstat(from.c_str(), &st) == 0 ? to : from);
}

// Flushes a file or a folder to the disk.
bool syncPath(const std::string& path, int flags) {
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

// Returns the folder part of a path: "a/b" gives "a", "/b" gives "/" and "b" gives ".".
std::string folderOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

} // namespace
} // namespace win32

using namespace win32;

BOOL WINAPI MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags) {
    constexpr DWORD kServed =
        MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH;
    // Only these three flags are accepted. MOVEFILE_COPY_ALLOWED does not copy, so a move across
    // file systems still fails with ERROR_NOT_SAME_DEVICE.
    if (!existingFileName || !newFileName || (flags & ~kServed))
        return moveFailed(ERROR_INVALID_PARAMETER);
    const std::string from = nativePath(existingFileName);
    const std::string to = nativePath(newFileName);

    struct stat st;
    // Checking the source first means a missing source reports the source's error before any
    // rename is tried.
    if (lstat(from.c_str(), &st) != 0)
        return moveFailed(fileErrorFromErrno(errno, from));
    int moved;
    if (flags & MOVEFILE_REPLACE_EXISTING) {
        struct stat target;
        // rename(2) can replace an empty folder with a folder, so a folder target is refused here
        // instead.
        if (lstat(to.c_str(), &target) == 0 && S_ISDIR(target.st_mode))
            return moveFailed(ERROR_ACCESS_DENIED);
        moved = rename(from.c_str(), to.c_str());
    } else {
        // RENAME_NOREPLACE makes the existence check and the rename one atomic step; an existing
        // target gives EEXIST.
        moved = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    }
    if (moved != 0)
        return moveFailed(moveError(errno, from, to));

    if (flags & MOVEFILE_WRITE_THROUGH) {
        // Flushes the moved entry, then its new folder, then the old folder when it differs, so
        // the rename itself reaches the disk. st was taken before the move and still tells a file
        // from a folder.
        bool synced = syncPath(to, S_ISDIR(st.st_mode) ? O_RDONLY | O_DIRECTORY : O_RDONLY) &&
                      syncPath(folderOf(to), O_RDONLY | O_DIRECTORY) &&
                      (folderOf(from) == folderOf(to) ||
                       syncPath(folderOf(from), O_RDONLY | O_DIRECTORY));
        if (!synced)
            return moveFailed(fileErrorFromErrno(errno, to));
    }
    return TRUE;
}
