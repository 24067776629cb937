// A program that ends through the entry while another of its threads is at
// work (end_program.cpp): what it wrote before the end is kept whole, its
// clean-up runs to the end whatever the other thread was doing in the C
// library (throwing, too), a clean-up that waits for what only a stopped
// thread would do ends the process at once, one that waits for a thread it
// started runs on, one stuck otherwise ends it at the watch's bound, and no
// clean-up runs beside a thread that cannot be stopped: the process says so
// and ends. Promptness is measured against the end's own limits, which a
// fault would reach: the stop's (5 s) and the watch's bound (10 s).
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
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
constexpr const char* kDidNotStopInTime =
    "ExitProcess: a thread did not stop in time; the process ends without its clean-up\n";
constexpr const char* kStopped = "destructors ran; the other thread stopped";
constexpr std::chrono::seconds kStopLimit{5};
#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer runs a handler at the thread's next call into the C
// library, which a read inside stdio is not: a thread waiting there is held
// only when the stop's limit runs out.
constexpr bool kReadsHeldAtTheLimit = true;
#else
constexpr bool kReadsHeldAtTheLimit = false;
#endif
constexpr std::chrono::seconds kWatchBound{10};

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

// A report's head and end (a sanitizer's names the fault first, and what
// it found last).
std::string headAndEndOf(const std::string& text) {
    if (text.size() <= 6000)
        return text;
    std::string excerpt(text, 0, 4000);
    excerpt.append("\n[...]\n").append(text, text.size() - 2000);
    return excerpt;
}

std::string_view withoutNewline(std::string_view line) {
    return line.substr(0, line.size() - 1);
}

// Every line of `output` whole, and the other thread's numbered lines one
// after the other from the first, none missing.
testing::AssertionResult linesWholeAndInOrder(const std::string& output) {
    if (!output.empty() && output.back() != '\n')
        return testing::AssertionFailure() << "a torn last line: " << endOf(output);
    constexpr std::string_view kThreadLine = "the other thread's line ";
    int last = 0;
    for (size_t at = 0; at < output.size();) {
        const size_t end = output.find('\n', at);
        const std::string_view line(output.data() + at, end - at);
        at = end + 1;
        if (line.starts_with(kThreadLine)) {
            int number = 0;
            const std::string_view digits = line.substr(kThreadLine.size());
            const auto [past, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), number);
            if (error != std::errc() || past != digits.data() + digits.size())
                return testing::AssertionFailure() << "a torn line: " << line;
            if (number != last + 1)
                return testing::AssertionFailure()
                       << "line " << number << " after line " << last << " (" << at << " bytes in)";
            last = number;
        } else if (line != withoutNewline(kLine) && line != withoutNewline(kCleanUpLine)) {
            return testing::AssertionFailure() << "a torn line: " << line;
        }
    }
    return testing::AssertionSuccess() << last << " lines of the other thread's";
}

