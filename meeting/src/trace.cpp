// The trace shim: loading the trace component, level checks, and lines
// written whole or in numbered segments.
#include "trace.h"

#include <algorithm>
#include <cstdio>
#include <cwchar>
#include <new>

namespace mtgxml {

namespace {

TraceModule g_trace;

// Loaded with the library, freed with it.
struct TraceModuleLifetime {
    TraceModuleLifetime() { LoadTraceModule(); }
    ~TraceModuleLifetime() { UnloadTraceModule(); }
} g_traceLifetime;

int lineLevel(int level) {
    return level == 1 || level == 2 || level == 4 || level == 8 ? level : 1;
}

} // namespace

TraceModule& CurrentTraceModule() {
    return g_trace;
}

void LoadTraceModule() {
    // The component lies beside the host program.
    wchar_t path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder;
    if (length > 0) {
        std::wstring program(path, length < MAX_PATH ? length : MAX_PATH - 1);
        size_t separator = program.find_last_of(L"\\/");
        if (separator != std::wstring::npos)
            folder = program.substr(0, separator + 1);
    }
    HMODULE module = LoadLibraryW((folder + L"MtgTrace.dll").c_str());
    if (!module)
        return;
    TraceModule loaded;
    loaded.module = module;
    loaded.trace = GetProcAddress(module, "ZORVEXTRACE");
    loaded.traceRaw = GetProcAddress(module, "ZORVEXTRACERAW");
    loaded.traceA = GetProcAddress(module, "ZORVEXTRACEA");
    loaded.traceRawA = GetProcAddress(module, "ZORVEXTRACERAWA");
    loaded.dumpToFile = GetProcAddress(module, "ZorvexDumptoFile");
    loaded.isDebugMode = GetProcAddress(module, "ZorvexIsDebugMode");
    loaded.dumpFileClose = GetProcAddress(module, "ZorvexDumpFileClose");
    loaded.setTraceLevel = GetProcAddress(module, "ZORVEXSETTRACELEVEL");
    loaded.getTraceLevel = GetProcAddress(module, "ZORVEXGETTRACELEVEL");
    loaded.setExternalLoggerHandler = GetProcAddress(module, "setExternalLoggerHandler");
    loaded.initTrace = GetProcAddress(module, "InitZorvexTrace");
    g_trace = loaded;
}

void UnloadTraceModule() {
    HMODULE module = g_trace.module;
    g_trace = TraceModule();
    if (module)
        FreeLibrary(module);
}

bool IsTraceLevelEnabled(int level) {
    auto getLevel =
        reinterpret_cast<GetTraceLevelFunction>(reinterpret_cast<void*>(g_trace.getTraceLevel));
    return level >= (getLevel ? getLevel() : 1);
}

void TraceBuffer::AppendTraceText(const wchar_t* text) {
    try {
        if (!text)
            text = L"null";
        size_t added = std::wcslen(text);
        if (!text_) {
            text_ = new (std::nothrow) wchar_t[added + 1];
            if (!text_) {
                length_ = 0;
                return;
            }
            std::wmemcpy(text_, text, added + 1);
            length_ = added + 1;
            return;
        }
        wchar_t* joined = new (std::nothrow) wchar_t[length_ + added];
        if (!joined) {
            delete[] text_;
            text_ = nullptr;
            length_ = 0;
            return;
        }
        std::wmemcpy(joined, text_, length_ - 1);
        std::wmemcpy(joined + length_ - 1, text, added + 1);
        delete[] text_;
        text_ = joined;
        length_ += added;
    } catch (...) {
        OutputDebugStringW(L"writestringw has exception\n");
    }
}

void TraceBuffer::EmitTraceLine() {
    if (!text_)
        return;
    try {
        auto traceRaw =
            reinterpret_cast<TraceRawFunction>(reinterpret_cast<void*>(g_trace.traceRaw));
        if (traceRaw) {
            if (length_ <= kSegmentSize) {
                traceRaw(level_, 0, nullptr, text_);
            } else {
                const size_t piece = kSegmentSize - 1;
                const size_t characters = length_ - 1;
                const size_t segments = (length_ + piece - 1) / piece;
                wchar_t segment[kSegmentSize];
                wchar_t tag[256];
                for (size_t i = 0; i < segments; ++i) {
                    size_t start = piece * i;
                    size_t count = start < characters ? std::min(piece, characters - start) : 0;
                    std::wmemcpy(segment, text_ + start, count);
                    segment[count] = L'\0';
                    std::swprintf(tag, 256, L"[trace segment : %d]", int(i));
                    traceRaw(level_, 0, tag, segment);
                }
            }
        }
    } catch (...) {
    }
    delete[] text_;
    text_ = nullptr;
    length_ = 0;
}

logstream<wchar_t>::~logstream() {
    try {
        if (!IsTraceLevelEnabled(level_))
            return;
        std::wstring line = std::move(stream_).str();
        TraceBuffer buffer(lineLevel(level_));
        buffer.AppendTraceText(line.c_str());
        buffer.EmitTraceLine();
    } catch (...) {
    }
}

} // namespace mtgxml
