// The trace shim: lines composed in a wide stream with a level, handed to the
// outside trace component "MtgTrace.dll" (loaded from the host program's
// folder) when their level reaches the component's trace level, and cut into
// numbered segments when they are longer than it takes at once.
#pragma once

#include <windows.h>

#include <concepts>
#include <sstream>
#include <string>
#include <type_traits>

namespace mtgxml {

// Trace levels: a higher level is more important.
enum TraceLevel {
    kTraceProgress = 1,
    kTraceFailure = 8,
};

// The component and what was looked up in it; null where missing. Filled
// when the library is loaded and emptied when it is unloaded.
struct TraceModule {
    HMODULE module = nullptr;
    FARPROC trace = nullptr;
    FARPROC traceRaw = nullptr;
    FARPROC traceA = nullptr;
    FARPROC traceRawA = nullptr;
    FARPROC dumpToFile = nullptr;
    FARPROC isDebugMode = nullptr;
    FARPROC dumpFileClose = nullptr;
    FARPROC setTraceLevel = nullptr;
    FARPROC getTraceLevel = nullptr;
    FARPROC setExternalLoggerHandler = nullptr;
    FARPROC initTrace = nullptr;
};

using TraceRawFunction = int (*)(int level, int flags, const wchar_t* tag, const wchar_t* text);
using GetTraceLevelFunction = int (*)();

void LoadTraceModule();
void UnloadTraceModule();
// The current state; tests swap entries to stand for a component that lacks
// them.
TraceModule& CurrentTraceModule();

// Whether a line of this level passes the component's trace level (every
// level from 1 up when the component does not tell its level).
bool IsTraceLevelEnabled(int level);

// One line on its way out.
class TraceBuffer {
public:
    static constexpr size_t kSegmentSize = 2048; // characters with the terminating zero

    explicit TraceBuffer(int level) : level_(level) {}
    TraceBuffer(const TraceBuffer&) = delete;
    TraceBuffer& operator=(const TraceBuffer&) = delete;
    ~TraceBuffer() { delete[] text_; }

    // Appends the text ("null" for a null text). When memory runs out, the
    // line is dropped.
    void AppendTraceText(const wchar_t* text);
    // Writes the line, in segments of up to 2047 characters when it does not
    // fit in one, and frees it.
    void EmitTraceLine();

    int level() const { return level_; }
    // Characters with the terminating zero; 0 without text.
    size_t length() const { return length_; }
    const wchar_t* text() const { return text_; }

private:
    int level_;
    size_t length_ = 0;
    wchar_t* text_ = nullptr;
};

template <class CharT> class logstream;

// A line at a level; pieces below the trace level are not formatted, and
// the line goes out when the stream ends:
//     logstream<wchar_t>(kTraceFailure) << L"CMeetingApi::Stop" << L" " << message;
template <> class logstream<wchar_t> {
public:
    explicit logstream(int level) : level_(level) {}
    logstream(const logstream&) = delete;
    logstream& operator=(const logstream&) = delete;
    ~logstream();

    // A null text is skipped.
    logstream& operator<<(const wchar_t* text) {
        if (text && IsTraceLevelEnabled(level_))
            stream_ << text;
        return *this;
    }
    logstream& operator<<(const std::wstring& text) {
        if (IsTraceLevelEnabled(level_))
            stream_ << text;
        return *this;
    }
    // Integers in decimal.
    template <class Number>
    requires std::integral<Number> &&(!std::same_as<Number, bool>)&&(!std::same_as<Number, char>)&&(
        !std::same_as<Number, wchar_t>)logstream&
    operator<<(Number number) {
        if (IsTraceLevelEnabled(level_))
            stream_ << number;
        return *this;
    }

private:
    int level_;
    std::wostringstream stream_;
};

} // namespace mtgxml
