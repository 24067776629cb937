// Files and folders by name (attributes, deleting, folders, the temporary
// folder) and directory enumeration: FindFirstFileW, FindNextFileW and
// FindClose over readdir.
#include <windows.h>
#include <win32/control.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/files.h"
#include "internal/names.h"
#include "internal/object.h"
#include "internal/paths.h"
#include "internal/text.h"

namespace win32 {
namespace {

// True only for exactly "." or ".."; names such as "..." or ".x" are ordinary.
bool isDotOrDotDot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// tv_sec 0 gives 11644473600 × 10000000 = 116444736000000000, the Windows time of the Unix epoch.
// The result is split into its low and high 32 bits.
FILETIME toFiletime(const struct timespec& t) {
    // 100-ns intervals since 1601-01-01.
    unsigned long long v =
        (static_cast<unsigned long long>(t.tv_sec) + 11644473600ull) * 10000000ull +
        static_cast<unsigned long long>(t.tv_nsec) / 100;
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

// Whether the name key matches the pattern's key: '*' any run
// of characters, '?' exactly one.
bool matches(std::wstring_view pattern, std::wstring_view name) {
    // After a mismatch following a '*', the star swallows one more name character and matching
    // resumes. For "*.txt" against "a.txt", 'a' fails against '.', the star takes it, and ".txt"
    // then matches.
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
    // Trailing stars match an empty rest, so "a*" matches "a", and an empty name matches only an
    // empty pattern or one made of stars.
    while (p < pattern.size() && pattern[p] == L'*')
        ++p;
    return p == pattern.size();
}

// The attributes of dirFd's entry `name` (the entry itself: a symbolic link
// is a reparse point, a directory when it names one), with its own status
// in *st; INVALID_FILE_ATTRIBUTES with errno set when there is no entry.
DWORD entryAttributes(int dirFd, const char* name, struct stat* st) {
    // Reads the status of the entry itself, not a link's target; on failure errno from fstatat is
    // left for the caller.
    if (fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) != 0)
        return INVALID_FILE_ATTRIBUTES;
    DWORD attributes = 0;
    if (S_ISDIR(st->st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(st->st_mode)) {
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
        struct stat target;
        // A link's target is looked up only to add DIRECTORY, so a dangling link stays a plain
        // reparse point.
        if (fstatat(dirFd, name, &target, 0) == 0 && S_ISDIR(target.st_mode))
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
    }
    // Read-only means only that the owner's write bit is clear, regardless of who the caller is.
    if (!(st->st_mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    const char* slash = std::strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    // Names starting with '.' count as hidden, judged on the last path component: "/a/.cfg" is
    // hidden but "/a/.." is not.
    if (base[0] == '.' && !isDotOrDotDot(base))
        attributes |= FILE_ATTRIBUTE_HIDDEN;
    // FILE_ATTRIBUTE_NORMAL stands for "no other attribute", because zero is never returned.
    return attributes ? attributes : FILE_ATTRIBUTE_NORMAL;
}

// Describes the entry `name` of the open directory dirFd as the entry itself,
// with the link's own size and times for a symbolic link.
void describe(int dirFd, const char* name, const std::wstring& wideName, WIN32_FIND_DATAW* data) {
    std::memset(data, 0, sizeof *data);
    // Names longer than MAX_PATH - 1 characters are cut, so cFileName always ends in a null.
    size_t length = std::min<size_t>(wideName.size(), MAX_PATH - 1);
    std::wmemcpy(data->cFileName, wideName.data(), length);
    data->cFileName[length] = 0;
    struct stat st;
    DWORD attributes = entryAttributes(dirFd, name, &st);
    // An entry that vanished between readdir and fstatat is still reported, by name only, with
    // zero times and size.
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        data->dwFileAttributes = FILE_ATTRIBUTE_NORMAL;
        return;
    }
    data->dwFileAttributes = attributes;
    // The status change time stands in for the creation time.
    data->ftCreationTime = toFiletime(st.st_ctim);
    data->ftLastAccessTime = toFiletime(st.st_atim);
    data->ftLastWriteTime = toFiletime(st.st_mtim);
    // Folders report size 0. The 64-bit size is split into high and low halves.
    unsigned long long size = S_ISDIR(st.st_mode) ? 0 : static_cast<unsigned long long>(st.st_size);
    data->nFileSizeHigh = static_cast<DWORD>(size >> 32);
    data->nFileSizeLow = static_cast<DWORD>(size);
}

// One open search: the folder and the folded name pattern. "." and ".."
// are reported first, then what readdir gives.
class Search : public Object {
public:
    // Owns dir, so closedir in the destructor also closes the descriptor that FindFirstFileW
    // opened.
    Search(DIR* dir, std::wstring pattern) : dir_(dir), pattern_(std::move(pattern)) {}
    ~Search() override { closedir(dir_); }
    bool plainHandle() const override { return false; }

    // The next matching entry; false at the end.
    bool next(WIN32_FIND_DATAW* data) {
        // Several threads can call next through the same handle; the lock keeps dots_ and the
        // readdir position consistent.
        std::lock_guard guard(lock_);
        // "." and ".." are offered first, whatever order readdir uses, and readdir's own copies
        // are skipped below. Each therefore appears at most once, and only when the pattern admits
        // it.
        while (dots_ < 2) {
            const char* name = dots_++ == 0 ? "." : "..";
            if (accept(name, data))
                return true;
        }
        for (;;) {
            errno = 0;
            struct dirent* e = readdir(dir_);
            // A null from readdir ends the search, whether the folder is exhausted or an error
            // occurred.
            if (!e)
                return false;
            if (!isDotOrDotDot(e->d_name) && accept(e->d_name, data))
                return true;
        }
    }

private:
    bool accept(const char* name, WIN32_FIND_DATAW* data) {
        // The name is matched through the key of its wide form, while the raw UTF-8 name is what
        // fstatat is given.
        std::wstring wide = fromUtf8(name);
        if (!matches(pattern_, nameKey(wide)))
            return false;
        describe(dirfd(dir_), name, wide, data);
        return true;
    }

    std::mutex lock_;
    DIR* dir_;
    std::wstring pattern_;
    // Counts how many of "." and ".." have been offered so far, from 0 to 2.
    int dots_ = 0;
};

} // namespace

std::string nativePath(LPCWSTR path) {
    // Converts to UTF-8 and then goes through the same mapping as UTF-8 callers.
    return nativePath(toUtf8(path));
}

std::string nativePath(std::string utf8) {
    std::string path = slashed(std::move(utf8));
    // A letter followed by ':' marks a drive path, mapped below CompatWin32_MachineRoot, and a
    // leading "//" marks a network path under its "unc" folder. Any other path is returned as
    // slashed gives it.
    const bool drive = path.size() >= 2 && path[1] == ':' &&
                       ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
    const bool share = path.size() >= 2 && path[0] == '/' && path[1] == '/';
    if (!drive && !share)
        return path;
    std::string folder = CompatWin32_MachineRoot();
    if (drive) {
        folder += "/drives";
        mkdir(folder.c_str(), 0700);
        folder += '/';
        // Clearing bit 0x20 upper-cases an ASCII letter: 'c' (0x63) becomes 'C' (0x43).
        folder += char(path[0] & ~0x20); // the letter in upper case
    } else {
        folder += "/unc";
    }
    // The result of mkdir is not checked; in the usual case the folder already exists.
    mkdir(folder.c_str(), 0777);
    // The rest below the drive's (or the network's) root: ".." at the root
    // stays there.
    std::vector<std::string_view> parts;
    const std::string_view rest = std::string_view(path).substr(2);
    // Take "C:/a/../b": rest "/a/../b" yields "a", then ".." drops it, then "b", giving root +
    // "/drives/C/b". "C:/.." stays at root + "/drives/C". The <= lets the part after the last '/'
    // be read.
    for (size_t start = 0; start <= rest.size();) {
        size_t end = rest.find('/', start);
        if (end == std::string_view::npos)
            end = rest.size();
        const std::string_view part = rest.substr(start, end - start);
        if (part == "..") {
            if (!parts.empty())
                parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        start = end + 1;
    }
    for (std::string_view part : parts) {
        folder += '/';
        folder += part;
    }
    // A trailing '/' in the input survives into the result.
    if (!rest.empty() && rest.back() == '/')
        folder += '/';
    return folder;
}

std::string fullNativePath(const std::string& path) {
    // A relative path is joined to the current directory. If that directory cannot be read, the
    // error is dropped and the path stays relative.
    std::filesystem::path p(path);
    if (p.is_relative()) {
        std::error_code error;
        p = std::filesystem::current_path(error) / p;
    }
    // lexically_normal removes "." and ".." by text alone, without following links on disk.
    std::string full = p.lexically_normal().string();
    // Restores a trailing '/' the caller gave, so "a/b/" still ends in '/'.
    if (!path.empty() && path.back() == '/' && (full.empty() || full.back() != '/'))
        full += '/';
    return full;
}

namespace {

// The folders of CompatWin32_DenyFileWrites, absolute and normal.
struct WriteDenials {
    // Guards folders; fileWriteDenied, CompatWin32_DenyFileWrites and CompatWin32_AllowFileWrites
    // each take this lock.
    std::mutex mutex;
    std::vector<std::string> folders;
};
WriteDenials& writeDenials() {
    // Allocated once and never freed, so it stays usable during static destruction at exit.
    static auto* denials = new WriteDenials;
    return *denials;
}

// `path` made absolute against the current directory, with "." and ".."
// taken out and no trailing separator.
std::string comparablePath(const std::string& path) {
    std::string out = fullNativePath(path);
    // Strips trailing '/' characters but leaves "/" itself.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

} // namespace

// Denies only paths strictly below a listed folder. With "/data/out" listed, "/data/out/x" is
// denied, but "/data/out" itself and "/data/output" are not. With "/" listed, every longer path is
// denied. ERROR_ACCESS_DENIED is set only when it returns true.
bool fileWriteDenied(const std::string& path) {
    WriteDenials& d = writeDenials();
    std::lock_guard lock(d.mutex);
    // With no folders listed, nothing is denied and no path work is done.
    if (d.folders.empty())
        return false;
    const std::string full = comparablePath(path);
    for (const std::string& folder : d.folders) {
        const bool below = full.size() > folder.size() && full.compare(0, folder.size(), folder) == 0 &&
                           (folder == "/" || full[folder.size()] == '/');
        if (below) {
            SetLastError(ERROR_ACCESS_DENIED);
            return true;
        }
    }
    return false;
}

namespace {

// The kernel's path of a name argument; false, with ERROR_INVALID_PARAMETER,
// when there is none.
bool pathArgument(LPCWSTR name, std::string& path) {
    // A null name fails here; an empty name is passed on to nativePath.
    if (!name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    path = nativePath(name);
    return true;
}

} // namespace

DWORD fileErrorFromErrno(int error, const std::string& path) {
    switch (error) {
    case EACCES:
    case EPERM:
    case EROFS:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case ENOENT: {
        // A missing file in a folder that is there, or a missing folder.
        size_t slash = path.rfind('/');
        if (slash == std::string::npos)
            return ERROR_FILE_NOT_FOUND;
        std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
        struct stat st;
        return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? ERROR_FILE_NOT_FOUND
                                                                     : ERROR_PATH_NOT_FOUND;
    }
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EISDIR:
        return ERROR_ACCESS_DENIED;
    case ELOOP:
        return ERROR_CANT_RESOLVE_FILENAME;
    default:
        // Any errno not listed becomes ERROR_GEN_FAILURE.
        return ERROR_GEN_FAILURE;
    }
}

namespace {

// Why a new name could not be made: taken, or its folder missing.
DWORD creationError(int error, const std::string& path) {
    // When a name is being created, EEXIST means the name is taken and ENOENT means a folder on
    // the way is missing.
    return error == EEXIST   ? ERROR_ALREADY_EXISTS
           : error == ENOENT ? ERROR_PATH_NOT_FOUND
                             : fileErrorFromErrno(error, path);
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
    // Either kind of separator splits the folder from the name pattern: "C:\logs\*.txt" gives the
    // folder "C:\logs" and the pattern "*.txt".
    size_t cut = text.find_last_of(L"\\/");
    std::wstring namePattern(cut == std::wstring_view::npos ? text : text.substr(cut + 1));
    std::string folder;
    // No separator means the current folder, and a separator in first place means the root.
    if (cut == std::wstring_view::npos)
        folder = ".";
    else if (cut == 0)
        folder = "/";
    else
        folder = nativePath(toUtf8(text.substr(0, cut)));
    // A pattern that ends in a separator has no name part, so it finds nothing.
    if (namePattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // "*.*" becomes "*" so that names without a dot still match.
    if (namePattern == L"*.*")
        namePattern = L"*";

    int fd;
    do
        fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A missing folder is reported as a path error rather than a file error.
        SetLastError(errno == ENOENT ? ERROR_PATH_NOT_FOUND : fileErrorFromErrno(errno, folder));
        return INVALID_HANDLE_VALUE;
    }
    DIR* dir = fdopendir(fd);
    // When fdopendir fails the descriptor is still open, so it must be closed here.
    if (!dir) {
        DWORD error = fileErrorFromErrno(errno, folder);
        close(fd);
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    // The pattern is turned into a key the same way accept keys each name, so matching compares
    // key with key.
    auto search = std::make_shared<Search>(dir, nameKey(namePattern));
    // The first match is fetched before any handle exists. If there is none, the search is
    // destroyed, which closes the folder, and no handle is made.
    if (!search->next(data)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    return insertHandle(std::move(search));
}

BOOL WINAPI FindNextFileW(HANDLE handle, LPWIN32_FIND_DATAW data) {
    // Any handle that is not a search fails here.
    auto search = objectFromHandleAs<Search>(handle);
    if (!search)
        return FALSE;
    if (!data) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!search->next(data)) {
        // Reaching the end of the folder is reported as ERROR_NO_MORE_FILES.
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI FindClose(HANDLE handle) {
    // Only search handles are closed here; other handles, and searches already removed, fail with
    // ERROR_INVALID_HANDLE.
    if (!objectFromHandleAs<Search>(handle) || !removeHandle(handle)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CompatWin32_DenyFileWrites(LPCWSTR folder) {
    // Null and empty names are refused.
    if (!folder || !*folder)
        return FALSE;
    WriteDenials& d = writeDenials();
    // Stored in the same absolute, normalised form that fileWriteDenied compares against. A folder
    // listed twice is kept as two entries.
    const std::string path = comparablePath(nativePath(folder));
    std::lock_guard lock(d.mutex);
    d.folders.push_back(path);
    return TRUE;
}

// Lifts every denial at once; there is no call that removes a single folder.
void CompatWin32_AllowFileWrites(void) {
    WriteDenials& d = writeDenials();
    std::lock_guard lock(d.mutex);
    d.folders.clear();
}

BOOL WINAPI DeleteFileW(LPCWSTR fileName) {
    std::string path;
    // Write denials are checked before anything touches the disk.
    if (!pathArgument(fileName, path) || fileWriteDenied(path))
        return FALSE;
    struct stat st;
    // Uses lstat, so a link to a folder passes this check and is deleted as a link; a real folder
    // needs RemoveDirectoryW.
    if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // A file stays if another handle opened it without sharing delete access.
    if (deniesDelete(path)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (unlink(path.c_str()) != 0) {
        SetLastError(fileErrorFromErrno(errno, path));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CreateDirectoryW(LPCWSTR pathName, LPSECURITY_ATTRIBUTES) {
    std::string path;
    if (!pathArgument(pathName, path) || fileWriteDenied(path))
        return FALSE;
    if (mkdir(path.c_str(), 0777) != 0) {
        // An existing name gives ERROR_ALREADY_EXISTS, and a missing parent folder gives
        // ERROR_PATH_NOT_FOUND.
        SetLastError(creationError(errno, path));
        return FALSE;
    }
    return TRUE;
}

BOOLEAN WINAPI CreateSymbolicLinkW(LPCWSTR link, LPCWSTR target, DWORD flags) {
    std::string path;
    if (!pathArgument(link, path))
        return FALSE;
    // SYMBOLIC_LINK_FLAG_DIRECTORY is accepted but does not change the link that is made.
    if (!target || (flags & ~DWORD(SYMBOLIC_LINK_FLAG_DIRECTORY |
                                   SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The target also passes through nativePath, so a drive target points into the machine root's
    // drive folders.
    if (symlink(nativePath(target).c_str(), path.c_str()) != 0) {
        SetLastError(creationError(errno, path));
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI RemoveDirectoryW(LPCWSTR pathName) {
    // Reading the attributes first sets the error for a missing path and tells folders, files and
    // links apart.
    DWORD attributes = GetFileAttributesW(pathName);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return FALSE;
    std::string path = nativePath(pathName);
    // This check comes after the existence test, so a missing path reports its own error even
    // inside a denied folder.
    if (fileWriteDenied(path))
        return FALSE;
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    // A link to a folder goes as the link.
    int result =
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? unlink(path.c_str()) : rmdir(path.c_str());
    // rmdir may report a non-empty folder as EEXIST or ENOTEMPTY, and both end up as
    // ERROR_DIR_NOT_EMPTY.
    if (result != 0) {
        SetLastError(errno == EEXIST ? ERROR_DIR_NOT_EMPTY : fileErrorFromErrno(errno, path));
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI GetFileAttributesW(LPCWSTR fileName) {
    std::string path;
    if (!pathArgument(fileName, path))
        return INVALID_FILE_ATTRIBUTES;
    struct stat st;
    // Gives the entry's own attributes: a link reports REPARSE_POINT, plus DIRECTORY when it names
    // a folder.
    DWORD attributes = entryAttributes(AT_FDCWD, path.c_str(), &st);
    if (attributes == INVALID_FILE_ATTRIBUTES)
        SetLastError(fileErrorFromErrno(errno, path));
    return attributes;
}

DWORD WINAPI GetTempPathW(DWORD size, LPWSTR buffer) {
    std::string folder;
    // The first of TMP, TEMP and TMPDIR that holds an absolute path wins; relative values are
    // skipped.
    for (const char* name : {"TMP", "TEMP", "TMPDIR"}) {
        const char* value = std::getenv(name);
        if (value && value[0] == '/') {
            folder = value;
            break;
        }
    }
    if (folder.empty())
        folder = P_tmpdir;
    // The result always ends in '/'.
    if (folder.back() != '/')
        folder += '/';
    std::wstring wide = fromUtf8(folder);
    // When the buffer is too small, the return value is the size needed including the null; on
    // success it is the length without the null. For example, "/tmp/" needs size 6 and returns 5.
    if (!buffer || wide.size() + 1 > size)
        return DWORD(wide.size() + 1);
    std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
    return DWORD(wide.size());
}
