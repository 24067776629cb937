// A log file's line read back as the logging library wrote it,
//   "<time> <level> [<thread>] <logger> <function> - <text> (<file>:<line>)",
// and the source statement its "(<file>:<line>)" points at: for tests that
// check that a module's lines name the statements that wrote them.
//
//     auto written = logtest::lastLineWith(fenniclogger::logFilePath(), "Failed to load");
//     EXPECT_EQ(written.file, "src\\OstwickApp");
//     EXPECT_THAT(logtest::statementAt("app/main/src/OstwickApp.cpp", written.line),
//                 HasSubstr("\"Failed to load"));
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

namespace logtest {

struct WrittenLine {
    std::string head; // what comes before " - ": time, level, thread, logger, function
    std::string text;
    std::string file;
    int line = 0; // 0: no line holds the fragment
};

// The last line of `logFile` whose text holds `fragment` (a text of one
// line); an empty WrittenLine when there is none.
inline WrittenLine lastLineWith(const std::filesystem::path& logFile, std::string_view fragment) {
    WrittenLine found;
    std::ifstream in(logFile);
    for (std::string line; std::getline(in, line);) {
        const size_t dash = line.find(" - ");
        const size_t open = line.rfind(" (");
        const size_t colon = line.rfind(':');
        if (dash == std::string::npos || open == std::string::npos || open < dash ||
            colon == std::string::npos || colon < open || line.back() != ')')
            continue;
        std::string text = line.substr(dash + 3, open - dash - 3);
        if (text.find(fragment) == std::string::npos)
            continue;
        found.head = line.substr(0, dash);
        found.text = std::move(text);
        found.file = line.substr(open + 2, colon - open - 2);
        found.line = std::atoi(line.c_str() + colon + 1);
    }
    return found;
}

// The statement that starts on line `line` (counted from 1) of the source
// file at `path` under the source tree: that line and the ones after it up
// to the first that ends in ';', at most eight. Empty when there is no such
// line.
inline std::string statementAt(const std::string& path, int line) {
    if (line < 1)
        return {};
    std::ifstream in(std::filesystem::path(OSTWICK_SOURCE_ROOT) / path);
    std::string statement, text;
    for (int number = 1; number < line && std::getline(in, text); ++number) {
    }
    for (int taken = 0; taken < 8 && std::getline(in, text); ++taken) {
        statement += text;
        statement += '\n';
        const size_t end = text.find_last_not_of(" \t\r");
        if (end != std::string::npos && text[end] == ';')
            break;
    }
    return statement;
}

} // namespace logtest
