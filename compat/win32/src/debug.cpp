// Debugger output, written to the standard error stream.
#include <windows.h>

#include <cstdio>
#include <string>

#include "internal/text.h"

void WINAPI OutputDebugStringW(LPCWSTR text) {
    if (!text)
        return;
    std::string bytes = win32::toUtf8(text);
    std::fwrite(bytes.data(), 1, bytes.size(), stderr);
    std::fflush(stderr);
}

void WINAPI OutputDebugStringA(LPCSTR text) {
    if (!text)
        return;
    std::fputs(text, stderr);
    std::fflush(stderr);
}
