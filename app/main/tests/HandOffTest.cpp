// The program as processes: a first instance runs beside a test plugin
// runtime that records what reaches it; second starts hand their command
// line over or raise the client's main window and exit with 0.
#include <windows.h>
#include <win32/control.h>

#include <logtest/WrittenLine.h>
#include <win32_testing.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string beside() {
    return win32testing::programFolder() + "/apptest";
}

std::string besideProgram() {
    return beside() + "/ostwick";
}

std::vector<std::string> lines(const std::string& path) {
    std::ifstream file(path);
    std::vector<std::string> all;
    for (std::string line; std::getline(file, line);)
        all.push_back(line);
    return all;
}

std::vector<std::string> recorded(const std::string& kind) {
    std::vector<std::string> found;
    for (const auto& line : lines(win32testing::machineRoot() + "/addinhost-record.txt"))
        if (line.rfind(kind + " ", 0) == 0)
            found.push_back(line.substr(kind.size() + 1));
    return found;
}

std::string logPath() {
    return win32testing::machineRoot() + "/logs/ostwick.log";
}

std::string logText() {
    std::ifstream file(logPath());
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string hexOf(const std::u16string& text) {
    std::string hex;
    char byte[3];
    for (char16_t unit : text) {
        std::snprintf(byte, sizeof byte, "%02x", unsigned(unit & 0xFF));
        hex += byte;
        std::snprintf(byte, sizeof byte, "%02x", unsigned(unit >> 8));
        hex += byte;
    }
    return hex;
}

COMPAT_WINDOW_STATE stateOf(HWND window) {
    COMPAT_WINDOW_STATE state{};
    EXPECT_TRUE(CompatWin32_GetWindowState(window, &state));
    return state;
}

// A first instance beside the test runtime, running its message loop.
class FirstInstance {
public:
    explicit FirstInstance(const win32testing::Environment& environment = {})
        : process_(win32testing::spawnProgram(besideProgram(), {}, environment)) {
        // Start-up is done once the runtime's main window exists.
        for (int i = 0; i < 6000 && !mainWindow_; ++i) {
            mainWindow_ = FindWindowW(L"qwil_manager1", L"Korvane Pellum");
            if (!mainWindow_)
                Sleep(10);
        }
    }
    HWND mainWindow() const { return mainWindow_; }
    // Closes the runtime's windows, which ends the loop; the exit code.
    int stop() {
        PostMessageW(mainWindow_, WM_CLOSE, 0, 0);
        return process_.wait();
    }

private:
    win32testing::Process process_;
    HWND mainWindow_ = nullptr;
};

int secondStart(const std::vector<std::string>& args) {
    return win32testing::spawnProgram(besideProgram(), args).wait();
}

TEST(HandOff, FirstInstanceStartsTheRuntimeAndShutsDownInOrder) {
    FirstInstance first;
    ASSERT_TRUE(first.mainWindow());
    EXPECT_EQ(0, first.stop());

    auto starts = recorded("start");
    ASSERT_EQ(1u, starts.size());
    EXPECT_EQ("ostwick-plugin-config.xml ostwick-ui-config.xml same-thread " + beside(), starts[0]);
    std::string log = logText();
    size_t starting = log.find("\n--------------------------------------------------\n"
                               "Starting new instance of Ostwick\n"
                               "--------------------------------------------------");
    size_t stopping = log.find("\n--------------------------------------------------\n"
                               "Ostwick is shutting down\n"
                               "--------------------------------------------------");
    ASSERT_NE(std::string::npos, starting);
    ASSERT_NE(std::string::npos, stopping);
    EXPECT_LT(starting, stopping);
    EXPECT_EQ(std::string::npos, log.find("Failed to"));
}

// The line of a second start reaches the command-line window whole, as
// UTF-16 with its terminating zero counted in cbData; the client's main
// window is not raised.
TEST(HandOff, SecondStartHandsItsLineOver) {
    struct Case {
        std::vector<std::string> args;
        std::u16string line;
    };
    const Case cases[] = {
        {{"-placecall", "Contacts=<sip:a@b>"}, u"-placecall Contacts=<sip:a@b>"},
        {{"-schedualmeeting", "Contacts=<sip:x@y>,<sip:z\xF0\x9D\x84\x9E@w>"},
         u"-schedualmeeting Contacts=<sip:x@y>,<sip:z\U0001D11E@w>"},
    };
    FirstInstance first;
    ASSERT_TRUE(first.mainWindow());
    COMPAT_WINDOW_STATE before = stateOf(first.mainWindow());
    for (const auto& c : cases)
        EXPECT_EQ(0, secondStart(c.args));
    COMPAT_WINDOW_STATE after = stateOf(first.mainWindow());
    EXPECT_EQ(0, first.stop());

    auto received = recorded("copydata");
    ASSERT_EQ(std::size(cases), received.size());
    for (size_t i = 0; i < received.size(); ++i) {
        std::u16string withZero = cases[i].line + u'\0';
        EXPECT_EQ("8001 " + std::to_string(withZero.size() * 2) + " " + hexOf(withZero),
                  received[i]);
    }
    EXPECT_EQ(before.foregroundCount, after.foregroundCount);
    EXPECT_EQ(before.showCount, after.showCount);
}

TEST(HandOff, SecondStartWithoutLineRaisesTheClient) {
    FirstInstance first;
    ASSERT_TRUE(first.mainWindow());
    COMPAT_WINDOW_STATE before = stateOf(first.mainWindow());
    EXPECT_EQ(0, secondStart({}));
    COMPAT_WINDOW_STATE after = stateOf(first.mainWindow());
    EXPECT_EQ(0, first.stop());

    EXPECT_EQ(before.foregroundCount + 1, after.foregroundCount);
    EXPECT_EQ(before.focusCount + 1, after.focusCount);
    EXPECT_EQ(SW_SHOW, after.lastShowCommand);
    EXPECT_TRUE(after.visible);
    EXPECT_TRUE(recorded("copydata").empty());
}

TEST(HandOff, LineIsDroppedWithoutReceivingWindow) {
    FirstInstance first(win32testing::Environment{{"OSTWICK_TEST_NO_RECEIVER", "1"}});
    ASSERT_TRUE(first.mainWindow());
    COMPAT_WINDOW_STATE before = stateOf(first.mainWindow());
    EXPECT_EQ(0, secondStart({"-placecall", "Contacts=<sip:a@b>"}));
    COMPAT_WINDOW_STATE after = stateOf(first.mainWindow());
    EXPECT_EQ(0, first.stop());

    EXPECT_TRUE(recorded("copydata").empty());
    EXPECT_EQ(before.foregroundCount, after.foregroundCount);
}

TEST(HandOff, MissingRuntimeIsLoggedAndTheProgramEnds) {
    auto program =
        win32testing::spawnProgram(win32testing::programFolder() + "/apptest-bare/ostwick");
    EXPECT_EQ(0, program.wait());

    std::string log = logText();
    size_t starting = log.find("Starting new instance of Ostwick");
    size_t failed = log.find("Failed to load the Plugin Runtime, last error: ");
    size_t stopping = log.find("Ostwick is shutting down");
    ASSERT_NE(std::string::npos, starting);
    ASSERT_NE(std::string::npos, failed);
    ASSERT_NE(std::string::npos, stopping);
    EXPECT_LT(starting, failed);
    EXPECT_LT(failed, stopping);
}

// A line read back from the program's log names the source of the
// application object, the line of the statement that wrote it and its
// function.
TEST(HandOff, ALineNamesTheStatementThatWroteIt) {
    auto program =
        win32testing::spawnProgram(win32testing::programFolder() + "/apptest-bare/ostwick");
    EXPECT_EQ(0, program.wait());

    const char* const text = "Failed to load the Plugin Runtime, last error: ";
    const auto written = logtest::lastLineWith(logPath(), text);
    ASSERT_NE(written.line, 0);
    EXPECT_EQ(written.file, "src\\OstwickApp");
    EXPECT_THAT(written.head, testing::EndsWith(" ostwick-app OstwickApp::start"));
    EXPECT_THAT(logtest::statementAt("app/main/src/OstwickApp.cpp", written.line),
                testing::HasSubstr(text));
}

// Waits for the process at most `seconds` (then kills it); its exit code.
int endedWithin(win32testing::Process& process, int seconds) {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::thread watchdog([&] {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(seconds), [&] { return ended; }))
            ::kill(process.pid(), SIGKILL);
    });
    int code = process.wait();
    {
        std::lock_guard lock(mutex);
        ended = true;
    }
    changed.notify_all();
    watchdog.join();
    return code;
}

