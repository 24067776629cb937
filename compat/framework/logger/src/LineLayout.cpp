//===- LineLayout.cpp - a log line built by the calling thread ------------===//
//
// Everything a line needs is built outside any lock, in buffers the thread
// keeps: the time's text up to the second is made once a second per thread,
// log4cxx's name of the thread once per thread.
//
//===----------------------------------------------------------------------===//

#include "LineLayout.h"

#include <compat/utf8.h>

#include <log4cxx/helpers/bytebuffer.h>
#include <log4cxx/helpers/charsetencoder.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/level.h>
#include <log4cxx/spi/location/locationinfo.h>
#include <log4cxx/spi/loggingevent.h>

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <type_traits>

namespace fenniclogger::detail {
namespace {

// What a thread keeps from line to line. Trivially destructible, so it can
// be read at any point of the thread's life; the texts it points to are
// freed by ThreadRelease when the thread's thread-locals are destroyed.
struct ThreadState {
    std::string* line = nullptr;
    std::string* scratch = nullptr;
    bool inUse = false;
    bool released = false;
    std::int64_t second = -1; // the second `secondText` shows
    char secondText[32] = {};
    std::size_t secondLength = 0;
    char threadName[48] = {};
    std::size_t threadNameLength = 0;
};
thread_local ThreadState t_state;

struct ThreadRelease {
    ~ThreadRelease() {
        delete t_state.line;
        delete t_state.scratch;
        t_state.line = t_state.scratch = nullptr;
        t_state.released = true;
    }
};
thread_local ThreadRelease t_release;

// "%-5p" of the levels, indexed by FennicLogLevel.
const char* const kLevelNames[] = {"", "FATAL", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

bool isAscii(const char* text, std::size_t size) {
    std::uint64_t bits = 0;
    std::size_t i = 0;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text + i, 8);
        bits |= word;
    }
    for (; i < size; ++i)
        bits |= static_cast<unsigned char>(text[i]);
    return (bits & 0x8080808080808080ull) == 0;
}

// "yyyy-MM-dd HH:mm:ss,SSS" in local time, as log4cxx's date converter.
void appendTime(std::string& line) {
    timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t micros = std::int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    const std::int64_t second = micros / 1000000;
    const int millis = static_cast<int>(micros / 1000 % 1000);
    ThreadState& state = t_state;
    if (second != state.second) {
        const std::time_t seconds = static_cast<std::time_t>(second);
        std::tm local{};
        localtime_r(&seconds, &local);
        const int length = std::snprintf(state.secondText, sizeof state.secondText,
                                         "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                                         local.tm_mon + 1, local.tm_mday, local.tm_hour,
                                         local.tm_min, local.tm_sec);
        state.secondLength = length > 0 ? static_cast<std::size_t>(length) : 0;
        state.second = second;
    }
    line.append(state.secondText, state.secondLength);
    const char fraction[] = {',', static_cast<char>('0' + millis / 100),
                             static_cast<char>('0' + millis / 10 % 10),
                             static_cast<char>('0' + millis % 10)};
    line.append(fraction, sizeof fraction);
}

// log4cxx's name of the calling thread, as its events carry it.
void appendThreadName(std::string& line) {
    ThreadState& state = t_state;
    if (state.threadNameLength == 0) {
        log4cxx::spi::LoggingEvent event(LOG4CXX_STR(""), log4cxx::Level::getInfo(),
                                         LOG4CXX_STR(""),
                                         log4cxx::spi::LocationInfo::getLocationUnavailable());
        const log4cxx::LogString& name = event.getThreadName();
        if (name.empty() || name.size() > sizeof state.threadName) {
            line += name;
            return;
        }
        std::memcpy(state.threadName, name.data(), name.size());
        state.threadNameLength = name.size();
    }
    line.append(state.threadName, state.threadNameLength);
}

// A function or file name as log4cxx's layout writes it: text beyond ASCII
// is taken through log4cxx's decoding of the process's narrow text.
void appendDecoded(std::string& line, const char* text) {
    if (!text)
        return;
    const std::size_t size = std::strlen(text);
    if (isAscii(text, size)) {
        line.append(text, size);
        return;
    }
    log4cxx::LogString decoded;
    log4cxx::helpers::Transcoder::decode(std::string(text, size), decoded);
    line += decoded;
}

} // namespace

