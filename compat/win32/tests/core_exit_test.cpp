// Ending a process with ExitProcess while another of its threads still logs:
// no static destructor runs beside that thread, and what the process wrote
// before the end is kept.
#include <windows.h>
#include <win32_testing.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT kExitCode = 7;
constexpr int kLinesBeforeTheEnd = 20;
constexpr const char* kBuffered = "written to a stdio buffer before the end\n";

// A module's logger as the libraries keep it: a static destroyed at exit.
const log4cxx::LoggerPtr& streamLogger() {
    static const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("stream");
    return logger;
}

// Leaves a mark when static destructors run.
struct DestructorWitness {
    std::string path;
    ~DestructorWitness() {
        if (!path.empty())
            std::ofstream(path) << "static destructors ran\n";
    }
};
DestructorWitness g_witness;

std::atomic<int> g_linesLogged{0};

} // namespace

// args: the log file, the stdio file, the destructors' mark.
WIN32_TEST_CHILD(exitWhileLogging) {
    log4cxx::LogString logFile;
    log4cxx::helpers::Transcoder::decode(args.at(0), logFile);
    streamLogger()->addAppender(std::make_shared<log4cxx::FileAppender>(
        std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%m%n")), logFile, false));
    std::FILE* buffered = std::fopen(args.at(1).c_str(), "w");
    if (!buffered)
        return 2;
    std::fputs(kBuffered, buffered);
    g_witness.path = args.at(2);

    std::thread([] {
        for (int line = 1;; ++line) {
            LOG4CXX_INFO(streamLogger(), "line " << line);
            g_linesLogged.store(line, std::memory_order_release);
        }
    }).detach();
    for (int waited = 0; g_linesLogged.load(std::memory_order_acquire) < kLinesBeforeTheEnd;
         ++waited) {
        if (waited == 30000)
            return 3;
        Sleep(1);
    }
    ExitProcess(kExitCode);
}

namespace {

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

int completeLines(const std::string& text) {
    int lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

TEST(CoreExit, ExitProcessBesideALoggingThreadRunsNoStaticDestructorAndKeepsWhatWasWritten) {
    const std::filesystem::path folder = win32testing::machineRoot() + "/exit-test";
    std::filesystem::create_directories(folder);
    // ThreadSanitizer waits a second at the end of a process whose other
    // threads still run; these children need not wait.
    const char* tsanOptions = std::getenv("TSAN_OPTIONS");
    const win32testing::Environment environment = {
        {"TSAN_OPTIONS", std::string(tsanOptions ? tsanOptions : "") + ":atexit_sleep_ms=0"}};
    // A few children side by side, each ending at its own moment of the
    // logging thread's work. An end that runs the static destructors fails
    // every one of them: the destructors leave their mark, or, beside the
    // thread, crash or hang the process.
    constexpr int kRuns = 8;
    std::vector<win32testing::Process> children;
    for (int run = 0; run < kRuns; ++run) {
        const std::string name = std::to_string(run);
        children.push_back(win32testing::spawnChild(
            "exitWhileLogging", {(folder / (name + ".log")).string(),
                                 (folder / (name + ".out")).string(),
                                 (folder / (name + ".destroyed")).string()},
            environment));
    }
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::string name = std::to_string(run);
        ASSERT_TRUE(children[run].endsWithin(std::chrono::seconds(60)));
        ASSERT_EQ(int(kExitCode), children[run].wait());
        EXPECT_FALSE(std::filesystem::exists(folder / (name + ".destroyed")));
        EXPECT_EQ(kBuffered, contentOf(folder / (name + ".out")));
        EXPECT_GE(completeLines(contentOf(folder / (name + ".log"))), kLinesBeforeTheEnd);
    }
}

} // namespace
