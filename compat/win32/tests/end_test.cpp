// A program that ends through the entry while another of its threads is at
// work (end_program.cpp): what it wrote before the end is kept whole, its
// clean-up runs to the end whatever the other thread was doing in the C
// library, a clean-up that waits for what only a stopped thread would do
// ends the process at once, one stuck otherwise ends it at the watch's
// bound, and no clean-up runs beside a thread that cannot be stopped: the
// process says so and ends.
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr const char* kLine = "a line printed just before the end\n";
constexpr const char* kSettings = "[settings]\nwritten=just before the end\n";
constexpr const char* kCleanUpLine = "the clean-up's own line\n";
constexpr const char* kWaitsForAStoppedThread =
    "ExitProcess: the clean-up waits for a thread that has stopped; the process ends without "
    "the rest\n";
constexpr const char* kDidNotFinish =
    "ExitProcess: the clean-up did not finish in time; the process ends without the rest\n";
constexpr const char* kStopped = "destructors ran; the other thread stopped";

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Whether `text` holds `line` as a line of its own.
bool holdsLine(const std::string& text, const std::string& line) {
    return text.starts_with(line) || text.find("\n" + line) != std::string::npos;
}

std::string endOf(const std::string& text) {
    return text.substr(text.size() > 400 ? text.size() - 400 : 0);
}

// The read end of a pipe that a child's standard output goes to: the child
// opens the write end by its name in /proc, which stays open here until the
// child has ended.
class OutputPipe {
public:
    OutputPipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            return;
        reader_ = std::thread([this] {
            char buffer[65536];
            for (ssize_t got; (got = read(fds_[0], buffer, sizeof buffer)) > 0;)
                text_.append(buffer, size_t(got));
        });
    }
    ~OutputPipe() { close(); }
    std::string name() const {
        return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(fds_[1]);
    }
    // Once the child has ended: all it wrote.
    const std::string& close() {
        if (fds_[1] >= 0)
            ::close(std::exchange(fds_[1], -1));
        if (reader_.joinable())
            reader_.join();
        if (fds_[0] >= 0)
            ::close(std::exchange(fds_[0], -1));
        return text_;
    }

private:
    int fds_[2] = {-1, -1};
    std::thread reader_;
    std::string text_;
};

enum class End {
    CleanUpCompletes,       // the static destructors and the loader's destructor functions
    CleanUpWaitsForAThread, // the static destructor waits; the watch ends the process at once
    CleanUpStuck,           // the static destructor sleeps; the watch ends the process in time
    NoCleanUp,              // the process ends as _exit ends it, and says so
};

constexpr const char* kBlocksTheSignal =
    "ExitProcess: a thread blocks the signal that stops it; the process ends without its "
    "clean-up\n";

struct Row {
    const char* what;
    End end = End::CleanUpCompletes;
    bool pipe = false;    // standard output to a pipe, else to a file
    bool notRoot = false; // as root, the program takes another user: its folder is
                          // out of its reach at the end
    bool ownOutput = false; // the program's standard output is a pipe of its own
    // From the end's start to the process's, at most (generous: a sanitizer
    // build on a loaded machine); 0: not checked.
    std::chrono::milliseconds within{0};
};

// One run of the program: its folder, output and process, and how long its
// end took (from "ending", which the program writes as the end starts, to
// when the process was found ended).
struct ProgramRun {
    std::filesystem::path folder;
    std::filesystem::path output;
    std::unique_ptr<OutputPipe> pipe;
    win32testing::Process program;
    bool ended = false;
    std::chrono::nanoseconds endTook{0};
};

