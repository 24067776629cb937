// Clocks and sleeping. Every one of them reads one time source that tests
// may run faster than real time (see CompatWin32_SetTimeScale in <win32/control.h>), so a
// poll of seconds passes in milliseconds.
#pragma once

#include <win32/types.h>

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;

// Milliseconds since the time source started (wraps after 49.7 days, as on
// Windows; the 64-bit form does not).
WIN32_API DWORD WINAPI GetTickCount(void);
WIN32_API ULONGLONG WINAPI GetTickCount64(void);
// 100-nanosecond intervals since 1601-01-01 UTC.
WIN32_API void WINAPI GetSystemTimeAsFileTime(LPFILETIME time);
WIN32_API void WINAPI GetSystemTime(LPSYSTEMTIME time);
WIN32_API void WINAPI GetLocalTime(LPSYSTEMTIME time);
WIN32_API BOOL WINAPI FileTimeToSystemTime(const FILETIME* fileTime, LPSYSTEMTIME systemTime);
WIN32_API void WINAPI Sleep(DWORD milliseconds);