LineBuffers::LineBuffers() : m_ownsThreads(false) {
    ThreadState& state = t_state;
    if (!state.inUse && !state.released) {
        if (!state.line) {
            [[maybe_unused]] ThreadRelease& release = t_release; // registers the release
            state.line = new std::string;
            state.scratch = new std::string;
            state.line->reserve(512);
        }
        state.inUse = true;
        m_ownsThreads = true;
        m_line = state.line;
        m_scratch = state.scratch;
    } else {
        m_line = &m_ownLine;
        m_scratch = &m_ownScratch;
    }
    m_line->clear();
}

LineBuffers::~LineBuffers() {
    if (m_ownsThreads)
        t_state.inUse = false;
}

void appendLineStart(std::string& line, std::string_view logger, int level, const char* function) {
    appendTime(line);
    line += ' ';
    line.append(kLevelNames[level], 5);
    line += " [";
    appendThreadName(line);
    line += "] ";
    line += logger;
    line += ' ';
    appendDecoded(line, function);
    line += " - ";
}

void appendFormatted(std::string& line, const char* format, va_list args) {
    if (!format)
        return;
    va_list again;
    va_copy(again, args);
    char buffer[512];
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    if (length < 0) {
        line += "(unformattable) ";
        line += format;
    } else if (static_cast<std::size_t>(length) < sizeof buffer) {
        line.append(buffer, static_cast<std::size_t>(length));
    } else {
        const std::size_t start = line.size();
        line.resize(start + static_cast<std::size_t>(length));
        std::vsnprintf(line.data() + start, static_cast<std::size_t>(length) + 1, format, again);
    }
    va_end(again);
}

void appendWide(std::string& line, std::wstring_view text) {
    // ASCII is copied as it is; from the first other character on, the
    // shared UTF-8 coder takes over (no surrogate pair starts in ASCII).
    std::size_t ascii = 0;
    while (ascii < text.size() && static_cast<std::make_unsigned_t<wchar_t>>(text[ascii]) < 0x80)
        ++ascii;
    const std::size_t start = line.size();
    line.resize(start + ascii);
    for (std::size_t i = 0; i < ascii; ++i)
        line[start + i] = static_cast<char>(text[i]);
    if (ascii < text.size())
        line += compat::wideToUtf8(text.substr(ascii));
}

void appendLineEnd(std::string& line, const char* file, int lineNumber) {
    line += " (";
    appendDecoded(line, file);
    line += ':';
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, lineNumber).ptr;
    line.append(digits, end);
    line += ")\n";
}

std::string_view encodedForFile(std::string_view line, std::string& scratch) {
    if (isAscii(line.data(), line.size()))
        return line;
    // The encoder the file appender used, fed as its writer fed it: reset,
    // then 1 KiB at a time, then flushed. It keeps state between calls.
    using log4cxx::helpers::CharsetEncoder;
    static std::mutex* const mutex = new std::mutex;
    static log4cxx::helpers::CharsetEncoderPtr* const encoder =
        new log4cxx::helpers::CharsetEncoderPtr(CharsetEncoder::getDefaultEncoder());
    const log4cxx::LogString text(line);
    char chunk[1024];
    log4cxx::helpers::ByteBuffer buffer(chunk, sizeof chunk);
    scratch.clear();
    std::lock_guard lock(*mutex);
    (*encoder)->reset();
    log4cxx::LogString::const_iterator next = text.begin();
    while (next != text.end()) {
        CharsetEncoder::encode(*encoder, text, next, buffer);
        buffer.flip();
        scratch.append(buffer.data(), buffer.limit());
        buffer.clear();
    }
    CharsetEncoder::encode(*encoder, text, next, buffer);
    (*encoder)->flush(buffer);
    buffer.flip();
    scratch.append(buffer.data(), buffer.limit());
    return scratch;
}

} // namespace fenniclogger::detail
