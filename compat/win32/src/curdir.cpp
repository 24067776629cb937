// The current directory: SetCurrentDirectoryW and GetCurrentDirectoryW over
// chdir and getcwd.
#include <windows.h>

#include <cerrno>
#include <climits>
#include <cwchar>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/files.h"
#include "internal/text.h"

using namespace win32;

BOOL WINAPI SetCurrentDirectoryW(LPCWSTR pathName) {
    if (!pathName || !*pathName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string path = nativePath(pathName);
    struct stat info;
    if (stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode)) {
        SetLastError(ERROR_DIRECTORY);
        return FALSE;
    }
    if (chdir(path.c_str()) != 0) {
        SetLastError(fileErrorFromErrno(errno, path));
        return FALSE;
    }
    return TRUE;
}

DWORD WINAPI GetCurrentDirectoryW(DWORD size, LPWSTR buffer) {
    char native[PATH_MAX];
    if (!getcwd(native, sizeof native)) {
        SetLastError(fileErrorFromErrno(errno, "."));
        return 0;
    }
    std::wstring wide = fromUtf8(native);
    if (!buffer || size <= wide.size())
        return DWORD(wide.size() + 1);
    std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
    return DWORD(wide.size());
}

namespace {

template <typename Char>
DWORD copyFullPath(const std::basic_string<Char>& full, DWORD size, Char* buffer,
                   Char** filePart) {
    if (!buffer || size <= full.size())
        return DWORD(full.size() + 1);
    std::char_traits<Char>::copy(buffer, full.c_str(), full.size() + 1);
    if (filePart) {
        const size_t slash = full.rfind(Char('/'));
        *filePart = slash + 1 < full.size() ? buffer + slash + 1 : nullptr;
    }
    return DWORD(full.size());
}

} // namespace

DWORD WINAPI GetFullPathNameW(LPCWSTR fileName, DWORD size, LPWSTR buffer, LPWSTR* filePart) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return copyFullPath(fromUtf8(fullNativePath(nativePath(fileName))), size, buffer, filePart);
}

DWORD WINAPI GetFullPathNameA(LPCSTR fileName, DWORD size, LPSTR buffer, LPSTR* filePart) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    const std::string full =
        wideToAnsi(fromUtf8(fullNativePath(nativePath(ansiToWide(fileName).c_str()))));
    return copyFullPath(full, size, buffer, filePart);
}
