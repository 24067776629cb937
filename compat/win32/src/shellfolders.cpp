// The shell's folders: SHGetFolderPathA/W over the profile's folders, and
// SHCreateDirectoryExA/W, which makes a folder with its missing parents.
#include <windows.h>
#include <win32/profiles.h>
#include <win32/shellfolders.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/files.h"
#include "internal/text.h"

namespace win32 {
namespace {

// Uses stat, which follows symbolic links, so a link to a folder counts as a folder here.
bool isFolder(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// SHCreateDirectoryEx on a native path: the Windows error, ERROR_SUCCESS
// when the folder was made.
int makeFolderTree(std::string path) {
    // Only absolute native paths are accepted, so an empty path, including the one made from a
    // null argument, gives ERROR_BAD_PATHNAME.
    if (path.empty() || path[0] != '/')
        return ERROR_BAD_PATHNAME;
    // Drops trailing slashes but keeps a lone "/", so "/a/b//" becomes "/a/b".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    struct stat st;
    // lstat sees the entry itself, so even a dangling link counts as taken; isFolder then picks
    // which error to report.
    if (lstat(path.c_str(), &st) == 0)
        return isFolder(path) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    // Makes each parent in turn: for "/a/b/c" it tries "/a" and then "/a/b", and the last
    // component is made after the loop.
    for (size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        // A doubled slash would give the same prefix twice, so it is skipped.
        if (path[slash - 1] == '/')
            continue;
        const std::string parent = path.substr(0, slash);
        if (mkdir(parent.c_str(), 0777) == 0)
            continue;
        if (errno != EEXIST)
            return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : fileErrorFromErrno(errno, parent);
        // A parent that exists but is not a folder cannot hold the path.
        if (!isFolder(parent))
            return ERROR_PATH_NOT_FOUND;
    }
    if (mkdir(path.c_str(), 0777) == 0)
        return ERROR_SUCCESS;
    // Another process may make the folder between the lstat above and this mkdir, so EEXIST is
    // checked again.
    if (errno == EEXIST)
        return isFolder(path) ? ERROR_ALREADY_EXISTS : ERROR_FILE_EXISTS;
    return errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : fileErrorFromErrno(errno, path);
}

int reportFolderTree(const std::string& path) {
    int result = makeFolderTree(path);
    // SHCreateDirectoryEx both returns the error and leaves it as the last error.
    SetLastError(DWORD(result));
    return result;
}

// The known folder's native path, or an error.
HRESULT knownFolder(int folder, HANDLE token, DWORD type, std::string& path) {
    // Only a null token and the current or default type are accepted.
    if (token || (type != SHGFP_TYPE_CURRENT && type != SHGFP_TYPE_DEFAULT))
        return E_INVALIDARG;
    // The flag bits are masked off before the folder is chosen.
    switch (folder & ~CSIDL_FLAG_MASK) {
    case CSIDL_APPDATA:
        path = compat::win32::userRoamingFolder();
        break;
    case CSIDL_LOCAL_APPDATA:
        path = compat::win32::userLocalFolder();
        break;
    case CSIDL_PROGRAMS:
        path = compat::win32::userProgramsFolder();
        break;
    case CSIDL_COMMON_PROGRAMS:
        path = compat::win32::commonProgramsFolder();
        break;
    default:
        return E_INVALIDARG;
    }
    if (folder & CSIDL_FLAG_CREATE) {
        int made = makeFolderTree(path);
        // An existing folder counts as success.
        if (made != ERROR_SUCCESS && made != ERROR_ALREADY_EXISTS)
            return HRESULT_FROM_WIN32(DWORD(made));
    }
    return S_OK;
}

template <class Char>
HRESULT copyFolderPath(const std::basic_string<Char>& text, Char* out) {
    // MAX_PATH counts the terminator, so at most MAX_PATH - 1 characters fit.
    if (text.size() + 1 > MAX_PATH) {
        out[0] = 0;
        return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
    }
    std::memcpy(out, text.c_str(), (text.size() + 1) * sizeof(Char));
    return S_OK;
}

} // namespace
} // namespace win32

using namespace win32;

HRESULT WINAPI SHGetFolderPathW(HWND, int folder, HANDLE token, DWORD flags, LPWSTR path) {
    if (!path)
        return E_INVALIDARG;
    // Emptied first, so the caller finds an empty string on every failure.
    path[0] = 0;
    std::string native;
    HRESULT hr = knownFolder(folder, token, flags, native);
    return SUCCEEDED(hr) ? copyFolderPath(fromUtf8(native), path) : hr;
}

HRESULT WINAPI SHGetFolderPathA(HWND, int folder, HANDLE token, DWORD flags, LPSTR path) {
    if (!path)
        return E_INVALIDARG;
    path[0] = 0;
    std::string native;
    HRESULT hr = knownFolder(folder, token, flags, native);
    // The length limit applies to the ANSI form.
    return SUCCEEDED(hr) ? copyFolderPath(wideToAnsi(fromUtf8(native)), path) : hr;
}

int WINAPI SHCreateDirectoryExW(HWND, LPCWSTR path, const SECURITY_ATTRIBUTES*) {
    return reportFolderTree(path ? nativePath(path) : std::string());
}

int WINAPI SHCreateDirectoryExA(HWND, LPCSTR path, const SECURITY_ATTRIBUTES*) {
    return reportFolderTree(path ? nativePath(ansiToWide(path).c_str()) : std::string());
}
