// The names of the machine and its user, from the simulated machine's settings.
#include <windows.h>
#include <win32/control.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "internal/text.h"

namespace {

std::string accountName() {
    std::vector<char> buffer(16384);
    passwd entry;
    passwd* found = nullptr;
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
        found->pw_name)
        return found->pw_name;
    return std::to_string(geteuid());
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return std::string();
    std::string host = name;
    size_t dot = host.find('.');
    return dot == std::string::npos ? host : host.substr(0, dot);
}

// The name in UTF-8, or false for a format that is not served.
bool computerName(COMPUTER_NAME_FORMAT format, std::string& name) {
    const std::string domain = CompatWin32_MachineSetting("computer.dnsdomain", "");
    switch (format) {
    case ComputerNameDnsHostname:
    case ComputerNamePhysicalDnsHostname:
        name = hostName();
        return true;
    case ComputerNameDnsDomain:
    case ComputerNamePhysicalDnsDomain:
        name = domain;
        return true;
    case ComputerNameDnsFullyQualified:
    case ComputerNamePhysicalDnsFullyQualified:
        name = domain.empty() ? hostName() : hostName() + "." + domain;
        return true;
    default:
        return false;
    }
}

// GetComputerNameEx's way of handing out a name: the length without the
// terminator, or ERROR_MORE_DATA and the size needed with it.
template <typename Char>
BOOL copyName(const std::basic_string<Char>& name, Char* buffer, LPDWORD size) {
    if (!buffer || *size < name.size() + 1) {
        *size = DWORD(name.size() + 1);
        SetLastError(ERROR_MORE_DATA);
        return FALSE;
    }
    std::copy(name.c_str(), name.c_str() + name.size() + 1, buffer);
    *size = DWORD(name.size());
    return TRUE;
}

} // namespace

BOOL WINAPI GetUserNameW(LPWSTR buffer, LPDWORD size) {
    if (!size) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::wstring name =
        win32::fromUtf8(CompatWin32_MachineSetting("user.name", accountName().c_str()));
    const DWORD needed = DWORD(name.size() + 1);
    if (!buffer || *size < needed) {
        *size = needed;
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::wmemcpy(buffer, name.c_str(), needed);
    *size = needed;
    return TRUE;
}

BOOL WINAPI GetComputerNameExW(COMPUTER_NAME_FORMAT format, LPWSTR buffer, LPDWORD size) {
    std::string utf8;
    if (!size || !computerName(format, utf8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return copyName(win32::fromUtf8(utf8), buffer, size);
}

BOOL WINAPI GetComputerNameExA(COMPUTER_NAME_FORMAT format, LPSTR buffer, LPDWORD size) {
    std::string utf8;
    if (!size || !computerName(format, utf8)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return copyName(win32::wideToAnsi(win32::fromUtf8(utf8)), buffer, size);
}
