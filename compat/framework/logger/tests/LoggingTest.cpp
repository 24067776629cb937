// Tests of the logging library: level gating from the configuration file,
// the capture appender, text forms and the rolling log file.
#include "FennicLogControl.h"
#include "FennicLogger.h"
#include "MachineRootTest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using fenniclogger::FennicLogCapture;

namespace {

extern FennicLogger* const s_staticLogger;

// A static built before the first logger and destroyed after the library
// closed: its line at exit is dropped without touching log4cxx.
struct LogsAtExit {
    ~LogsAtExit() {
        FennicLog(s_staticLogger, FennicLogLevel_Error, "tests\\LoggingTest", __LINE__,
                  "LogsAtExit::~LogsAtExit", std::string("program ends"));
    }
} s_logsAtExit;

// Handles are taken while the program loads, as every module does.
FennicLogger* const s_staticLogger = FennicLogger_getLogger("LyncBridge");

class LoggingTest : public MachineRootTest {};

TEST_F(LoggingTest, LevelsComeFromTheConfigurationFile) {
    configure("# levels per logger\n"
              "root = warn\n"
              "LyncBridge = debug   # the bridge\n"
              "fennic-unified.imp = 6\n"
              "LyncPeople = ERROR\n"
              "this line is not a setting\n"
              "OstwickPlugin = loud\n");
    EXPECT_EQ(fenniclogger::configFilePath(), root / "config" / "fenniclogger.conf");

    struct Case {
        const char* logger;
        FennicLogLevel level;
        bool written;
    } cases[] = {
        {"LyncBridge", FennicLogLevel_Debug, true},
        {"LyncBridge", FennicLogLevel_Trace, false},
        {"fennic-unified.imp.PresenceAdapterOstwick", FennicLogLevel_Trace, true}, // inherited
        {"LyncBridge::Utils", FennicLogLevel_Warning, true}, // "::" is no parent: root
        {"LyncBridge::Utils", FennicLogLevel_Info, false},
        {"LyncPeople", FennicLogLevel_Error, true},
        {"LyncPeople", FennicLogLevel_Warning, false},
        {"OstwickPlugin", FennicLogLevel_Info, false}, // bad level: root's
        {"OstwickPlugin", FennicLogLevel_Fatal, true},
        {"", FennicLogLevel_Warning, true}, // the root logger itself
    };
    FennicLogCapture capture;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.logger) + " level " + std::to_string(c.level));
        FennicLogger* logger = FennicLogger_getLogger(c.logger);
        EXPECT_EQ(FennicLog_isLogLevel(logger, c.level), c.written);
        capture.clear();
        FennicLog(logger, c.level, "src\\Test", 1, "Test::levels", std::string("line"));
        EXPECT_EQ(capture.lines().size(), c.written ? 1u : 0u);
    }
    EXPECT_TRUE(FennicLog_isDebugEnabled(s_staticLogger));
    EXPECT_FALSE(FennicLog_isTraceEnabled(s_staticLogger));
    EXPECT_TRUE(FennicLog_isTraceEnabled(FennicLogger_getLogger("fennic-unified.imp.X")));
    EXPECT_FALSE(FennicLog_isDebugEnabled(FennicLogger_getLogger("LyncPeople")));

    // Without a configuration file every logger is back at the root's info.
    fs::remove(fenniclogger::configFilePath());
    fenniclogger::reconfigure();
    EXPECT_TRUE(FennicLog_isLogLevel(s_staticLogger, FennicLogLevel_Info));
    EXPECT_FALSE(FennicLog_isDebugEnabled(s_staticLogger));
    fenniclogger::setLevel("LyncBridge", FennicLogLevel_Trace);
    EXPECT_TRUE(FennicLog_isTraceEnabled(s_staticLogger));
}

