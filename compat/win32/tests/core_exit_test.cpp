// Ending a process with ExitProcess while another of its threads works: the
// thread stops where it stands, then the static destructors run, beside no
// working thread; a wait on a stopped thread of this library returns, with
// the process's exit code; a destructor that waits for a lock or the end of
// a stopped thread ends the process, promptly and saying so; what the
// process wrote before the end is kept.
#include <windows.h>
#include <win32_testing.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <log4cxx/fileappender.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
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

// The other thread's progress: it counts while it works (and sleeps a
// moment between counts, as threads at work call the system now and then:
// ThreadSanitizer hands a thread a signal only when it does).
std::atomic<int> g_progress{0};

// Whether the other thread still works: its count moves within 50 ms.
const char* otherThreadState() {
    const int before = g_progress.load();
    Sleep(50);
    return g_progress.load() == before ? "stopped" : "working";
}

// What the child's static destructor does, and the file it writes what it
// found to.
struct AtTheEnd {
    std::string mark;
    HANDLE thread = nullptr; // waited for
    std::mutex* lock = nullptr; // taken
    std::thread* joined = nullptr;
    ~AtTheEnd() {
        if (mark.empty())
            return;
        std::ofstream out(mark);
        out << "destructors ran; the other thread " << otherThreadState();
        if (thread) {
            DWORD code = 0;
            const DWORD waited = WaitForSingleObject(thread, INFINITE);
            GetExitCodeThread(thread, &code);
            out << "; its wait " << waited << ", exit code " << code;
        }
        out.flush();
        if (lock)
            lock->lock();
        if (joined)
            joined->join();
    }
};
AtTheEnd g_atTheEnd;

std::mutex g_heldLock;

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

} // namespace

// args: what the other thread does, and the folder of the child's files:
// "<what>.log" (log4cxx), ".out" (stdio), ".err" (standard error), ".mark"
// (the destructor's findings).
WIN32_TEST_CHILD(endWhileAThreadWorks) {
    const std::string what = args.at(0);
    const std::string files = args.at(1) + "/" + what;
    const int err = open((files + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, STDERR_FILENO) < 0)
        return 2;
    std::FILE* buffered = std::fopen((files + ".out").c_str(), "w");
    if (!buffered)
        return 2;
    std::fputs(kBuffered, buffered);
    g_atTheEnd.mark = files + ".mark";

    if (what == "logs") {
        log4cxx::LogString logFile;
        log4cxx::helpers::Transcoder::decode(files + ".log", logFile);
        streamLogger()->addAppender(std::make_shared<log4cxx::FileAppender>(
            std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%m%n")), logFile, false));
        std::thread([] {
            for (int line = 1;; ++line) {
                LOG4CXX_INFO(streamLogger(), "line " << line);
                g_progress.store(line);
            }
        }).detach();
    } else if (what == "runs on a thread of this library") {
        g_atTheEnd.thread = CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                for (;;) {
                    g_progress.fetch_add(1);
                    Sleep(1);
                }
            },
            nullptr, 0, nullptr);
    } else if (what == "holds a lock") {
        g_atTheEnd.lock = &g_heldLock;
        std::thread([] {
            std::lock_guard held(g_heldLock);
            for (;;) {
                g_progress.fetch_add(1);
                Sleep(1);
            }
        }).detach();
    } else if (what == "is joined") {
        g_atTheEnd.joined = new std::thread([] {
            for (;;) {
                g_progress.fetch_add(1);
                Sleep(1);
            }
        });
    } else {
        return 2;
    }
    for (int waited = 0; g_progress.load() < kLinesBeforeTheEnd; ++waited) {
        if (waited == 30000)
            return 3;
        Sleep(1);
    }
    ExitProcess(kExitCode);
}

namespace {

TEST(CoreExit, ExitProcessStopsTheOtherThreadsThenRunsTheCleanUpAndKeepsWhatWasWritten) {
    const std::filesystem::path folder = win32testing::machineRoot() + "/exit-test";
    std::filesystem::create_directories(folder);
    // ThreadSanitizer waits a second at the end of a process whose other
    // threads still run; these children need not wait.
    const char* tsanOptions = std::getenv("TSAN_OPTIONS");
    const win32testing::Environment environment = {
        {"TSAN_OPTIONS", std::string(tsanOptions ? tsanOptions : "") + ":atexit_sleep_ms=0"}};
    constexpr const char* kWaitsForAStoppedThread =
        "ExitProcess: the clean-up waits for a thread that has stopped; the process ends "
        "without the rest\n";
    const struct {
        const char* what;
        // The destructor's findings; "" where it does not get to write them.
        const char* mark;
        const char* err;
    } cases[] = {
        // Stopped in the middle of a line, the thread may hold the appender's
        // lock, which log4cxx's clean-up takes; so the end comes either way
        // (as on Windows, where log4cxx's lock is a critical section).
        {"logs", nullptr, nullptr},
        {"runs on a thread of this library",
         "destructors ran; the other thread stopped; its wait 0, exit code 7", ""},
        {"holds a lock", "destructors ran; the other thread stopped", kWaitsForAStoppedThread},
        {"is joined", "destructors ran; the other thread stopped", kWaitsForAStoppedThread},
    };
    // A few children of each side by side, each ending at its own moment of
    // the other thread's work.
    constexpr int kRuns = 3;
    std::vector<win32testing::Process> children;
    for (const auto& c : cases) {
        for (int run = 0; run < kRuns; ++run) {
            const std::filesystem::path runFolder = folder / std::to_string(run);
            std::filesystem::create_directories(runFolder);
            children.push_back(win32testing::spawnChild("endWhileAThreadWorks",
                                                        {c.what, runFolder.string()}, environment));
        }
    }
    auto child = children.begin();
    for (const auto& c : cases) {
        for (int run = 0; run < kRuns; ++run, ++child) {
            SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(run));
            const std::string files = (folder / std::to_string(run) / c.what).string();
            ASSERT_TRUE(child->endsWithin(std::chrono::seconds(60)));
            ASSERT_EQ(int(kExitCode), child->wait()) << contentOf(files + ".err");
            EXPECT_EQ(kBuffered, contentOf(files + ".out"));
            const std::string mark = contentOf(files + ".mark");
            const std::string err = contentOf(files + ".err");
            if (c.mark) {
                EXPECT_EQ(c.mark, mark);
                EXPECT_EQ(c.err, err);
            } else {
                // Either the clean-up ran to the destructor, beside no working
                // thread, or it waited on log4cxx's lock, which the thread
                // held, and the end came at once. One of the two.
                const bool ranToTheDestructor =
                    mark == "destructors ran; the other thread stopped" && err.empty();
                const bool endedAtTheLock = mark.empty() && err == kWaitsForAStoppedThread;
                EXPECT_TRUE(ranToTheDestructor || endedAtTheLock) << mark << "\n" << err;
                int lines = 0;
                for (char ch : contentOf(files + ".log"))
                    lines += ch == '\n';
                EXPECT_GE(lines, kLinesBeforeTheEnd);
            }
        }
    }
}

} // namespace
