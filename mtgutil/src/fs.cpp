// Temporary names, whole-file reading and writing, directory enumeration,
// the directory walk and recursive removal, on the kernel's file interface
// and the system's directory search.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

#include <mtgutil/fs.h>

#include "internal.h"

namespace mtgutil {
namespace {

constexpr wchar_t kSeparator = L'/';

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// A real directory (not a link to one), other than "." and "..".
bool descends(const ATDir& entry) {
    const wchar_t* n = entry.data.cFileName;
    if (n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0)))
        return false;
    return (entry.data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(entry.data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Opens dirFd's entry `name` as a directory, never through a link unless
// `followLink` (only the caller's own top path may be one).
int open_directory(int dirFd, const char* name, bool followLink) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLink ? 0 : O_NOFOLLOW);
    int fd;
    do
        fd = openat(dirFd, name, flags);
    while (fd < 0 && errno == EINTR);
    return fd;
}

// One level of the walk: makes the directory current, reports its entries
// and descends into real subdirectories; restores `restoreFd` as the current
// directory before it returns.
void walk(int parentFd, const char* name, bool top, int restoreFd, int depth, int* stop,
          ATSearchCallback callback, void* context) {
    int fd = open_directory(parentFd, name, top);
    if (fd < 0)
        return;
    if (fchdir(fd) != 0) {
        close(fd);
        return;
    }
    ATDir entry;
    if (at_fs_find_first(&entry, L".")) {
        do {
            callback(&entry, depth, stop, context);
            if (*stop)
                break;
            if (descends(entry)) {
                std::string child = path_to_utf8(entry.data.cFileName);
                walk(fd, child.c_str(), false, fd, depth + 1, stop, callback, context);
            }
        } while (FindNextFileW(entry.handle, &entry.data));
        FindClose(entry.handle);
    }
    close(fd);
    if (fchdir(restoreFd) != 0) {
        // The directory we came from is gone; nothing better to go back to.
    }
}

void search(const wchar_t* path, ATSearchCallback callback, void* context) {
    if (!path || !callback)
        return;
    int stop = 0;
    int saved = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (saved < 0)
        return;
    std::string top = path_to_utf8(path);
    walk(AT_FDCWD, top.c_str(), true, saved, 0, &stop, callback, context);
    close(saved);
}

// Removes dirFd's entry `name` and everything below it. Links are removed
// as links; nothing outside the tree is touched.
void remove_tree(int dirFd, const char* name) {
    int fd = open_directory(dirFd, name, false);
    if (fd < 0)
        return;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return;
    }
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e)
            break;
        if (is_dot_or_dotdot(e->d_name))
            continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            remove_tree(fd, e->d_name);
        else
            unlinkat(fd, e->d_name, 0);
    }
    closedir(dir);
    unlinkat(dirFd, name, AT_REMOVEDIR);
}

// The temporary-name counter, started from the clock at its first use.
unsigned long& tmp_counter() {
    static unsigned long counter =
        (static_cast<unsigned long>(static_cast<uint32_t>(std::time(nullptr))) +
         static_cast<unsigned long>(std::clock())) &
        0xFFFFul;
    return counter;
}

} // namespace

int format_tmp_name(wchar_t* name, const wchar_t* folder, const wchar_t* prefix, unsigned long pid,
                    unsigned long counter) {
    if (!folder)
        folder = at_fs_tmppath();
    if (!prefix)
        prefix = L"";
    size_t folderLength = std::wcslen(folder);
    bool separated =
        folderLength == 0 || folder[folderLength - 1] == L'\\' || folder[folderLength - 1] == L'/';
    wchar_t numbers[40];
    std::swprintf(numbers, 40, L"%lx%lx.tmp", pid, counter);
    std::wstring full(folder);
    if (!separated)
        full += kSeparator;
    full += prefix;
    full += numbers;
    if (full.size() < MAX_PATH) {
        std::wmemcpy(name, full.c_str(), full.size() + 1);
        return static_cast<int>(full.size());
    }
    std::wmemcpy(name, full.c_str(), MAX_PATH - 1);
    name[MAX_PATH - 1] = 0;
    return -1;
}

} // namespace mtgutil

