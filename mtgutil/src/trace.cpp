// The process-wide trace sink.
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include <mtgutil/convert.h>
#include <mtgutil/trace.h>

#include <windows.h>

#include "internal.h"

namespace mtgutil {
namespace {

// Bounds both the debugger message (2047 elements plus NUL) and the buffers of at_vtrace_a.
constexpr size_t kBufferLength = 2048;

// used tells a setting that was never touched apart from one set to mode 0. reserved is stored but
// not read in this file.
struct TraceSetting {
    int mode = 0;
    void* parameter = nullptr;
    void* reserved = nullptr;
    bool used = false;
};

// A function-local static, built on first use.
TraceSetting& setting() {
    static TraceSetting s;
    return s;
}

// Without a trace setting, messages go to the debugger.
void debugger_output(const wchar_t* text) {
    OutputDebugStringW(text);
}

DebugOutput g_debugOutput = debugger_output;

// Formats a wide message; the text grows as needed.
std::wstring format_wide(const wchar_t* format, va_list args) {
    // The buffer grows 256, 1024, 4096 and so on by four each time. Once it reaches 16777216
    // elements it gives up and returns an empty text.
    std::wstring text(256, L'\0');
    for (;;) {
        va_list copy;
        // vswprintf consumes the list it is given, and the loop may need it again.
        va_copy(copy, args);
        int n = std::vswprintf(text.data(), text.size(), format, copy);
        va_end(copy);
        if (n >= 0 && static_cast<size_t>(n) < text.size()) {
            text.resize(static_cast<size_t>(n));
            return text;
        }
        // vswprintf gives -1 both for a short buffer and for a bad format.
        if (text.size() >= (size_t{1} << 24))
            return std::wstring();
        text.resize(text.size() * 4);
    }
}

void write_utf8(std::FILE* f, const std::wstring& text) {
    // path_to_utf8 serves here as a general wide-to-UTF-8 encoder.
    std::string bytes = path_to_utf8(text.c_str());
    std::fwrite(bytes.data(), 1, bytes.size(), f);
}

// Packs the arguments into a va_list so that a finished text can pass through Trace's va_list
// interface.
void call_callback(AT::ITraceCallback* callback, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    callback->Trace(format, args);
    va_end(args);
}

// Hands a message to the sink. A finished text (from at_vtrace_a) is never
// read as a format: the callback gets "%ls" and the text.
void sink(const wchar_t* format, va_list args, const wchar_t* finished) {
    TraceSetting& s = setting();
    // Tracing marks the setting as used, so the next at_set_trace reports its mode as the previous
    // one.
    s.used = true;
    switch (s.mode) {
    case AT_TRACE_FILE: {
        if (!s.parameter)
            return;
        // parameter holds a narrow file name. The file is opened, appended to and closed for each
        // message.
        std::FILE* f = std::fopen(static_cast<const char*>(s.parameter), "a");
        if (!f)
            return;
        write_utf8(f, finished ? std::wstring(finished) : format_wide(format, args));
        std::fputc('\n', f);
        std::fclose(f);
        return;
    }
    case AT_TRACE_CONSOLE:
        write_utf8(stdout, finished ? std::wstring(finished) : format_wide(format, args));
        std::fflush(stdout);
        return;
    case AT_TRACE_CALLBACK: {
        auto* callback = static_cast<AT::ITraceCallback*>(s.parameter);
        if (!callback)
            return;
        if (finished)
            call_callback(callback, L"%ls", finished);
        else
            callback->Trace(format, args);
        return;
    }
    // Covers mode 0 and any value that is not one of the three named modes.
    default: {
        std::wstring text = finished ? std::wstring(finished) : format_wide(format, args);
        if (text.size() > kBufferLength - 1)
            text.resize(kBufferLength - 1);
        g_debugOutput(text.c_str());
        g_debugOutput(L"\n");
        return;
    }
    }
}

} // namespace

void set_debug_output(DebugOutput output) {
    g_debugOutput = output ? output : debugger_output;
}

void reset_trace() {
    setting() = TraceSetting();
}

} // namespace mtgutil

// Returns the previous mode, or 0 when nothing has been set or traced since start or since
// reset_trace.
int at_set_trace(int mode, void* parameter, void* reserved) {
    mtgutil::TraceSetting& s = mtgutil::setting();
    int previous = s.used ? s.mode : 0;
    s.mode = mode;
    s.parameter = parameter;
    s.reserved = reserved;
    s.used = true;
    return previous;
}

void at_vtrace_w(const wchar_t* format, va_list args) {
    if (!format)
        return;
    mtgutil::sink(format, args, nullptr);
}

// Formats into 2048 narrow bytes, converts them from the ANSI code page and passes the result as a
// finished text. A '%' in the output is then never read as a format again. The args handed to sink
// are not used because the text is finished.
void at_vtrace_a(const char* format, va_list args) {
    if (!format)
        return;
    char narrow[mtgutil::kBufferLength] = {};
    wchar_t wide[mtgutil::kBufferLength] = {};
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(narrow, sizeof narrow, format, copy);
    va_end(copy);
    // A message that does not fit reaches the sink as an empty text.
    if (n > 0 && static_cast<size_t>(n) < sizeof narrow)
        at_str_convert(mtgutil::kCodePageAnsi, wide, mtgutil::kBufferLength, narrow,
                       AT_NUL_TERMINATED);
    mtgutil::sink(nullptr, args, wide);
}
