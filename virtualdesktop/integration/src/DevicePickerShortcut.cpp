// DevicePickerShortcut.cpp - the device selector's Start-menu shortcut.
#include "DevicePickerShortcut.h"

#include <objbase.h>
#include <shlobj.h>
#include <shobjidl.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace dovrel {

namespace {

// The shortcut's name whenever no localised library or string can be had; getShortcutName starts
// from it and replaces it only when LoadStringW copies a string.
const wchar_t kDefaultShortcutName[] = L"Device Selector";
const wchar_t kShortcutDescription[] = L"Korvane Dovrel Device Selector";
const wchar_t kDevicePickerFile[] = L"DevicePicker.exe";
const wchar_t kInstallDirValue[] = L"InstallDir";
// The client's install folder, then the earlier client's.
const wchar_t* const kInstallKeys[] = {
    L"SOFTWARE\\Korvane Systems, Inc.\\Unified Communications\\Quessel",
    L"SOFTWARE\\Korvane Systems, Inc.\\Unified Communications\\Drovik",
};
// The product folders below the Programs folders, in order of preference.
const wchar_t* const kProductFolders[] = {L"\\Ostwick", L"\\Drovik 8"};
// The string table entry that getShortcutName reads from the localised library.
const UINT kShortcutNameString = 103;

// The registry read: its first buffer, its growth while the value does not
// fit, and the size at which it gives up (above any path Windows allows).
const DWORD kFirstRead = 8192;
// A value that does not fit grows the buffer 8192, 12288, … up to 65536 bytes; when it still does
// not fit, the loop stops and ERROR_MORE_DATA is returned.
const DWORD kReadGrowth = 4096;
const DWORD kLongestRead = 65536;

// SHGetFolderPathW writes at most MAX_PATH characters, so a fixed buffer of that size is enough; a
// failure gives an empty path.
std::wstring shellFolder(int csidl) {
    wchar_t path[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)))
        return std::wstring();
    return path;
}

// The all-users and the current user's Start-menu Programs folders; empty
// when the platform has none.
std::wstring getCommonProgramsFolder() {
    return shellFolder(CSIDL_COMMON_PROGRAMS);
}
std::wstring getProgramsFolder() {
    return shellFolder(CSIDL_PROGRAMS);
}

// INVALID_FILE_ATTRIBUTES has every bit set, including the directory bit, so it must be ruled out
// before the mask is tested.
bool isDirectory(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// True when the file opens for reading.
bool fileExists(const std::wstring& path) {
    // Both share modes are allowed so that a file another process holds open still counts; a file
    // that exists but cannot be read counts as missing.
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(file);
    return true;
}

// The result is ignored: when the folder already exists or cannot be made, the link's save reports
// the failure.
void createDirectory(const std::wstring& path) {
    CreateDirectoryW(path.c_str(), nullptr);
}

// `folder` and `name` with one separator between them.
std::wstring joinPath(const std::wstring& folder, const std::wstring& name) {
    // An empty folder gives the name alone; "C:\x\" and "a" give "C:\x\a", and "C:\x" and "a" give
    // the same.
    if (folder.empty() || folder.back() == L'\\' || folder.back() == L'/')
        return folder + name;
    return folder + L'\\' + name;
}

// The folder of the program that runs, with its trailing separator; empty
// when it cannot be read.
std::wstring programFolder() {
    // GetModuleFileNameW returns the buffer's size when it truncates, so only a shorter length
    // means the whole path was read. The buffer doubles from 260 until a read into at least 32768
    // slots is still truncated, which gives up.
    std::vector<wchar_t> path(MAX_PATH);
    for (;;) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return std::wstring();
        if (length < path.size()) {
            path.resize(length);
            break;
        }
        if (path.size() >= 32768)
            return std::wstring();
        path.resize(path.size() * 2);
    }
    // The resize dropped the terminator. The trailing separator is kept so loadLocalisedLibrary
    // can append "l10n\" directly.
    const std::wstring file(path.begin(), path.end());
    const size_t separator = file.find_last_of(L"\\/");
    return separator == std::wstring::npos ? std::wstring() : file.substr(0, separator + 1);
}

// The localised library by its full path, as a data file.
HMODULE loadLocalisedLibrary(const std::wstring& folder, const std::wstring& locale) {
    // With folder "C:\P\" and locale "de-DE" this loads "C:\P\l10n\DevicePicker_de-DE.dll"; as a
    // data file only its resources are mapped.
    const std::wstring path = folder + L"l10n\\DevicePicker_" + locale + L".dll";
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
}

} // namespace

std::wstring getShortcutName() {
    std::wstring name = kDefaultShortcutName;
    wchar_t locale[512];
    if (GetLocaleInfoW(LOCALE_SYSTEM_DEFAULT, LOCALE_SNAME, locale, 512) <= 0)
        return name;
    const std::wstring folder = programFolder();
    if (folder.empty())
        return name;
    const std::wstring full(locale);
    HMODULE library = loadLocalisedLibrary(folder, full);
    // A locale such as "de-DE" whose full library is missing falls back to the language part,
    // "de".
    const size_t dash = full.find(L'-');
    if (!library && dash != std::wstring::npos)
        library = loadLocalisedLibrary(folder, full.substr(0, dash));
    if (!library)
        return name;
    wchar_t text[1024];
    // LoadStringW returns 0 when the string is missing and truncates at 1023 characters; `name`
    // holds its own copy, so the library can be freed afterwards.
    if (LoadStringW(library, kShortcutNameString, text, 1024) > 0)
        name = text;
    FreeLibrary(library);
    return name;
}

