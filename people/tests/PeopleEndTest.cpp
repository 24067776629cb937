// A program over the person library ends as the system's programs end: its
// photo scratch folder goes with the files in it, and the timer queue is
// deleted (or says why not) before the process is gone; a clean-up that
// waits on the library's locks, events or timers for a thread that was at
// work ends the process at once.
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

constexpr const char* kWaitsForAStoppedThread =
    "ExitProcess: the clean-up waits for a thread that has stopped; the process ends without "
    "the rest\n";

constexpr const char* kHandlerStillRunning = "~WindowsTimerQueue: (DeleteTimerQueue error 997)\n";

struct Row {
    const char* what;
    const char* report;
    const char* err;
    const char* orErr = nullptr; // also right
};

// The program runs a few times a row, as a user starts it again and again;
// a row each is a test of its own, with a time limit of its own.
constexpr int kRuns = 3;

const Row kRows[] = {
    // The photo manager, its person timers and their controller are
    // released and the queue deleted; the scratch folder goes. The person
    // timers tick every 100 ms: a tick under way when the program ends is a
    // handler still running.
    {"photo", "timer queues at the end: 0\n", "", kHandlerStillRunning},
    // A pool's function at work for good when the program ends is stopped
    // with the other threads; the pool's wait at the exit counts it as
    // ended, and the clean-up goes on (a pool that waited for it would say
    // so, or the watch would end the process, each on standard error).
    {"pool", "timer queues at the end: 0\n", "", kHandlerStillRunning},
    // A thread handing functions to a pool, or making pools, when the
    // program ends is stopped where it holds nothing the pools' exit needs.
    {"pool feeder", "timer queues at the end: 0\n", "", kHandlerStillRunning},
    {"pool maker", "timer queues at the end: 0\n", "", kHandlerStillRunning},
    // A pool's function ends the program: the pool's exit, on that thread,
    // waits for the pool's other threads, not for its own, whose handle
    // stays unsignalled through the clean-up, as on Windows.
    {"pool ends", "timer queues at the end: 0\n", "", kHandlerStillRunning},
    // A handler still running when the process ends: the queue goes once
    // the handler has returned, and the library says it could not delete it
    // at once.
    {"busy", "timer queues at the end: 0\n", kHandlerStillRunning},
    // A destructor that waits, without a time limit, for what only a thread
    // stopped at the end would give ends the process at once, before the
    // rest of the clean-up.
    {"write lock", "", kWaitsForAStoppedThread},
    {"event", "", kWaitsForAStoppedThread},
    {"kill timer", "", kWaitsForAStoppedThread},
};

// The row's name, for the test's name and messages.
void PrintTo(const Row& row, std::ostream* out) {
    std::string name = row.what;
    std::replace(name.begin(), name.end(), ' ', '_');
    *out << name;
}

class PeopleEnd : public testing::TestWithParam<Row> {};

TEST_P(PeopleEnd, TheLibrariesCleanUpWhenTheProgramEnds) {
    const Row& row = GetParam();
    const std::filesystem::path folder = win32testing::machineRoot() + "/people-end";
    for (int run = 0; run < kRuns; ++run) {
        SCOPED_TRACE("run " + std::to_string(run));
        const std::filesystem::path temporary = folder / "tmp";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(temporary);
        auto program = win32testing::spawnProgram(
            win32testing::programFolder() + "/people_end_program",
            {row.what, (folder / "report").string(), (folder / "err").string()},
            {{"TMP", temporary.string()},
             {"TEMP", temporary.string()},
             {"TMPDIR", temporary.string()}});
        // Only against a hang: a run takes a second or two, several on a
        // loaded machine whose disk holds up a file's deletion, and the
        // watch ends a process's end after 10 s. A clean-up that waits for
        // what the end stopped shows on standard error (the watch's line,
        // or the pool's), not in the time.
        ASSERT_TRUE(program.endsWithin(std::chrono::seconds(60))) << contentOf(folder / "err");
        ASSERT_EQ(0, program.wait()) << contentOf(folder / "err");
        EXPECT_EQ(row.report, contentOf(folder / "report"));
        const std::string err = contentOf(folder / "err");
        if (!row.orErr || err != row.orErr) {
            EXPECT_EQ(row.err, err);
        }
        EXPECT_TRUE(std::filesystem::is_empty(temporary))
            << std::filesystem::directory_iterator(temporary)->path();
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PeopleEnd, testing::ValuesIn(kRows));

} // namespace
