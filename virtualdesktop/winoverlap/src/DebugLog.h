// DebugLog.h - this library's diagnostics, written to the debugger.
#pragma once

namespace winoverlap {

// Formats a printf-style line (cut to 1022 bytes) and hands it, with a line
// end, to OutputDebugStringA. The library has no log file of its own: a
// host process's console is never written to.
void debugLog(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

} // namespace winoverlap
