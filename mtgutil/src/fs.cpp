// Temporary names, whole-file reading and writing, directory enumeration,
// the directory walk and recursive removal, on the system's file calls.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <ctime>
#include <cwchar>
#include <string>
#include <vector>

#include <mtgutil/fs.h>

#include "internal.h"

namespace mtgutil {
namespace {

constexpr wchar_t kSeparator = L'\\';

bool is_dot_or_dotdot(const wchar_t* n) {
    return n[0] == L'.' && (n[1] == 0 || (n[1] == L'.' && n[2] == 0));
}

bool ends_with_separator(const std::wstring& path) {
    return !path.empty() && (path.back() == L'\\' || path.back() == L'/');
}

// folder + separator + name.
std::wstring join(const std::wstring& folder, const wchar_t* name) {
    std::wstring path = folder;
    if (!path.empty() && !ends_with_separator(path))
        path += kSeparator;
    return path + name;
}

// A real directory (not a link to one).
bool is_real_directory(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) &&
           !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// An entry the walk descends into: a real directory other than "." and "..".
bool descends(const ATDir& entry) {
    return !is_dot_or_dotdot(entry.data.cFileName) &&
           is_real_directory(entry.data.dwFileAttributes);
}

// One level of the walk: reports the folder's entries and descends into its
// real subdirectories. The current directory is never changed: other
// threads may rely on it.
void walk(const std::wstring& folder, int depth, int* stop, ATSearchCallback callback,
          void* context) {
    ATDir entry;
    if (!at_fs_find_first(&entry, folder.c_str()))
        return;
    do {
        callback(&entry, depth, stop, context);
        if (*stop)
            break;
        if (descends(entry)) {
            std::wstring child = join(folder, entry.data.cFileName);
            // Looked at again just before descending, so that a folder
            // swapped for a link meanwhile is not followed.
            if (is_real_directory(GetFileAttributesW(child.c_str())))
                walk(child, depth + 1, stop, callback, context);
        }
    } while (FindNextFileW(entry.handle, &entry.data));
    FindClose(entry.handle);
}

void search(const wchar_t* path, ATSearchCallback callback, void* context) {
    if (!path || !callback)
        return;
    int stop = 0;
    walk(path, 0, &stop, callback, context);
}

// Removes the real directory `folder` and everything below it. Links are
// removed as links; nothing outside the tree is touched.
void remove_tree(const std::wstring& folder) {
    std::vector<std::pair<std::wstring, DWORD>> entries;
    ATDir entry;
    if (at_fs_find_first(&entry, folder.c_str())) {
        do {
            if (!is_dot_or_dotdot(entry.data.cFileName))
                entries.emplace_back(join(folder, entry.data.cFileName),
                                     entry.data.dwFileAttributes);
        } while (FindNextFileW(entry.handle, &entry.data));
        FindClose(entry.handle);
    }
    for (const auto& [child, attributes] : entries) {
        if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
            DeleteFileW(child.c_str());
        else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
            RemoveDirectoryW(child.c_str()); // the link only
        else if (is_real_directory(GetFileAttributesW(child.c_str())))
            remove_tree(child);
    }
    RemoveDirectoryW(folder.c_str());
}

// Security attributes that keep a new file to the user running the process:
// an access list of its own (protected: nothing inherited from the folder)
// that allows that user everything and nobody else anything.
class OwnerOnly {
public:
    OwnerOnly() {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token))
            return;
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        user_.resize(size);
        bool known = size != 0 && GetTokenInformation(token, TokenUser, user_.data(), size, &size);
        CloseHandle(token);
        if (!known)
            return;
        PSID sid = reinterpret_cast<TOKEN_USER*>(user_.data())->User.Sid;
        const DWORD aclSize =
            sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
        acl_.resize(aclSize);
        PACL acl = reinterpret_cast<PACL>(acl_.data());
        if (InitializeAcl(acl, aclSize, ACL_REVISION) &&
            AddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, sid) &&
            InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) &&
            SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) &&
            SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
            attributes_.nLength = sizeof attributes_;
            attributes_.lpSecurityDescriptor = &descriptor_;
            attributes_.bInheritHandle = FALSE;
            ready_ = true;
        }
    }
    OwnerOnly(const OwnerOnly&) = delete;
    OwnerOnly& operator=(const OwnerOnly&) = delete;

    // Null when the attributes could not be made.
    SECURITY_ATTRIBUTES* get() { return ready_ ? &attributes_ : nullptr; }

private:
    // Buffers from new[] are aligned for TOKEN_USER and ACL alike.
    std::vector<unsigned char> user_;
    std::vector<unsigned char> acl_;
    SECURITY_DESCRIPTOR descriptor_{};
    SECURITY_ATTRIBUTES attributes_{};
    bool ready_ = false;
};

// The temporary-name counter, started from the clock at its first use.
std::atomic<uint32_t>& tmp_counter() {
    static std::atomic<uint32_t> counter{
        (static_cast<uint32_t>(std::time(nullptr)) + static_cast<uint32_t>(std::clock())) &
        0xFFFFu};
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
        DWORD length = GetTempPathW(MAX_PATH, buffer);
        if (length == 0 || length >= MAX_PATH)
            buffer[0] = 0;
        return buffer;
    }();
    return path;
}

int at_fs_tmpfile(wchar_t* name, const wchar_t* folder, const wchar_t* prefix, int create) {
    if (!name)
        return 0;
    std::atomic<uint32_t>& counter = tmp_counter();
    unsigned long pid = GetCurrentProcessId();
    if (!create)
        return format_tmp_name(name, folder, prefix, pid, counter.fetch_add(1) + 1);
    // The file is its owner's only; without the means to make it so, none
    // is made.
    OwnerOnly security;
    if (!security.get())
        return 0;
    uint32_t value = counter.load();
    for (int attempt = 0; attempt < 32; ++attempt) {
        int length = format_tmp_name(name, folder, prefix, pid, value);
        // Exclusive: a name that is taken (or a link planted under it) fails.
        HANDLE file = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, security.get(), CREATE_NEW,
                                  FILE_ATTRIBUTE_TEMPORARY, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            CloseHandle(file);
            return length;
        }
        value = counter.fetch_add(1) + 1;
    }
    return 0;
}

int at_fs_read(const wchar_t* path, std::string& content) {
    if (!path)
        return 0;
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    std::string data;
    LARGE_INTEGER size;
    if (GetFileSizeEx(file, &size) && size.QuadPart > 0)
        data.reserve(static_cast<size_t>(size.QuadPart));
    // Read to the end, whatever the size said: the file may grow meanwhile.
    char chunk[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, chunk, sizeof chunk, &got, nullptr)) {
            CloseHandle(file);
            return 0;
        }
        if (got == 0)
            break;
        data.append(chunk, got);
    }
    CloseHandle(file);
    content.swap(data);
    return 1;
}

int at_fs_write(const wchar_t* path, const void* data, int size) {
    if (!path || size < 0 || (!data && size > 0))
        return 0;
    // The old content goes: what is left behind a shorter write would be
    // taken for part of the new one.
    HANDLE file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return 0;
    DWORD written = 0;
    WriteFile(file, data, static_cast<DWORD>(size), &written, nullptr);
    CloseHandle(file);
    return static_cast<int>(written);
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
    if (!path || !*path)
        return;
    // A path that is itself a link is left alone.
    if (!is_real_directory(GetFileAttributesW(path)))
        return;
    remove_tree(path);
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
