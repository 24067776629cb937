// The C run time's file calls: fopen_s, _wfopen_s, _wremove and _wmkdir.
#include <windows.h>
#include <win32/crtfiles.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "internal/files.h"
#include "internal/text.h"

namespace win32 {
namespace {

// The stdio mode for a C run-time mode; false when the mode is unknown.
bool crtStdioMode(const std::wstring& mode, std::string& result) {
    if (mode.empty() || (mode[0] != L'r' && mode[0] != L'w' && mode[0] != L'a'))
        return false;
    result = static_cast<char>(mode[0]);
    bool plus = false;
    for (size_t i = 1; i < mode.size(); ++i) {
        switch (mode[i]) {
        case L'+':
            if (plus)
                return false;
            plus = true;
            break;
        case L'b':
        case L't':
            break; // no text translation here: every file is binary
        default:
            return false;
        }
    }
    if (plus)
        result += '+';
    return true;
}

errno_t crtOpenStream(FILE** file, const std::string& path, const std::wstring& mode) {
    *file = nullptr;
    std::string stdio;
    if (!crtStdioMode(mode, stdio))
        return EINVAL;
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return EACCES; // a folder does not open as a file
    FILE* stream = std::fopen(path.c_str(), stdio.c_str());
    if (!stream)
        return errno != 0 ? errno : EINVAL;
    *file = stream;
    return 0;
}

} // namespace
} // namespace win32

using namespace win32;

errno_t fopen_s(FILE** file, const char* fileName, const char* mode) {
    if (!file)
        return EINVAL;
    *file = nullptr;
    if (!fileName || !mode)
        return EINVAL;
    // Narrow names are in the ANSI code page, as on Windows.
    return crtOpenStream(file, nativePath(ansiToWide(fileName).c_str()), ansiToWide(mode));
}

errno_t _wfopen_s(FILE** file, const wchar_t* fileName, const wchar_t* mode) {
    if (!file)
        return EINVAL;
    *file = nullptr;
    if (!fileName || !mode)
        return EINVAL;
    return crtOpenStream(file, nativePath(fileName), mode);
}

int _wremove(const wchar_t* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    const std::string native = nativePath(path);
    struct stat st;
    if ((lstat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) || deniesDelete(native)) {
        errno = EACCES; // a folder, or a file whose handles do not share deletion
        return -1;
    }
    return unlink(native.c_str()) == 0 ? 0 : -1;
}

int _wmkdir(const wchar_t* path) {
    if (!path) {
        errno = EINVAL;
        return -1;
    }
    return mkdir(nativePath(path).c_str(), 0700) == 0 ? 0 : -1;
}