// The read end of a pipe that a child's standard output goes to: the child
// opens the write end by its name in /proc, which stays open here until the
// child has ended. Read from `lateBy` on.
class OutputPipe {
public:
    explicit OutputPipe(std::chrono::milliseconds lateBy) {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            return;
        reader_ = std::thread([this, lateBy] {
            std::this_thread::sleep_for(lateBy);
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

constexpr const char* kCannotBeStopped =
    "ExitProcess: the other threads cannot be stopped; the process ends without its clean-up\n";
constexpr const char* kBlocksTheSignal =
    "ExitProcess: a thread blocks the signal that stops it; the process ends without its "
    "clean-up\n";

struct Row {
    const char* what;
    End end = End::CleanUpCompletes;
    bool pipe = false;         // standard output to a pipe, else to a file
    bool lateReader = false;   // that pipe read only from 1.5 s after the program's start
    bool notRoot = false;      // as root, the program takes another user: its folder is
                               // out of its reach at the end
    bool ownOutput = false;    // the program's standard output is a pipe of its own
    bool linesInOrder = false; // its output checked line by line
    // The clean-up starts within the stop's limit of the end's start: the
    // other thread is not held until the limit runs out.
    bool stopsBeforeTheLimit = false;
    // Rounds of runs side by side: a throw's unwinder, walked again from
    // the stop's handler, crashes only now and then.
    int rounds = 1;
    // Following threads that throw without pause through their throws one
    // instruction at a time may cost a loaded machine the stop's limit: the
    // process then says so and ends without its clean-up, which the row
    // prints.
    bool mayRunOutOfTime = false;
    // What the process says when it ends without its clean-up.
    const char* noCleanUpLine = kBlocksTheSignal;
};

// One run of the program: its folder, output and process, and how long its
// end took (from "ending", which the program writes as the end starts, to
// when the process was found ended, and to its clean-up's start).
struct ProgramRun {
    std::filesystem::path folder;
    std::filesystem::path output;
    std::unique_ptr<OutputPipe> pipe;
    win32testing::Process program;
    bool ended = false;
    std::chrono::nanoseconds endTook{0};
    std::chrono::nanoseconds cleanUpAfter{-1};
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
            run.pipe =
                std::make_unique<OutputPipe>(std::chrono::milliseconds(row.lateReader ? 1500 : 0));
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
                const std::string cleanup = contentOf(run.folder / "cleanup");
                if (!ending.empty())
                    run.endTook = std::chrono::nanoseconds(steadyNanos() - std::stoll(ending));
                if (!ending.empty() && !cleanup.empty())
                    run.cleanUpAfter =
                        std::chrono::nanoseconds(std::stoll(cleanup) - std::stoll(ending));
            }
            return left == 0;
        },
        std::chrono::seconds(60));
    return allEnded;
}

TEST(ProcessEnd, WhatWasWrittenIsKeptAndTheCleanUpRunsWhateverTheOtherThreadWasDoing) {
    const Row rows[] = {
        {.what = "writes standard error"},
        {.what = "writes standard error", .pipe = true},
        {.what = "writes standard output", .linesInOrder = true},
        {.what = "writes standard output", .pipe = true, .linesInOrder = true},
        // A slow reader is waited for: every line comes, none torn.
        {.what = "writes standard output after its line",
         .pipe = true,
         .lateReader = true,
         .linesInOrder = true},
        {.what = "opens files"},
        {.what = "allocates"},
        {.what = "builds strings"},
        {.what = "loads a library"},
        // A wait with a time limit beyond the end's bound is a wait for ever.
        {.what = "waits for an event", .end = End::CleanUpWaitsForAThread},
        {.what = "waits for an event, not dumpable",
         .end = End::CleanUpWaitsForAThread,
         .notRoot = true},
        // Waits for ever for a thread the clean-up started, which ends them.
        {.what = "waits for events from a thread it started"},
        {.what = "waits 200 ms for a thread it started"},
        {.what = "blocks every signal", .end = End::NoCleanUp},
        // A process that has used up its descriptors takes a few more to read
        // its threads' state; one that may not never takes a thread it cannot
        // read for one that has ended.
        {.what = "has no descriptor left"},
        {.what = "has no descriptor left, nor may take more",
         .end = End::NoCleanUp,
         .noCleanUpLine = kCannotBeStopped},
        // A stop that cannot be queued is sent again, never taken for sent.
        {.what = "cannot be sent the stop",
         .end = End::NoCleanUp,
         .noCleanUpLine = kDidNotStopInTime},
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        // A thread of the program's that waits inside the sanitizer's runtime
        // with every signal blocked is none of the runtime's own: it stops as
        // it lets the signal through, before the clean-up runs.
        {.what = "waits inside the sanitizer's runtime", .mayRunOutOfTime = true},
#endif
        // Threads that block the signal a while, each judged by itself.
        {.what = "creates threads"},
        {.what = "starts processes"},
        {.what = "spawns processes"},
        {.what = "blocks every signal a moment"},
        {.what = "handles a signal"},
        {.what = "creates events"},
        // The named objects' bookkeeping is the system's: never left half
        // done by a stopped thread, whatever the clean-up closes.
        {.what = "creates named mutexes"},
        // A thread waiting in stdio's read for a peer stops there, holding
        // that stream alone.
        {.what = "reads standard input", .stopsBeforeTheLimit = true},
        {.what = "reads a pipe stream", .stopsBeforeTheLimit = true},
        // A write nobody reads is held once the stop's limit runs out; the
        // clean-up's line to standard output then waits for the stream.
        {.what = "writes a full standard output pipe",
         .end = End::CleanUpWaitsForAThread,
         .ownOutput = true},
        // Threads throwing, stopped out of the unwinder and the C++ runtime,
        // also inside a call they must finish (and are looked at again and
        // again meanwhile).
        {.what = "throws without pause", .rounds = 4, .mayRunOutOfTime = true},
        {.what = "throws now and then"},
        {.what = "throws inside a sort", .rounds = 4, .mayRunOutOfTime = true},
        // The C library's sorts hold none of its locks: a thread stops in one.
        {.what = "sorts slowly"},
        // Outside a throw the C++ library is as the program's own code: a
        // long call of it stops at once.
        {.what = "hashes a long string", .stopsBeforeTheLimit = true},
        // Calls left by a throw or a longjmp while the end waits for their return.
        {.what = "throws from a comparator"},
        {.what = "throws from call_once"},
#if !defined(__SANITIZE_THREAD__)
        // ThreadSanitizer hands a thread a signal as it leaves an intercepted
        // call: this thread leaves its only one, qsort, by the longjmp.
        {.what = "longjmps from a comparator"},
        {.what = "longjmps from pthread_once"},
        {.what = "longjmps from a signal handler"},
        {.what = "longjmps from a signal handler in a sort", .stopsBeforeTheLimit = true},
        // Told to stop as fgets returns (the signal found it waiting for the
        // stream's lock), it then waits in its read for a peer: it stops
        // there. (ThreadSanitizer hands a thread the signal only at an
        // intercepted call, which neither wait is.)
        {.what = "reads standard input after its lock", .stopsBeforeTheLimit = true},
#endif
        // Waiting for no thread, the clean-up is cut at the watch's bound.
        {.what = "sleeps for good", .end = End::CleanUpStuck},
    };
    constexpr int kRuns = 8;
    const std::filesystem::path root = win32testing::machineRoot() + "/end-test";
    int rowIndex = 0;
    for (const Row& row : rows)
        for (int round = 0; round < row.rounds; ++round) {
            std::vector<ProgramRun> runs;
            const bool allEnded = startAndWait(row, root / std::to_string(rowIndex++), kRuns, runs);
            for (int i = 0; i < kRuns; ++i) {
                ProgramRun& run = runs[i];
                SCOPED_TRACE(std::string(row.what) + (row.pipe ? " (to a pipe)" : "") + ", run " +
                             std::to_string(round * kRuns + i) + " (ended " +
                             std::to_string(run.endTook.count() / 1000000) +
                             " ms after it began, its clean-up after " +
                             std::to_string(run.cleanUpAfter.count() / 1000000) + " ms)");
                ASSERT_TRUE(allEnded && run.ended);
                const std::string err = contentOf(run.folder / "err");
                ASSERT_EQ(7, run.program.wait()) << headAndEndOf(err);
                if (row.stopsBeforeTheLimit && !kReadsHeldAtTheLimit) {
                    EXPECT_LT(run.cleanUpAfter, kStopLimit);
                }
                const std::string output = row.pipe ? run.pipe->close() : contentOf(run.output);
                if (!row.ownOutput) {
                    EXPECT_TRUE(holdsLine(output, kLine)) << endOf(output);
                }
                if (row.linesInOrder) {
                    EXPECT_TRUE(linesWholeAndInOrder(output));
                }
                EXPECT_EQ(kSettings, contentOf(run.folder / "settings"));
                const std::string mark = contentOf(run.folder / "mark");
                const bool temporaryLeft = std::filesystem::exists(run.folder / "temporary");
                const bool finiLeft = std::filesystem::exists(run.folder / "fini");
                if (row.mayRunOutOfTime && err == kDidNotStopInTime) {
                    EXPECT_EQ("", mark);
                    EXPECT_TRUE(temporaryLeft);
                    std::printf("%s, run %d: ran out of the stop's limit\n", row.what,
                                round * kRuns + i);
                    continue;
                }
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
                    // At the watch's bound, not at a later one.
                    EXPECT_LT(run.endTook, 2 * kWatchBound);
                    break;
                case End::NoCleanUp:
                    EXPECT_EQ("", mark);
                    EXPECT_TRUE(temporaryLeft);
                    EXPECT_TRUE(finiLeft);
                    EXPECT_EQ(row.noCleanUpLine, err);
                    break;
                }
            }
        }
}

} // namespace