using namespace mtgutil;

const wchar_t* at_fs_tmppath() {
    static const wchar_t* path = [] {
        static wchar_t buffer[MAX_PATH];
        const char* dir = std::getenv("TMPDIR");
        if (!dir || dir[0] != '/')
            dir = "/tmp";
        utf8_to_name(dir, buffer, MAX_PATH - 1);
        size_t n = std::wcslen(buffer);
        if (n == 0 || buffer[n - 1] != L'/') {
            buffer[n] = L'/';
            buffer[n + 1] = 0;
        }
        return buffer;
    }();
    return path;
}

int at_fs_tmpfile(wchar_t* name, const wchar_t* folder, const wchar_t* prefix, int create) {
    if (!name)
        return 0;
    unsigned long& counter = tmp_counter();
    unsigned long pid = static_cast<unsigned long>(getpid());
    if (!create) {
        counter = (counter + 1) & 0xFFFFFFFFul;
        return format_tmp_name(name, folder, prefix, pid, counter);
    }
    for (int attempt = 0; attempt < 32; ++attempt) {
        int length = format_tmp_name(name, folder, prefix, pid, counter);
        std::string path = path_to_utf8(name);
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            close(fd);
            return length;
        }
        counter = (counter + 1) & 0xFFFFFFFFul;
    }
    return 0;
}

int at_fs_read(const wchar_t* path, std::string& content) {
    if (!path)
        return 0;
    std::string file = path_to_utf8(path);
    int fd;
    do
        fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return 0;
    std::string data;
    struct stat st;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        data.reserve(static_cast<size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            close(fd);
            return 0;
        }
        if (got == 0)
            break;
        data.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    content.swap(data);
    return 1;
}

int at_fs_write(const wchar_t* path, const void* data, int size) {
    if (!path || size < 0 || (!data && size > 0))
        return 0;
    std::string file = path_to_utf8(path);
    int fd;
    do
        fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return 0;
    const char* p = static_cast<const char*>(data);
    int written = 0;
    while (written < size) {
        ssize_t put = write(fd, p + written, static_cast<size_t>(size - written));
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            break;
        written += static_cast<int>(put);
    }
    close(fd);
    return written;
}

int at_fs_find_first(ATDir* entry, const wchar_t* path) {
    if (!entry)
        return 0;
    entry->handle = INVALID_HANDLE_VALUE;
    entry->data.cFileName[0] = 0;
    if (!path)
        return 0;
    // The folder's entries: "*" after a trailing separator, else "\\*"; an
    // empty path is the current directory.
    std::wstring pattern(path);
    if (pattern.empty() || pattern.back() == L'\\' || pattern.back() == L'/')
        pattern += L"*";
    else
        pattern += L"\\*";
    HANDLE search = FindFirstFileW(pattern.c_str(), &entry->data);
    if (search == INVALID_HANDLE_VALUE) {
        entry->data.cFileName[0] = 0;
        return 0;
    }
    entry->handle = search;
    return 1;
}

void at_fs_search(const wchar_t* path, ATSearchCallback callback, void* context) {
    search(path, callback, context);
}

void at_fs_rmdirs(const wchar_t* path) {
    if (!path)
        return;
    std::string top = path_to_utf8(path);
    if (top.empty())
        return;
    remove_tree(AT_FDCWD, top.c_str());
}

namespace AT {

CSearchDir::CSearchDir() = default;

CSearchDir::CSearchDir(const CSearchDir&) {}

CSearchDir& CSearchDir::operator=(const CSearchDir&) {
    return *this;
}

void CSearchDir::Search(const wchar_t* path) {
    search(path, &CSearchDir::_Search, this);
}

void CSearchDir::_Search(const ATDir* entry, int depth, int* stop, void* context) {
    static_cast<CSearchDir*>(context)->OnEntry(entry, depth, stop);
}

} // namespace AT
