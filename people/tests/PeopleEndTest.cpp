// A program over the person library ends as the system's programs end: its
// photo scratch folder goes with the files in it, and the timer queue is
// deleted (or says why not) before the process is gone; a clean-up that
// waits on the library's locks, events or timers for a thread that was at
// work ends the process at once.
#include <win32_testing.h>

#include <gtest/gtest.h>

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

TEST(PeopleEnd, TheLibrariesCleanUpWhenTheProgramEnds) {
    const struct {
        const char* what;
        const char* report;
        const char* err;
        const char* orErr = nullptr; // also right
    } cases[] = {
        // The photo manager, its person timers and their controller are
        // released and the queue deleted; the scratch folder goes. The
        // person timers tick every 100 ms: a tick under way when the program
        // ends is a handler still running.
        {"photo", "timer queues at the end: 0\n", "", kHandlerStillRunning},
        // A pool's function at work for good when the program ends is
        // stopped with the other threads; the pool's wait at the exit counts
        // it as ended, and the clean-up goes on.
        {"pool", "timer queues at the end: 0\n", "", kHandlerStillRunning},
        // A handler still running when the process ends: the queue goes once
        // the handler has returned, and the library says it could not delete
        // it at once.
        {"busy", "timer queues at the end: 0\n", kHandlerStillRunning},
        // A destructor that waits, without a time limit, for what only a
        // thread stopped at the end would give ends the process at once,
        // before the rest of the clean-up.
        {"write lock", "", kWaitsForAStoppedThread},
        {"event", "", kWaitsForAStoppedThread},
        {"kill timer", "", kWaitsForAStoppedThread},
    };
    const std::filesystem::path folder = win32testing::machineRoot() + "/people-end";
    for (const auto& c : cases) {
        // Three runs, as a user starts the program again and again.
        for (int run = 0; run < 3; ++run) {
            SCOPED_TRACE(std::string(c.what) + ", run " + std::to_string(run));
            const std::filesystem::path temporary = folder / "tmp";
            std::filesystem::remove_all(folder);
            std::filesystem::create_directories(temporary);
            auto program = win32testing::spawnProgram(
                win32testing::programFolder() + "/people_end_program",
                {c.what, (folder / "report").string(), (folder / "err").string()},
                {{"TMP", temporary.string()}, {"TEMP", temporary.string()},
                 {"TMPDIR", temporary.string()}});
            // Well before the pool would give up waiting for its function.
            ASSERT_TRUE(program.endsWithin(std::chrono::seconds(6))) << contentOf(folder / "err");
            ASSERT_EQ(0, program.wait()) << contentOf(folder / "err");
            EXPECT_EQ(c.report, contentOf(folder / "report"));
            const std::string err = contentOf(folder / "err");
            if (!c.orErr || err != c.orErr) {
                EXPECT_EQ(c.err, err);
            }
            EXPECT_TRUE(std::filesystem::is_empty(temporary))
                << std::filesystem::directory_iterator(temporary)->path();
        }
    }
}

} // namespace