LONG readRegistryString(HKEY root, const std::wstring& keyPath, const std::wstring& valueName,
                        std::wstring& out) {
    HKEY key = nullptr;
    // On failure the open's error is returned and `out` is left as it was.
    LONG result = RegOpenKeyExW(root, keyPath.c_str(), 0, KEY_READ, &key);
    if (result != ERROR_SUCCESS)
        return result;
    std::vector<BYTE> buffer(kFirstRead);
    DWORD size = 0;
    for (;;) {
        // RegQueryValueExW overwrites `size` with the size it needs, so the size must be reset on
        // each pass.
        size = static_cast<DWORD>(buffer.size());
        result = RegQueryValueExW(key, valueName.c_str(), nullptr, nullptr, buffer.data(), &size);
        if (result != ERROR_MORE_DATA || buffer.size() + kReadGrowth > kLongestRead)
            break;
        buffer.resize(buffer.size() + kReadGrowth);
    }
    RegCloseKey(key);
    if (result == ERROR_SUCCESS) {
        // The bytes read, whether or not they end with a terminator.
        const size_t count = std::min<size_t>(size, buffer.size()) / sizeof(wchar_t);
        std::wstring text(count, L'\0');
        std::memcpy(&text[0], buffer.data(), count * sizeof(wchar_t));
        out = text.substr(0, text.find(L'\0'));
    }
    return result;
}

std::wstring findDevicePickerPath() {
    wchar_t current[1024];
    // GetCurrentDirectoryW returns the size it needs when the buffer is too small, so only a
    // length under 1024 is a complete path.
    const DWORD length = GetCurrentDirectoryW(1024, current);
    if (length > 0 && length < 1024) {
        const std::wstring candidate = joinPath(current, kDevicePickerFile);
        if (fileExists(candidate))
            return candidate;
    }
    // An install key that is missing, unreadable or empty, or whose folder lacks the file, moves
    // the search on to the next key.
    for (const wchar_t* key : kInstallKeys) {
        std::wstring folder;
        if (readRegistryString(HKEY_LOCAL_MACHINE, key, kInstallDirValue, folder) != ERROR_SUCCESS ||
            folder.empty())
            continue;
        const std::wstring candidate = joinPath(folder, kDevicePickerFile);
        if (fileExists(candidate))
            return candidate;
    }
    return std::wstring();
}

int writeShellLink(const std::wstring& target, const std::wstring& description,
                   const std::wstring& linkPath) {
    // Undone only when it was this call's: the thread keeps the apartment
    // it had.
    const HRESULT initialised = CoInitialize(nullptr);
    int result = 0;
    IShellLinkW* link = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&link)))) {
        result = ERROR_INVALID_HANDLE;
    } else {
        // The target's success is kept apart from `result` so that a refused description alone
        // still lets the link be saved. Later failures overwrite `result`, so the last one tried
        // is returned.
        const bool targetTaken = SUCCEEDED(link->SetPath(target.c_str()));
        if (!targetTaken || FAILED(link->SetDescription(description.c_str())))
            result = ERROR_INVALID_PARAMETER;
        IPersistFile* file = nullptr;
        if (FAILED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file)))) {
            result = ERROR_WRITE_FAULT;
        } else {
            // A link without its target is of no use: not saved.
            if (targetTaken) {
                const HRESULT saved = file->Save(linkPath.c_str(), TRUE);
                if (FAILED(saved))
                    result = HRESULT_FACILITY(saved) == FACILITY_WIN32 ? HRESULT_CODE(saved)
                                                                       : ERROR_GEN_FAILURE;
            }
            file->Release();
        }
        link->Release();
    }
    // S_FALSE, for an apartment the thread already had, also counts as success and must be
    // balanced like S_OK.
    if (SUCCEEDED(initialised))
        CoUninitialize();
    return result;
}

int createDevicePickerShortcut() {
    const std::wstring common = getCommonProgramsFolder();
    if (common.empty())
        return 0;
    const wchar_t* product = nullptr;
    // The first product folder found under the all-users Programs folder wins; the user's link
    // goes into a folder of the same name.
    for (const wchar_t* folder : kProductFolders) {
        if (isDirectory(common + folder)) {
            product = folder;
            break;
        }
    }
    if (!product)
        return 0;

    // The product folders carry no trailing separator, so the file name brings its own.
    const std::wstring fileName = L"\\" + getShortcutName() + L".lnk";
    const std::wstring user = getProgramsFolder();
    const std::wstring allUsersLink = common + product + fileName;
    const std::wstring userLink = user.empty() ? std::wstring() : user + product + fileName;
    if (fileExists(allUsersLink) || (!userLink.empty() && fileExists(userLink)))
        return 0;

    // DevicePicker is searched for only once it is known that a shortcut is needed.
    const std::wstring target = findDevicePickerPath();
    if (target.empty())
        return ERROR_FILE_NOT_FOUND;
    // The all-users link is tried first. Only when it fails, for example because access is denied,
    // is the user's product folder made and the user's link written, and that write's result is
    // returned.
    const int result = writeShellLink(target, kShortcutDescription, allUsersLink);
    if (result == 0 || userLink.empty())
        return result;
    createDirectory(user + product);
    return writeShellLink(target, kShortcutDescription, userLink);
}

} // namespace dovrel