TEST_F(LoggingTest, CaptureSeesEachFormAsWritten) {
    configure("root = trace\n");
    FennicLogger* logger = FennicLogger_getLogger("ostwick-app");
    EXPECT_EQ(FennicLogger_getLogger("ostwick-app"), logger);
    EXPECT_EQ(FennicLogger_getLogger("LyncBridge"), s_staticLogger);

    FennicLogCapture capture;
    FennicLog(logger, FennicLogLevel_Info, "src\\Main", 42, "ostwick::main",
              std::string("Starting new instance of Ostwick"));
    FennicLog(logger, FennicLogLevel_Error, "src\\Main", 43, "ostwick::main",
              std::wstring(L"Gr\u00FC\u00DFe \U0001F600 ") + wchar_t(0xD83D) + wchar_t(0xDE00) +
                  L" " + wchar_t(0xDC00));
    // printf form: text with '%' passes through "%s" untouched; long results
    // are not cut.
    std::string longText(2000, 'x');
    FennicLog(logger, FennicLogLevel_Trace, "components\\P", 7, "fennic::P::f", "(%p) %s %d%% %s",
              static_cast<void*>(nullptr), "100%s", 5, longText.c_str());
    FennicLog(nullptr, FennicLogLevel_Warning, "src\\X", 1, "X::y", std::string("via root"));

    auto lines = capture.lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].logger, "ostwick-app");
    EXPECT_EQ(lines[0].level, FennicLogLevel_Info);
    EXPECT_EQ(lines[0].text, "Starting new instance of Ostwick");
    EXPECT_EQ(lines[0].file, "src\\Main");
    EXPECT_EQ(lines[0].line, 42);
    EXPECT_EQ(lines[0].function, "ostwick::main");
    EXPECT_EQ(lines[1].level, FennicLogLevel_Error);
    EXPECT_EQ(lines[1].text, "Gr\xC3\xBC\xC3\x9F"
                             "e \xF0\x9F\x98\x80 \xF0\x9F\x98\x80 \xEF\xBF\xBD");
    EXPECT_EQ(lines[2].level, FennicLogLevel_Trace);
    EXPECT_EQ(lines[2].text, "((nil)) 100%s 5% " + longText);
    EXPECT_EQ(lines[2].function, "fennic::P::f");
    EXPECT_EQ(lines[3].level, FennicLogLevel_Warning);
    EXPECT_EQ(lines[3].text, "via root");
    EXPECT_TRUE(capture.contains("new instance"));
    EXPECT_EQ(capture.find("via").size(), 1u);

    capture.clear();
    EXPECT_TRUE(capture.lines().empty());
    {
        FennicLogCapture second;
        FennicLog(logger, FennicLogLevel_Info, "f", 1, "g", std::string("both"));
        EXPECT_TRUE(second.contains("both"));
    }
    FennicLog(logger, FennicLogLevel_Info, "f", 1, "g", std::string("first only"));
    EXPECT_EQ(capture.lines().size(), 2u);
}

// A value whose text logs a line of its own while the outer line is built.
struct LogsWhilePrinted {
    FennicLogger* logger;
};
std::ostream& operator<<(std::ostream& out, const LogsWhilePrinted& value) {
    fenniclogger::LineStream<char> inner;
    inner.stream() << "inner " << 7;
    FennicLog(value.logger, FennicLogLevel_Info, "src\\In", 2, "In::f", inner.str());
    return out << "[printed]";
}

// The thread's stream is used again for each line: every line starts empty
// and with the default format, whatever the previous line left, and a line
// built while another is being built gets a stream of its own.
TEST_F(LoggingTest, StreamLinesStartEmptyWithTheDefaultFormat) {
    configure("root = info\n");
    FennicLogger* logger = FennicLogger_getLogger("Streams");
    FennicLogCapture capture;
    auto logNarrow = [&](auto&& build) {
        fenniclogger::LineStream<char> line;
        build(line.stream());
        FennicLog(logger, FennicLogLevel_Info, "src\\S", 1, "S::f", line.str());
    };
    logNarrow([](std::ostream& out) {
        out << std::string(300, 'x') << std::hex << std::showbase << std::uppercase
            << std::setfill('*') << std::setprecision(2) << std::left << std::boolalpha << 255;
        out.width(9);
    });
    logNarrow([](std::ostream& out) { out.setstate(std::ios_base::badbit); });
    logNarrow([](std::ostream& out) { out << 255 << ' ' << 1.0 / 3 << ' ' << true << '|'; });
    logNarrow([](std::ostream& out) { out << std::setw(4) << 7 << '|'; });
    logNarrow([&](std::ostream& out) { out << "outer " << LogsWhilePrinted{logger} << " end"; });
    {
        fenniclogger::LineStream<wchar_t> wide;
        wide.stream() << std::hex << L"Gr\u00FC\u00DFe " << 255;
    }
    fenniclogger::LineStream<wchar_t> wide;
    wide.stream() << L"Gr\u00FC\u00DFe " << 255;
    FennicLog(logger, FennicLogLevel_Info, "src\\S", 1, "S::f", wide.str());

    std::vector<std::string> texts;
    for (const auto& line : capture.lines())
        texts.push_back(line.text);
    const std::vector<std::string> expected = {
        std::string(300, 'x') + "0XFF", "", "255 0.333333 1|", "   7|", "inner 7",
        "outer [printed] end", "Gr\xC3\xBC\xC3\x9F" "e 255"};
    EXPECT_EQ(texts, expected);
}

