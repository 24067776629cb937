// File handles: CreateFileW, ReadFile, WriteFile, sizes and positions.
#include <windows.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <memory>
#include <thread>

#include "internal/files.h"
#include "internal/object.h"

namespace win32 {
namespace {

// An open file: the descriptors are closed with the last reference.
class File : public Object {
public:
    File(int fd, int lockFd) : fd_(fd), lockFd_(lockFd) {}
    ~File() override {
        close(fd_);
        if (lockFd_ >= 0 && lockFd_ != fd_)
            close(lockFd_);
    }
    int fd() const { return fd_; }

private:
    int fd_;
    int lockFd_; // holds the sharing locks (see takeShare); -1 for none
};

// Sharing modes between every handle of the machine on one file, through
// open-file-description locks on bytes far beyond any file's data: a handle
// holds a shared lock on the byte of each access it has (read, write,
// delete) and on the byte "denied" of each access it does not share. A new
// open conflicts when it wants an access that another handle denies, or
// denies an access that another handle has. Checking and taking are one
// step under an exclusive flock of the file, held for that step only. The
// locks go with the handle's descriptor, however its process ends.
constexpr off_t kShareLocks = off_t(1) << 61;
constexpr int kShareKinds = 3; // read, write, delete
// How long an open waits for another to finish its own step.
constexpr auto kShareStepWait = std::chrono::seconds(2);

// The accesses of a desired access as bits: 1 read, 2 write, 4 delete.
unsigned shareAccess(DWORD desiredAccess) {
    unsigned bits = 0;
    if (desiredAccess & (GENERIC_READ | GENERIC_ALL))
        bits |= 1;
    if (desiredAccess & (GENERIC_WRITE | GENERIC_ALL))
        bits |= 2;
    if (desiredAccess & (DELETE | GENERIC_ALL))
        bits |= 4;
    return bits;
}

bool shareLock(int fd, short type, off_t at, int command) {
    struct flock l {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = at;
    l.l_len = 1;
    if (fcntl(fd, command, &l) != 0)
        return false;
    return command != F_OFD_GETLK || l.l_type != F_UNLCK;
}

// Whether another handle holds the byte `at`.
bool heldByAnother(int fd, off_t at) {
    return shareLock(fd, F_WRLCK, at, F_OFD_GETLK);
}

enum class Share { Taken, Violation, Unguarded };

// Checks a new handle's access and sharing against the other handles of
// the file and takes its locks, on `fd` when it can read, else on a
// descriptor of its own (*lockFd). A file this process may not read stays
// unguarded.
Share takeShare(int fd, bool readable, DWORD desiredAccess, DWORD shareMode, int* lockFd) {
    *lockFd = -1;
    const unsigned access = shareAccess(desiredAccess);
    if (!access)
        return Share::Unguarded; // no data access: sharing does not apply
    int lock = fd;
    if (!readable) {
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        lock = open(self, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (lock < 0)
            return Share::Unguarded;
    }
    auto until = std::chrono::steady_clock::now() + kShareStepWait;
    while (flock(lock, LOCK_EX | LOCK_NB) != 0) {
        if ((errno != EWOULDBLOCK && errno != EINTR) || std::chrono::steady_clock::now() >= until) {
            if (lock != fd)
                close(lock);
            return Share::Violation;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const unsigned shared = shareMode & 7;
    bool conflict = false;
    for (int k = 0; k < kShareKinds && !conflict; ++k) {
        const unsigned bit = 1u << k;
        conflict = ((access & bit) && heldByAnother(lock, kShareLocks + kShareKinds + k)) ||
                   (!(shared & bit) && heldByAnother(lock, kShareLocks + k));
    }
    bool taken = !conflict;
    for (int k = 0; k < kShareKinds && taken; ++k) {
        const unsigned bit = 1u << k;
        if (access & bit)
            taken = shareLock(lock, F_RDLCK, kShareLocks + k, F_OFD_SETLK);
        if (taken && !(shared & bit))
            taken = shareLock(lock, F_RDLCK, kShareLocks + kShareKinds + k, F_OFD_SETLK);
    }
    flock(lock, LOCK_UN);
    if (!taken) {
        if (lock != fd)
            close(lock);
        return Share::Violation;
    }
    *lockFd = lock;
    return Share::Taken;
}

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

HANDLE WINAPI CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode,
                          LPSECURITY_ATTRIBUTES, DWORD creationDisposition,
                          DWORD flagsAndAttributes, HANDLE) {
    if (!fileName || !*fileName) {
        SetLastError(fileName ? ERROR_PATH_NOT_FOUND : ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    bool reading = desiredAccess & (GENERIC_READ | GENERIC_ALL);
    bool writing = desiredAccess & (GENERIC_WRITE | GENERIC_ALL);
    int flags = O_CLOEXEC | (writing ? (reading ? O_RDWR : O_WRONLY) : O_RDONLY);
    // Emptied only once the sharing modes of the other handles allow it.
    bool truncate = false;
    switch (creationDisposition) {
    case CREATE_NEW:
        flags |= O_CREAT | O_EXCL;
        break;
    case CREATE_ALWAYS:
        flags |= O_CREAT;
        truncate = true;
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
        truncate = true;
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
    mode_t mode = (flagsAndAttributes & FILE_ATTRIBUTE_TEMPORARY) ? 0600 : 0666;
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
    int lockFd = -1;
    struct stat opened;
    if (fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) &&
        takeShare(fd, reading, desiredAccess, shareMode, &lockFd) == Share::Violation) {
        close(fd);
        SetLastError(ERROR_SHARING_VIOLATION);
        return INVALID_HANDLE_VALUE;
    }
    if (truncate && ftruncate(fd, 0) != 0) {
        // A handle that may not write: emptied through one that may.
        char self[32];
        std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
        int writer = open(self, O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (writer < 0) {
            DWORD error = fileErrorFromErrno(errno, path);
            close(fd);
            if (lockFd >= 0 && lockFd != fd)
                close(lockFd);
            SetLastError(error);
            return INVALID_HANDLE_VALUE;
        }
        close(writer);
    }
    HANDLE handle = insertHandle(std::make_shared<File>(fd, lockFd));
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

namespace win32 {

bool deniesDelete(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false; // a link (deleted as such), or a file this process may not read
    bool denied = heldByAnother(fd, kShareLocks + kShareKinds + 2);
    close(fd);
    return denied;
}

} // namespace win32
