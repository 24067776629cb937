// A program that ends through the entry while two of its threads log
// (EndProgram.cpp): its static destructor logs too, and the clean-up runs to
// the end, however far the other threads had come with their lines. One
// that returns from main while its threads log (MainEndProgram.cpp) exits
// as main said: lines under way are finished before the libraries go.
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::string contentOf(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(LoggingEnd, ADestructorLogsAndTheCleanUpCompletesWhileOtherThreadsLog) {
    // Several runs side by side, each ending at its own moment of the
    // threads' lines. Each on a machine of its own: its own log file.
    constexpr int kRuns = 8;
    const std::filesystem::path root = win32testing::machineRoot() + "/logging-end";
    std::vector<win32testing::Process> programs;
    for (int i = 0; i < kRuns; ++i) {
        const std::filesystem::path folder = root / std::to_string(i);
        std::filesystem::create_directories(folder / "machine");
        programs.push_back(win32testing::spawnProgram(
            win32testing::programFolder() + "/fenniclogger_end_program", {folder.string()},
            {{"OSTWICK_MACHINE_ROOT", (folder / "machine").string()}}));
    }
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        const std::filesystem::path folder = root / std::to_string(i);
        ASSERT_TRUE(programs[i].endsWithin(std::chrono::seconds(60)));
        EXPECT_EQ(7, programs[i].wait()) << contentOf(folder / "err");
        EXPECT_EQ("destructors ran; the other threads stopped", contentOf(folder / "mark"));
        EXPECT_FALSE(std::filesystem::exists(folder / "temporary"));
        EXPECT_EQ("", contentOf(folder / "err"));
        // Every line whole, the destructor's the last.
        const std::string log =
            contentOf(folder / "machine" / "logs" / "fenniclogger_end_program.log");
        ASSERT_FALSE(log.empty());
        EXPECT_EQ('\n', log.back());
        const size_t lastLine = log.rfind('\n', log.size() - 2);
        EXPECT_NE(std::string::npos,
                  log.find("the clean-up's own line", lastLine == std::string::npos ? 0 : lastLine))
            << log.substr(lastLine == std::string::npos ? 0 : lastLine);
    }
}

TEST(LoggingEnd, AProgramReturnsFromMainWhileItsThreadsLog) {
    // The threads' first lines start as main returns: with the library
    // configured by a line of main's, and with nothing logged before.
    constexpr int kRuns = 8;
    for (const char* mode : {"configured", "fresh"}) {
        const std::filesystem::path root = win32testing::machineRoot() + "/main-end/" + mode;
        std::vector<win32testing::Process> programs;
        for (int i = 0; i < kRuns; ++i) {
            const std::filesystem::path folder = root / std::to_string(i);
            std::filesystem::create_directories(folder / "machine");
            programs.push_back(win32testing::spawnProgram(
                win32testing::programFolder() + "/fenniclogger_main_end_program",
                {mode, (folder / "err").string()},
                {{"OSTWICK_MACHINE_ROOT", (folder / "machine").string()}}));
        }
        for (int i = 0; i < kRuns; ++i) {
            SCOPED_TRACE(std::string(mode) + ", run " + std::to_string(i));
            const std::filesystem::path folder = root / std::to_string(i);
            ASSERT_TRUE(programs[i].endsWithin(std::chrono::seconds(60)));
            EXPECT_EQ(5, programs[i].wait()) << contentOf(folder / "err");
            EXPECT_EQ("", contentOf(folder / "err"));
            const std::string log =
                contentOf(folder / "machine" / "logs" / "fenniclogger_main_end_program.log");
            if (!log.empty()) {
                EXPECT_EQ('\n', log.back());
            }
        }
    }
}

} // namespace