// A start whose runtime folder cannot be had cannot tell whether another
// instance runs: it says so in the log and ends, never running as a first
// instance beside one that may run.
TEST(HandOff, AStartWithoutAPrivateRuntimeFolderSaysSoAndEnds) {
    struct Case {
        const char* what;
        mode_t mode;
        bool otherUser;
    };
    const Case cases[] = {
        {"open to other users", 0777, false},
        {"another user's", 0700, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.otherUser && geteuid() != 0)
            continue; // cannot be staged without root
        std::string xdg = win32testing::machineRoot() + "/xdg-" + std::to_string(++n);
        std::string base = xdg + "/ostwick";
        ASSERT_EQ(mkdir(xdg.c_str(), 0700), 0);
        ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
        ASSERT_EQ(chmod(base.c_str(), c.mode), 0);
        if (c.otherUser) {
            ASSERT_EQ(chown(base.c_str(), 65534, 65534), 0);
        }
        auto program = win32testing::spawnProgram(besideProgram(), {}, {{"XDG_RUNTIME_DIR", xdg}});
        EXPECT_EQ(endedWithin(program, 60), 1);
    }
    std::string log = logText();
    EXPECT_NE(log.find("Cannot create the single-instance mutex \"Local\\Ostwick-MainAppMutex\" "
                       "(error 5)"),
              std::string::npos);
    EXPECT_EQ(log.find("Starting new instance of Ostwick"), std::string::npos);
    EXPECT_TRUE(recorded("start").empty());
    // The line names the entry's source and the statement that wrote it.
    const auto written =
        logtest::lastLineWith(logPath(), "Cannot create the single-instance mutex");
    EXPECT_EQ(written.file, "src\\OstwickMain");
    EXPECT_THAT(written.head, testing::EndsWith(" ostwick-app runMain"));
    EXPECT_THAT(logtest::statementAt("app/main/src/OstwickMain.cpp", written.line),
                testing::HasSubstr("Cannot create the single-instance mutex"));
}

} // namespace

namespace {

// The bridge cannot start: the program says so in its log and ends with a
// failure instead of aborting, and starts nothing else.
TEST(HandOff, ABridgeThatCannotStartIsLoggedAndTheProgramFails) {
    auto program =
        win32testing::spawnProgram(win32testing::programFolder() + "/apptest-nobridge/ostwick");
    EXPECT_EQ(1, program.wait());

    std::string log = logText();
    size_t starting = log.find("Starting new instance of Ostwick");
    size_t failed = log.find("Failed to start the Lync client bridge: The bridge's dispatcher "
                             "window could not be created.");
    ASSERT_NE(std::string::npos, starting);
    ASSERT_NE(std::string::npos, failed);
    EXPECT_LT(starting, failed);
    EXPECT_EQ(std::string::npos, log.find("Failed to load the Plugin Runtime"));
}

} // namespace
