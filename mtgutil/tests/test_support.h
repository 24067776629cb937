// What the utility library's tests share, written with Windows' calls so
// that the same tests run on Linux (through compat/win32) and on Windows: a
// fresh folder per test, and what the system they run on can do.
#pragma once

#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <mtgutil/fs.h>

#ifndef SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE
#define SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE 0x2
#endif

namespace mtgutil_test {

// Text of code points as wide text: one element per code point where
// wchar_t is 32 bits (Linux), UTF-16 with surrogate pairs where it is 16
// bits (Windows).
inline std::wstring wide(std::u32string_view text) {
    std::wstring out;
    for (char32_t c : text) {
        if (sizeof(wchar_t) == 2 && c >= 0x10000) {
            out += static_cast<wchar_t>(0xD800 + ((c - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(c);
        }
    }
    return out;
}

// A fresh folder in the system's temporary folder, removed with all it holds
// (through the library's at_fs_rmdirs) when the object goes.
class TestFolder {
public:
    TestFolder() {
        for (int attempt = 0; attempt < 100 && path_.empty(); ++attempt) {
            wchar_t name[MAX_PATH];
            if (at_fs_tmpfile(name, nullptr, L"mtgutil-test-", 0) > 0 &&
                CreateDirectoryW(name, nullptr))
                path_ = name;
        }
    }
    ~TestFolder() {
        if (!path_.empty())
            at_fs_rmdirs(path_.c_str());
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    bool made() const { return !path_.empty(); }
    const std::wstring& path() const { return path_; }
    // A path inside the folder; `relative` separates with backslashes.
    std::wstring operator()(const std::wstring& relative) const { return path_ + L"\\" + relative; }

private:
    std::wstring path_;
};

// The path as the C run time's own functions (fopen) take it: on Linux the
// compat layer's backslashes are the kernel's slashes.
inline std::string crt_path(const std::wstring& path) {
    std::string narrow(path.begin(), path.end());
#if !defined(_WIN32)
    for (char& c : narrow)
        if (c == '\\')
            c = '/';
#endif
    return narrow;
}

// Whether the system departs from Windows' documented behaviour in the named
// way, as the Windows test stage's probe found (OSTWICK_SYSTEM_DEPARTURES,
// names separated by spaces; see scripts/test.d/windows-run.d/probe.cpp).
inline bool system_departs(const char* name) {
    const char* list = std::getenv("OSTWICK_SYSTEM_DEPARTURES");
    if (!list)
        return false;
    const size_t length = std::strlen(name);
    for (const char* p = std::strstr(list, name); p; p = std::strstr(p + 1, name))
        if ((p == list || p[-1] == ' ') && (p[length] == 0 || p[length] == ' '))
            return true;
    return false;
}

// Why symbolic links cannot be made here, or null when they can: a system
// that reports links it does not make, or (on Windows) a user without the
// privilege to make them.
inline const char* links_unavailable() {
    if (system_departs("symlinks-not-made"))
        return "this system's CreateSymbolicLinkW reports success and makes no link";
    TestFolder folder;
    if (!folder.made())
        return "no folder to try a link in";
    if (!CreateSymbolicLinkW(folder(L"link").c_str(), folder(L"target").c_str(),
                             SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) &&
        GetLastError() == ERROR_PRIVILEGE_NOT_HELD)
        return "no privilege to make symbolic links";
    return nullptr;
}

} // namespace mtgutil_test
