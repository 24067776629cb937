// Environment variables: the process environment, looked up the Windows way
// (without regard to case), with the profile's folders where it is silent.
#include <windows.h>
#include <win32/environment.h>
#include <win32/profiles.h>

#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "internal/names.h"
#include "internal/text.h"

namespace win32 {
namespace {

// The environment's value of a name given in UTF-8: an exact match first,
// then one without regard to case.
std::optional<std::string> processVariable(const std::string& name) {
    if (const char* exact = std::getenv(name.c_str()))
        return std::string(exact);
    for (char** entry = environ; entry && *entry; ++entry) {
        const char* equals = std::strchr(*entry, '=');
        if (equals && sameName(std::string_view(*entry, size_t(equals - *entry)), name))
            return std::string(equals + 1);
    }
    return std::nullopt;
}

// What Windows' profile would set where the environment does not.
std::optional<std::string> profileVariable(const std::wstring& name) {
    if (sameName(name, L"APPDATA"))
        return compat::win32::userRoamingFolder();
    if (sameName(name, L"LOCALAPPDATA"))
        return compat::win32::userLocalFolder();
    if (sameName(name, L"USERPROFILE"))
        return compat::win32::userProfileFolder();
    if (sameName(name, L"TEMP") || sameName(name, L"TMP")) {
        WCHAR folder[MAX_PATH + 1];
        DWORD length = GetTempPathW(MAX_PATH + 1, folder);
        if (length == 0 || length > MAX_PATH)
            return std::nullopt;
        std::string text = toUtf8(std::wstring_view(folder, length));
        while (text.size() > 1 && text.back() == '/')
            text.pop_back();
        return text;
    }
    return std::nullopt;
}

std::optional<std::wstring> environmentVariable(std::wstring_view name) {
    if (name.empty() || name.find(L'=') != std::wstring_view::npos)
        return std::nullopt;
    std::wstring wide(name);
    if (auto value = processVariable(toUtf8(wide)))
        return fromUtf8(*value);
    if (auto value = profileVariable(wide))
        return fromUtf8(*value);
    return std::nullopt;
}

std::wstring expandReferences(std::wstring_view text) {
    std::wstring out;
    size_t i = 0;
    while (i < text.size()) {
        size_t open = text.find(L'%', i);
        if (open == std::wstring_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, open - i));
        size_t close = text.find(L'%', open + 1);
        if (close == std::wstring_view::npos) {
            out.append(text.substr(open));
            break;
        }
        if (auto value = environmentVariable(text.substr(open + 1, close - open - 1))) {
            out += *value;
            i = close + 1;
        } else {
            // Not a variable: the '%' and the name stay, and the closing '%'
            // may open the next reference.
            out.append(text.substr(open, close - open));
            i = close;
        }
    }
    return out;
}

// GetEnvironmentVariable's way of handing out a value.
template <class Char>
DWORD deliverValue(const std::basic_string<Char>& value, Char* buffer, DWORD size) {
    if (!buffer || value.size() + 1 > size)
        return DWORD(value.size() + 1);
    std::memcpy(buffer, value.c_str(), (value.size() + 1) * sizeof(Char));
    if (value.empty())
        SetLastError(ERROR_SUCCESS);
    return DWORD(value.size());
}

// ExpandEnvironmentStrings' way: the size with the terminator in any case.
template <class Char>
DWORD deliverExpansion(const std::basic_string<Char>& text, Char* buffer, DWORD size) {
    if (buffer && text.size() + 1 <= size)
        std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(Char));
    return DWORD(text.size() + 1);
}

} // namespace
} // namespace win32

using namespace win32;

DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) {
    auto value = name ? environmentVariable(name) : std::nullopt;
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return deliverValue(*value, buffer, size);
}

DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size) {
    auto value = name ? environmentVariable(ansiToWide(name)) : std::nullopt;
    if (!value) {
        SetLastError(ERROR_ENVVAR_NOT_FOUND);
        return 0;
    }
    return deliverValue(wideToAnsi(*value), buffer, size);
}

DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return deliverExpansion(expandReferences(source), destination, size);
}

DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size) {
    if (!source) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return deliverExpansion(wideToAnsi(expandReferences(ansiToWide(source))), destination, size);
}
