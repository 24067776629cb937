// The log-line macros every module's own log macros expand to: a line below
// its logger's level evaluates its logger and level once and nothing else; a
// written line carries the caller's file, line and function and its text.
#include "fennic/LogLine.h"

#include <FennicLogControl.h>

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace {

const char* const kLoggerName = "LogLine.Test";

// How often each part of a line was evaluated.
struct Evaluations {
    int logger = 0, level = 0, file = 0, function = 0, text = 0;
};

struct Counted {
    int* count;
};
std::ostream& operator<<(std::ostream& out, const Counted& counted) {
    ++*counted.count;
    return out << "built";
}
std::wostream& operator<<(std::wostream& out, const Counted& counted) {
    ++*counted.count;
    return out << L"b\u00FCilt";
}

// One line in each form, each part of it counted.
void logEachForm(Evaluations& e) {
    auto logger = [&e] {
        ++e.logger;
        return FennicLogger_getLogger(kLoggerName);
    };
    auto level = [&e] {
        ++e.level;
        return 4;
    };
    auto file = [&e] {
        ++e.file;
        return "src\\Test";
    };
    auto function = [&e] {
        ++e.function;
        return "Test::each";
    };
    auto argument = [&e] {
        ++e.text;
        return "built";
    };
    FENNIC_LOG(logger(), level(), file(), function(), "narrow " << Counted{&e.text});
    FENNIC_WLOG(logger(), level(), file(), function(), L"wide " << Counted{&e.text});
    FENNIC_LOGF(logger(), level(), file(), function(), "printf %s", argument());
}

TEST(LogLineMacros, ALineBelowItsLevelEvaluatesOnlyItsLoggerAndLevel) {
    fenniclogger::FennicLogCapture capture;
    fenniclogger::setLevel(kLoggerName, FennicLogLevel_Warning);
    Evaluations off;
    logEachForm(off);
    EXPECT_EQ(off.logger, 3);
    EXPECT_EQ(off.level, 3);
    EXPECT_EQ(off.file + off.function + off.text, 0);
    EXPECT_TRUE(capture.lines().empty());

    fenniclogger::setLevel(kLoggerName, FennicLogLevel_Info);
    Evaluations on;
    logEachForm(on);
    EXPECT_EQ(on.logger, 3);
    EXPECT_EQ(on.level, 3);
    EXPECT_EQ(on.file, 3);
    EXPECT_EQ(on.function, 3);
    EXPECT_EQ(on.text, 3);
    std::vector<std::string> texts;
    for (const auto& line : capture.lines())
        texts.push_back(line.text);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"narrow built", "wide b\xC3\xBCilt", "printf built"}));
    fenniclogger::reconfigure();
}

// As a module's own macro names its source file and function.
#define TEST_MODULE_LOG(level, text)                                                               \
    FENNIC_LOG(FennicLogger_getLogger(kLoggerName), level, __FILE__, __func__, text)

TEST(LogLineMacros, AWrittenLineNamesTheCallersFileLineAndFunction) {
    fenniclogger::FennicLogCapture capture;
    fenniclogger::setLevel(kLoggerName, FennicLogLevel_Debug);
    FennicLogger* const logger = FennicLogger_getLogger(kLoggerName);
    std::vector<fenniclogger::CapturedLine> expected;

    // Each call's own line, taken just before it.
    int line = __LINE__ + 1;
    FENNIC_LOG(logger, FennicLogLevel_Error, "src\\Unit", "Unit::narrow", "n=" << 3 << ", 50%");
    expected.push_back(
        {kLoggerName, FennicLogLevel_Error, "n=3, 50%", "src\\Unit", line, "Unit::narrow"});
    // A call over several lines names the line its macro starts on.
    line = __LINE__ + 1;
    FENNIC_WLOG(logger, FennicLogLevel_Debug, "src\\Unit", "Unit::wide",
                L"w\u00FCrde " << 7 << L", a text that goes on to the next line");
    expected.push_back({kLoggerName, FennicLogLevel_Debug,
                        "w\xC3\xBCrde 7, a text that goes on to the next line", "src\\Unit", line,
                        "Unit::wide"});
    line = __LINE__ + 1;
    FENNIC_LOGF(logger, 4, "src\\Unit", "Unit::printf", "%s=%d", "x", 5);
    expected.push_back(
        {kLoggerName, FennicLogLevel_Info, "x=5", "src\\Unit", line, "Unit::printf"});
    line = __LINE__ + 1;
    TEST_MODULE_LOG(FennicLogLevel_Warning, "module " << 'm');
    expected.push_back({kLoggerName, FennicLogLevel_Warning, "module m", __FILE__, line, __func__});
    // A line given its number (a caller's, or a fixed one) names that line.
    FENNIC_LOG_AT(logger, FennicLogLevel_Info, "src\\Unit", 172, "Unit::given", "given " << 1);
    expected.push_back(
        {kLoggerName, FennicLogLevel_Info, "given 1", "src\\Unit", 172, "Unit::given"});
    FENNIC_LOGF_AT(logger, 4, "src\\Unit", 180, "Unit::givenPrintf", "given %d", 2);
    expected.push_back(
        {kLoggerName, FennicLogLevel_Info, "given 2", "src\\Unit", 180, "Unit::givenPrintf"});

    const auto lines = capture.lines();
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(expected[i].text);
        EXPECT_EQ(lines[i].logger, expected[i].logger);
        EXPECT_EQ(lines[i].level, expected[i].level);
        EXPECT_EQ(lines[i].text, expected[i].text);
        EXPECT_EQ(lines[i].file, expected[i].file);
        EXPECT_EQ(lines[i].line, expected[i].line);
        EXPECT_EQ(lines[i].function, expected[i].function);
    }
    fenniclogger::reconfigure();
}

} // namespace
