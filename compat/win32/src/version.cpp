//===- version.cpp - the operating-system version the machine reports ----===//

#include <win32/control.h>
#include <win32/errors.h>
#include <win32/version.h>

#include <cstdio>
#include <cstring>

namespace {

struct Version {
    DWORD major = 6, minor = 1, build = 7601;
};

Version configuredVersion() {
    static const Version version = [] {
        Version v;
        unsigned major = 0, minor = 0, build = 0;
        int used = 0;
        const char* text = CompatWin32_MachineSetting("windows.version", "");
        const size_t length = std::strlen(text);
        // "major.minor.build" or "major.minor", nothing after it.
        if ((std::sscanf(text, "%u.%u.%u%n", &major, &minor, &build, &used) == 3 &&
             size_t(used) == length) ||
            (build = 0, used = 0,
             std::sscanf(text, "%u.%u%n", &major, &minor, &used) == 2 && size_t(used) == length)) {
            v.major = major;
            v.minor = minor;
            v.build = build;
        }
        return v;
    }();
    return version;
}

} // namespace

BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info) {
    if (!info) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOW) && size != sizeof(OSVERSIONINFOEXW)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    std::memset(info, 0, size);
    info->dwOSVersionInfoSize = size;
    const Version v = configuredVersion();
    info->dwMajorVersion = v.major;
    info->dwMinorVersion = v.minor;
    info->dwBuildNumber = v.build;
    info->dwPlatformId = VER_PLATFORM_WIN32_NT;
    if (size == sizeof(OSVERSIONINFOEXW))
        reinterpret_cast<LPOSVERSIONINFOEXW>(info)->wProductType = VER_NT_WORKSTATION;
    return TRUE;
}
