// DebugLog.cpp - this library's diagnostics, written to the debugger.
#include "DebugLog.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

namespace winoverlap {

void debugLog(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    // vsnprintf is given 1023 bytes, so at most 1022 characters plus the NUL are written, and it
    // returns the untruncated length.
    const int length = std::vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0)
        return;
    // A length of 5 puts the newline at 5 and the NUL at 6; any length of 1023 or more is cut at
    // 1022.
    const size_t end = static_cast<size_t>(length) < sizeof line - 1 ? static_cast<size_t>(length)
                                                                     : sizeof line - 2;
    line[end] = '\n';
    line[end + 1] = '\0';
    OutputDebugStringA(line);
}

} // namespace winoverlap
