// LineLayout.h - one line of the log file, built by the calling thread.
//
// The layout is log4cxx's pattern
//   "%d{yyyy-MM-dd HH:mm:ss,SSS} %-5p [%t] %c %X{fennic.function} - %m (%F:%L)%n"
// written out by hand: local time to the millisecond, the level's name in
// five columns, log4cxx's name of the thread, the logger's name, the
// function, the text, the source file and line. Lines in ASCII (nearly all)
// are built and written as they are; other bytes go through log4cxx's own
// decoding (function, file) and encoding (the whole line), so the file holds
// exactly what log4cxx's layout and file appender made of them.
#pragma once

#include <cstdarg>
#include <string>
#include <string_view>

namespace fenniclogger::detail {

// Texts a line is built in: the calling thread's own, kept from line to
// line, or the call's own when the thread's are in use (a line built while
// another is) or already released (a thread that logs from a destructor
// after its thread-locals were destroyed).
class LineBuffers {
public:
    LineBuffers();
    ~LineBuffers();
    LineBuffers(const LineBuffers&) = delete;
    LineBuffers& operator=(const LineBuffers&) = delete;

    std::string& line() { return *m_line; }
    std::string& scratch() { return *m_scratch; }

private:
    std::string* m_line;
    std::string* m_scratch;
    bool m_ownsThreads;
    std::string m_ownLine, m_ownScratch;
};

// Appends the time, the level (1 gravest to 6), the thread, the logger name
// as log4cxx holds it, the function and " - ".
void appendLineStart(std::string& line, std::string_view logger, int level, const char* function);
// The text forms. A null format adds nothing; a format that cannot be
// formatted adds "(unformattable) " and the format.
void appendFormatted(std::string& line, const char* format, va_list args);
void appendWide(std::string& line, std::wstring_view text);
// Appends " (file:line)" and the line break.
void appendLineEnd(std::string& line, const char* file, int lineNumber);

// The bytes the file receives for `line`: the line itself when it is ASCII,
// else log4cxx's encoding of it, made in `scratch`.
std::string_view encodedForFile(std::string_view line, std::string& scratch);

} // namespace fenniclogger::detail