long long steadyNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Starts `count` runs of the program for `row` side by side (each ending at
// its own moment of the other thread's work) in `folder`/<run>, then waits
// for them all, noting when each ended; false when one did not end within
// a minute.
bool startAndWait(const Row& row, const std::filesystem::path& folder, int count,
                  std::vector<ProgramRun>& runs) {
    runs.resize(count);
    for (int i = 0; i < count; ++i) {
        ProgramRun& run = runs[i];
        run.folder = folder / std::to_string(i);
        std::filesystem::create_directories(run.folder);
        run.output = run.folder / "out";
        if (row.pipe)
            run.pipe = std::make_unique<OutputPipe>();
        run.program = win32testing::spawnProgram(
            win32testing::programFolder() + "/core_end_program",
            {row.what, run.folder.string(), row.pipe ? run.pipe->name() : run.output.string()});
    }
    int left = count;
    const bool allEnded = win32testing::eventually(
        [&] {
            for (ProgramRun& run : runs) {
                if (run.ended || !run.program.endsWithin(std::chrono::milliseconds(0)))
                    continue;
                run.ended = true;
                --left;
                const std::string ending = contentOf(run.folder / "ending");
                if (!ending.empty())
                    run.endTook = std::chrono::nanoseconds(steadyNanos() - std::stoll(ending));
            }
            return left == 0;
        },
        std::chrono::seconds(60));
    return allEnded;
}

TEST(ProcessEnd, WhatWasWrittenIsKeptAndTheCleanUpRunsWhateverTheOtherThreadWasDoing) {
    using std::chrono::seconds;
    const Row rows[] = {
        {.what = "writes standard error"},
        {.what = "writes standard error", .pipe = true},
        {.what = "writes standard output"},
        {.what = "writes standard output", .pipe = true},
        {.what = "opens files"},
        {.what = "allocates"},
        {.what = "builds strings"},
        {.what = "loads a library"},
        // A wait with a time limit beyond the end's bound is a wait for ever.
        {.what = "waits for an event", .end = End::CleanUpWaitsForAThread},
        {.what = "waits for an event, not dumpable",
         .end = End::CleanUpWaitsForAThread,
         .notRoot = true},
        {.what = "blocks every signal", .end = End::NoCleanUp},
        // Threads that block the signal a while, each judged by itself.
        {.what = "creates threads"},
        {.what = "starts processes"},
        {.what = "spawns processes"},
        {.what = "blocks every signal a moment"},
        {.what = "handles a signal"},
        {.what = "creates events"},
        // A thread blocked in stdio on a peer holds that stream alone.
        {.what = "reads standard input", .within = seconds(3)},
        {.what = "reads a pipe stream", .within = seconds(3)},
        // The clean-up's line to standard output waits for the stream.
        {.what = "writes a full standard output pipe",
         .end = End::CleanUpWaitsForAThread,
         .ownOutput = true,
         .within = seconds(3)},
        // Calls left by a throw or a longjmp while the end waits for their return.
        {.what = "throws from a comparator"},
        {.what = "throws from call_once"},
#if !defined(__SANITIZE_THREAD__)
        // ThreadSanitizer hands a thread a signal as it leaves an intercepted
        // call: this thread leaves its only one, qsort, by the longjmp.
        {.what = "longjmps from a comparator"},
#endif
        // Waiting for no thread, the clean-up is cut at the watch's bound.
        {.what = "sleeps for good", .end = End::CleanUpStuck},
    };
    constexpr int kRuns = 8;
    const std::filesystem::path root = win32testing::machineRoot() + "/end-test";
    int rowIndex = 0;
    for (const Row& row : rows) {
        std::vector<ProgramRun> runs;
        const bool allEnded = startAndWait(row, root / std::to_string(rowIndex++), kRuns, runs);
        for (int i = 0; i < kRuns; ++i) {
            ProgramRun& run = runs[i];
            SCOPED_TRACE(std::string(row.what) + (row.pipe ? " (to a pipe)" : "") + ", run " +
                         std::to_string(i));
            ASSERT_TRUE(allEnded && run.ended);
            const std::string err = contentOf(run.folder / "err");
            ASSERT_EQ(7, run.program.wait()) << endOf(err);
            if (row.within.count() != 0) {
                EXPECT_LT(run.endTook, row.within);
            }
            const std::string output = row.pipe ? run.pipe->close() : contentOf(run.output);
            if (!row.ownOutput) {
                EXPECT_TRUE(holdsLine(output, kLine)) << endOf(output);
            }
            EXPECT_EQ(kSettings, contentOf(run.folder / "settings"));
            const std::string mark = contentOf(run.folder / "mark");
            const bool temporaryLeft = std::filesystem::exists(run.folder / "temporary");
            const bool finiLeft = std::filesystem::exists(run.folder / "fini");
            switch (row.end) {
            case End::CleanUpCompletes:
                EXPECT_EQ(kStopped, mark);
                EXPECT_TRUE(holdsLine(output, kCleanUpLine)) << endOf(output);
                EXPECT_TRUE(holdsLine(err, kCleanUpLine)) << endOf(err);
                EXPECT_FALSE(temporaryLeft);
                EXPECT_FALSE(finiLeft);
                EXPECT_EQ(std::string::npos, err.find("ExitProcess:")) << endOf(err);
                break;
            case End::CleanUpWaitsForAThread:
                EXPECT_EQ(kStopped, mark);
                // Removed before the wait, unless the program is no longer
                // root, or the wait is its line to standard output.
                EXPECT_EQ((row.notRoot && geteuid() == 0) || row.ownOutput, temporaryLeft);
                EXPECT_TRUE(finiLeft);
                EXPECT_EQ(std::string(kCleanUpLine) + kWaitsForAStoppedThread, err);
                break;
            case End::CleanUpStuck:
                EXPECT_EQ(kStopped, mark);
                EXPECT_FALSE(temporaryLeft);
                EXPECT_TRUE(finiLeft);
                EXPECT_EQ(std::string(kCleanUpLine) + kDidNotFinish, err);
                break;
            case End::NoCleanUp:
                EXPECT_EQ("", mark);
                EXPECT_TRUE(temporaryLeft);
                EXPECT_TRUE(finiLeft);
                EXPECT_EQ(kBlocksTheSignal, err);
                break;
            }
        }
    }
}

} // namespace
