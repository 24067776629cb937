// The process-wide trace sink: a file, the console, a callback object or
// the debugger's output.
#pragma once

#include <cstdarg>

#include <mtgutil/export.h>

// Trace modes for at_set_trace.
enum {
    AT_TRACE_DEBUGGER = 0,
    AT_TRACE_FILE = 1,    // parameter: narrow path of the file appended to
    AT_TRACE_CONSOLE = 2, // standard output, no line feed added
    AT_TRACE_CALLBACK = 3 // parameter: an AT::ITraceCallback*
};

namespace AT {
// What a mode-3 sink receives: its first virtual operation is called once
// per message with a wide format and its arguments.
class ITraceCallback {
public:
    virtual void Trace(const wchar_t* format, va_list args) = 0;

protected:
    ~ITraceCallback() = default;
};
} // namespace AT

// Stores the new setting and returns the mode that was in force before.
MTGUTIL_C_API int at_set_trace(int mode, void* parameter, void* reserved);
MTGUTIL_C_API void at_vtrace_w(const wchar_t* format, va_list args);
MTGUTIL_C_API void at_vtrace_a(const char* format, va_list args);
