// Directory enumeration: FindFirstFileW, FindNextFileW and FindClose over readdir.
#include <windows.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/object.h"
#include "internal/paths.h"
#include "internal/text.h"

namespace win32 {
namespace {

bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

FILETIME toFiletime(const struct timespec& t) {
    // 100-ns intervals since 1601-01-01.
    unsigned long long v =
        (static_cast<unsigned long long>(t.tv_sec) + 11644473600ull) * 10000000ull +
        static_cast<unsigned long long>(t.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Whether the case-folded name matches the case-folded pattern: '*' any run
// of characters, '?' exactly one.
bool matches(std::wstring_view pattern, std::wstring_view name) {
    size_t p = 0, n = 0;
    size_t starAt = std::wstring_view::npos, resumeAt = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == L'?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == L'*') {
            starAt = p++;
            resumeAt = n;
        } else if (starAt != std::wstring_view::npos) {
            p = starAt + 1;
            n = ++resumeAt;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

// Describes the entry `name` of the open directory dirFd as the entry itself:
// a symbolic link is a reparse point (a directory when it names one), with
// the link's own size and times.
void describe(int dirFd, const char* name, const std::wstring& wideName, WIN32_FIND_DATAW* data) {
    std::memset(data, 0, sizeof *data);
    size_t length = std::min<size_t>(wideName.size(), MAX_PATH - 1);
    std::wmemcpy(data->cFileName, wideName.data(), length);
    data->cFileName[length] = 0;
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        return;
    }
    DWORD attributes = 0;
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(st.st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target;
        if (fstatat(dirFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode))
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    if (!(st.st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    if (name[0] == '.' && !isDotOrDotDot(name))
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    data->dwFileAttributes = attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
    data->ftCreationTime = toFiletime(st.st_ctim);
    data->ftLastAccessTime = toFiletime(st.st_atim);
    data->ftLastWriteTime = toFiletime(st.st_mtim);
    unsigned long long size = S_ISDIR(st.st_mode) ? 0 : static_cast<unsigned long long>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
}

// One open search: the folder and the folded name pattern. "." and ".."
// are reported first, then what readdir gives.
class Search : public Object {
public:
    Search(DIR* dir, std::wstring pattern) : dir_(dir), pattern_(std::move(pattern)) {}
    ~Search() override { closedir(dir_); }
    bool plainHandle() const override { return false; }

    // The next matching entry; false at the end.
    bool next(WIN32_FIND_DATAW* data) {
        std::lock_guard guard(lock_);
        while (dots_ < 2) {
            const char* name = dots_++ == 0 ? "." : "..";
            if (accept(name, data))
                return true;
        }
        for (;;) {
            errno = 0;
            struct dirent* e = readdir(dir_);
            if (!e)
                return false;
            if (!isDotOrDotDot(e->d_name) && accept(e->d_name, data))
                return true;
        }
    }

private:
    bool accept(const char* name, WIN32_FIND_DATAW* data) {
        std::wstring wide = fromUtf8(name);
        if (!matches(pattern_, foldCase(wide)))
            return false;
        describe(dirfd(dir_), name, wide, data);
        return true;
    }

    std::mutex lock_;
    DIR* dir_;
    std::wstring pattern_;
    int dots_ = 0;
};

DWORD errorFromErrno(int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    default:
        return ERROR_PATH_NOT_FOUND;
    }
}

} // namespace
} // namespace win32

using namespace win32;

HANDLE WINAPI FindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW data) {
    if (!pattern || !data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    std::wstring_view text(pattern);
    size_t cut = text.find_last_of(L"\\/");
    std::wstring namePattern(cut == std::wstring_view::npos ? text : text.substr(cut + 1));
    std::string folder;
    if (cut == std::wstring_view::npos)
        folder = ".";
    else if (cut == 0)
        folder = "/";
    else
        folder = slashed(toUtf8(text.substr(0, cut)));
    if (namePattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    if (namePattern == L"*.*")
        namePattern = L"*";

    int fd;
    do
        fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetLastError(errorFromErrno(errno));
        return INVALID_HANDLE_VALUE;
    }
    DIR* dir = fdopendir(fd);
    if (!dir) {
        DWORD error = errorFromErrno(errno);
        close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    auto search = std::make_shared<Search>(dir, foldCase(namePattern));
    if (!search->next(data)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return insertHandle(std::move(search));
}

BOOL WINAPI FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
    auto search = objectFromHandleAs<Search>(handle);
    if (!search)
        return FALSE;
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!search->next(data)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE handle) {
    if (!objectFromHandleAs<Search>(handle) || !removeHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