TEST_F(LoggingTest, LinesGoToARollingFileUnderTheMachineRoot) {
    configure("");
    fs::path file = fenniclogger::logFilePath();
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(file.parent_path(), root / "logs");
    EXPECT_EQ(fs::status(root / "logs").permissions() & fs::perms::all, fs::perms::owner_all);

    FennicLogger* logger = FennicLogger_getLogger("LyncBridge::Utils");
    FennicLog(logger, FennicLogLevel_Warning, "src\\Utils", 12,
              "LyncBridge::DispatchEventHandler<struct OCOM::IContact,struct "
              "OCOM::_IContactEvents>::SetupSink",
              std::string("Failed to find connection point."));
    FennicLog(logger, FennicLogLevel_Debug, "src\\Utils", 13, "f", std::string("not written"));
    {
        std::ifstream in(file);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_NE(text.find("WARN"), std::string::npos) << text;
        EXPECT_NE(text.find("LyncBridge::Utils"), std::string::npos) << text;
        EXPECT_NE(text.find("Failed to find connection point."), std::string::npos) << text;
        EXPECT_NE(text.find("struct OCOM::_IContactEvents>::SetupSink"), std::string::npos) << text;
        EXPECT_EQ(text.find("not written"), std::string::npos) << text;
    }

    // Past the size limit the file rolls over into numbered backups.
    std::string big(64 * 1024, 'b');
    for (std::size_t written = 0; written < fenniclogger::kMaxLogFileBytes + 2 * big.size();
         written += big.size())
        FennicLog(logger, FennicLogLevel_Error, "src\\Utils", 14, "f", big);
    fs::path backup = file;
    backup += ".1";
    EXPECT_TRUE(fs::exists(backup));
    EXPECT_LT(fs::file_size(file), fenniclogger::kMaxLogFileBytes);
}

TEST_F(LoggingTest, UnusableMachineRootOnlyLosesTheFile) {
    std::ofstream(root / "not-a-folder") << "x";
    setenv("OSTWICK_MACHINE_ROOT", (root / "not-a-folder").c_str(), 1);
    fenniclogger::reconfigure();
    EXPECT_TRUE(fenniclogger::logFilePath().empty());
    FennicLogCapture capture;
    FennicLog(s_staticLogger, FennicLogLevel_Info, "f", 1, "g", std::string("still captured"));
    EXPECT_TRUE(capture.contains("still captured"));
}

TEST_F(LoggingTest, ThreadsLogWithoutLocksOfTheirOwn) {
    configure("root = debug\n");
    constexpr int kThreads = 4;
    constexpr int kLines = 200;
    FennicLogCapture capture;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            FennicLogger* logger = FennicLogger_getLogger(("worker." + std::to_string(t)).c_str());
            for (int i = 0; i < kLines; ++i) {
                if (FennicLog_isDebugEnabled(logger))
                    FennicLog(logger, FennicLogLevel_Debug, "src\\Worker", i, "Worker::run",
                              "line %d of %d", i, t);
            }
        });
    }
    {
        FennicLogCapture meanwhile; // captures come and go while lines flow
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(capture.lines().size(), std::size_t(kThreads) * kLines);
}

} // namespace
