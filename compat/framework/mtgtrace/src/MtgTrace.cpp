// The trace component: a level, a bounded record of kept lines, an optional
// dump file and an optional outside logger.
#include <mtgtrace/MtgTrace.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>

namespace {

constexpr size_t kRecordLimit = 4096;

struct State {
    std::mutex lock;
    std::deque<mtgtrace::Record> records;
    std::FILE* dump = nullptr;
    ZorvexExternalLogger logger = nullptr;
};

State& state() {
    static State* s = new State; // outlives every module that writes at exit
    return *s;
}

std::atomic<int> g_level{1};

std::string utf8(const std::wstring& text) {
    if (text.empty())
        return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string bytes(size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), bytes.data(), size, nullptr,
                            nullptr);
    return bytes;
}

std::wstring wide(const char* text) {
    int size = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (size <= 1)
        return std::wstring();
    std::wstring result(size_t(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, result.data(), size);
    result.resize(size_t(size - 1));
    return result;
}

int keep(int level, int flags, const wchar_t* tag, const wchar_t* text) {
    if (!text || level < g_level.load())
        return 0;
    mtgtrace::Record record{level, flags, tag != nullptr, tag ? tag : L"", text};
    State& s = state();
    ZorvexExternalLogger logger;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.dump) {
            std::string line = utf8(record.tagged ? record.tag + L" " + record.text : record.text);
            std::fprintf(s.dump, "%d %s\n", level, line.c_str());
            std::fflush(s.dump);
        }
        logger = s.logger;
        if (s.records.size() == kRecordLimit)
            s.records.pop_front();
        s.records.push_back(std::move(record));
    }
    // Outside the lock, so the logger may write lines of its own.
    if (logger)
        logger(level, tag, text);
    return 1;
}

} // namespace

int ZORVEXTRACE(int level, const wchar_t* text) {
    return keep(level, 0, nullptr, text);
}

int ZORVEXTRACERAW(int level, int flags, const wchar_t* tag, const wchar_t* text) {
    return keep(level, flags, tag, text);
}

int ZORVEXTRACEA(int level, const char* text) {
    return text ? keep(level, 0, nullptr, wide(text).c_str()) : 0;
}

int ZORVEXTRACERAWA(int level, int flags, const char* tag, const char* text) {
    if (!text)
        return 0;
    std::wstring wideTag = tag ? wide(tag) : std::wstring();
    return keep(level, flags, tag ? wideTag.c_str() : nullptr, wide(text).c_str());
}

int ZorvexDumptoFile(const wchar_t* path) {
    if (!path || !*path)
        return 0;
    std::FILE* file = std::fopen(utf8(path).c_str(), "a");
    if (!file)
        return 0;
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.dump)
        std::fclose(s.dump);
    s.dump = file;
    return 1;
}

int ZorvexDumpFileClose(void) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.dump)
        return 0;
    std::fclose(s.dump);
    s.dump = nullptr;
    return 1;
}

int ZorvexIsDebugMode(void) {
    return 0;
}

int ZORVEXSETTRACELEVEL(int level) {
    return g_level.exchange(level);
}

int ZORVEXGETTRACELEVEL(void) {
    return g_level.load();
}

int setExternalLoggerHandler(ZorvexExternalLogger handler) {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.logger = handler;
    return 1;
}

int InitZorvexTrace(void) {
    return 1;
}

std::vector<mtgtrace::Record> mtgtrace::takeRecords() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    std::vector<Record> taken(std::make_move_iterator(s.records.begin()),
                              std::make_move_iterator(s.records.end()));
    s.records.clear();
    return taken;
}
