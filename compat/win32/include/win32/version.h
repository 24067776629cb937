// Operating-system version: the numbers a program asks for to choose
// between code paths of different Windows releases.
//
// The simulated machine answers what machine.conf's "windows.version" says
// ("major.minor.build", 6.1.7601 when absent or malformed).
#pragma once

#include <win32/types.h>

#define VER_PLATFORM_WIN32_NT 2

typedef struct _OSVERSIONINFOW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
} OSVERSIONINFOW, *POSVERSIONINFOW, *LPOSVERSIONINFOW;

typedef struct _OSVERSIONINFOEXW {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    WCHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
} OSVERSIONINFOEXW, *POSVERSIONINFOEXW, *LPOSVERSIONINFOEXW;

#define VER_NT_WORKSTATION 0x0000001

// Fills the structure; dwOSVersionInfoSize must be the size of
// OSVERSIONINFOW or of OSVERSIONINFOEXW (ERROR_INSUFFICIENT_BUFFER
// otherwise).
WIN32_API BOOL WINAPI GetVersionExW(LPOSVERSIONINFOW info);
