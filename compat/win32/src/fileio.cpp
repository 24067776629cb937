// File handles: CreateFileW, ReadFile, WriteFile, sizes and positions.
#include <windows.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>

#include "internal/accesscontrol.h"
#include "internal/files.h"
#include "internal/object.h"

namespace win32 {
namespace {

// An open file: the descriptor is closed with the last reference.
class File : public Object {
public:
    explicit File(int fd) : fd_(fd) {}
    ~File() override { close(fd_); }
    int fd() const { return fd_; }

private:
    int fd_;
};

DWORD ioError(int error) {
    switch (error) {
    case EBADF:
        return ERROR_ACCESS_DENIED; // opened without that access
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EINVAL:
        return ERROR_INVALID_PARAMETER;
    default:
        return error == EIO ? ERROR_GEN_FAILURE : ERROR_INVALID_FUNCTION;
    }
}

std::shared_ptr<File> fileFromHandle(HANDLE handle) {
    return objectFromHandleAs<File>(handle);
}

// ReadFile and WriteFile: `step(fd, done, chunk)` moves the next chunk and
// answers what read or write does. A read ends early only at the end of the
// file; a write that moves nothing fails.
template <class Step>
BOOL transfer(HANDLE handle, bool hasBuffer, DWORD count, LPDWORD moved, LPOVERLAPPED overlapped,
              Step step) {
    if (moved)
        *moved = 0;
    auto file = fileFromHandle(handle);
    if (!file)
        return FALSE;
    if (overlapped || (!hasBuffer && count)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD done = 0;
    BOOL ok = TRUE;
    while (done < count) {
        ssize_t n = step(file->fd(), done, std::min<size_t>(count - done, size_t(INT_MAX)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            SetLastError(ioError(errno));
            ok = FALSE;
            break;
        }
        if (n == 0)
            break;
        done += DWORD(n);
    }
    if (moved)
        *moved = done;
    return ok;
}

} // namespace
} // namespace win32

using namespace win32;

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD,
                          LPSECURITY_ATTRIBUTES security, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE) {
    if (!fileName || !*fileName) {
        SetLastError(fileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool reading = desiredAccess & (GENERIC_READ | GENERIC_ALL);
    bool writing = desiredAccess & (GENERIC_WRITE | GENERIC_ALL);
    int flags = O_CLOEXEC | (writing ? (reading ? O_RDWR : O_WRONLY) : O_RDONLY);
    switch (creationDisposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT | O_TRUNC;
        break;
    case OPEN_EXISTING:
        break;
    case OPEN_ALWAYS:
        flags |= O_CREAT;
        break;
    case TRUNCATE_EXISTING:
        if (!writing) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return INVALID_HANDLE_VALUE;
        }
        flags |= O_TRUNC;
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::string path = nativePath(fileName);
    struct stat before;
    bool existed = lstat(path.c_str(), &before) == 0;
    if (existed && S_ISDIR(before.st_mode) && !(flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    mode_t mode = ownerOnly(security) ? 0600 : 0666;
    int fd;
    do
        fd = open(path.c_str(), flags, mode);
    while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EISDIR) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }
    if (fd < 0) {
        SetLastError(fileErrorFromErrno(errno, path));
        return INVALID_HANDLE_VALUE;
    }
    HANDLE handle = insertHandle(std::make_shared<File>(fd));
    bool reportsExisting =
        creationDisposition == CREATE_ALWAYS || creationDisposition == OPEN_ALWAYS;
    SetLastError(reportsExisting && existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return handle;
}

BOOL WINAPI ReadFile(HANDLE handle, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead,
                     LPOVERLAPPED overlapped) {
    return transfer(handle, buffer != nullptr, bytesToRead, bytesRead, overlapped,
                    [buffer](int fd, DWORD done, size_t chunk) {
                        return read(fd, static_cast<char*>(buffer) + done, chunk);
                    });
}

BOOL WINAPI WriteFile(HANDLE handle, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten,
                      LPOVERLAPPED overlapped) {
    return transfer(handle, buffer != nullptr, bytesToWrite, bytesWritten, overlapped,
                    [buffer](int fd, DWORD done, size_t chunk) {
                        return write(fd, static_cast<const char*>(buffer) + done, chunk);
                    });
}

BOOL WINAPI GetFileSizeEx(HANDLE handle, PLARGE_INTEGER size) {
    auto file = fileFromHandle(handle);
    if (!file)
        return FALSE;
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    struct stat st;
    if (fstat(file->fd(), &st) != 0) {
        SetLastError(ioError(errno));
        return FALSE;
    }
    size->QuadPart = S_ISDIR(st.st_mode) ? 0 : LONGLONG(st.st_size);
    return TRUE;
}

DWORD WINAPI GetFileSize(HANDLE handle, LPDWORD sizeHigh) {
    LARGE_INTEGER size;
    if (!GetFileSizeEx(handle, &size))
        return INVALID_FILE_SIZE;
    if (sizeHigh)
        *sizeHigh = DWORD(uint64_t(size.QuadPart) >> 32);
    SetLastError(ERROR_SUCCESS);
    return DWORD(size.QuadPart);
}

BOOL WINAPI SetFilePointerEx(HANDLE handle, LARGE_INTEGER distance, PLARGE_INTEGER newPosition,
                             DWORD moveMethod) {
    auto file = fileFromHandle(handle);
    if (!file)
        return FALSE;
    int whence = moveMethod == FILE_BEGIN     ? SEEK_SET
                 : moveMethod == FILE_CURRENT ? SEEK_CUR
                 : moveMethod == FILE_END     ? SEEK_END
                                              : -1;
    if (whence < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    off_t at = lseek(file->fd(), off_t(distance.QuadPart), whence);
    if (at < 0) {
        SetLastError(errno == EINVAL ? ERROR_NEGATIVE_SEEK : ioError(errno));
        return FALSE;
    }
    if (newPosition)
        newPosition->QuadPart = LONGLONG(at);
    return TRUE;
}
