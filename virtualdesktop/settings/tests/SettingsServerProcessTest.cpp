// The settings server across processes: the integration library's
// dispatcher, in this process and in a child, creates DovrelSettings; COM
// starts dovrelsettings_host.exe with "-Embedding"; the calls arrive through
// the generated proxy and stub; the host ends with its last object.
#include "DovrelSettingsDispatcher.h"

#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <vector>

namespace {

// The host's log, its whole lines only (the host may be writing the last).
std::vector<std::string> hostLog() {
    std::vector<std::string> lines;
    std::ifstream in(std::string(CompatWin32_MachineRoot()) + "/dovrelsettings-host.log");
    for (std::string line; std::getline(in, line) && !in.eof();)
        lines.push_back(line);
    return lines;
}

size_t logged(const std::string& line) {
    const auto lines = hostLog();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

// Waits, generously (sanitizer builds on a loaded machine), until the log
// holds a line for which `found` is true.
template <typename Predicate>
bool waitForLineWhere(Predicate found) {
    return win32testing::eventually(
        [&] {
            const auto lines = hostLog();
            return std::any_of(lines.begin(), lines.end(), found);
        },
        std::chrono::seconds(60));
}

bool waitForLine(const std::string& line) {
    return waitForLineWhere([&](const std::string& each) { return each == line; });
}

bool waitForLineStartingWith(const std::string& prefix) {
    return waitForLineWhere(
        [&](const std::string& each) { return each.compare(0, prefix.size(), prefix) == 0; });
}

TEST(SettingsServerProcess, ClientsReachTheAgentThatComStartedUntilTheLastOneGoes) {
    auto registration = win32testing::spawnProgram(DOVRELSETTINGS_HOST_PATH, {"register"});
    ASSERT_EQ(registration.wait(), 0);
    {
        DovrelSettingsDispatcher dispatcher;
        ASSERT_NE(dispatcher.thread(), nullptr);
        EXPECT_TRUE(dispatcher.SendMsgToDispatcher(WM_LOCALE, 1037, nullptr));
        EXPECT_TRUE(dispatcher.onUserAuthenticationStatusChanged("SEP0011", "10.0.0.7"));
        EXPECT_TRUE(dispatcher.SendMsgToDispatcher(WM_SHOW_DEVICE_LIST, 4242, nullptr));
        ASSERT_TRUE(waitForLine("Showing Menu by request"));
        EXPECT_TRUE(waitForLine("Changing locale to: 1037"));
        EXPECT_TRUE(waitForLine(
            "DovrelSettingsImpl::onUserAuthenticationStatusChanged(SEP0011 , 10.0.0.7)"));

        // A second client, in a process of its own, finds the running server.
        auto second = win32testing::spawnChild("secondClient");
        EXPECT_EQ(second.wait(), 0);
        EXPECT_TRUE(waitForLine("Changing locale to: 1031"));
        EXPECT_EQ(logged("initDovrelSettingsCOMServer()"), 1u);
    }
    // Both clients are gone: the server ends and says what its tray did, in
    // two lines, "locale" the last.
    ASSERT_TRUE(waitForLineStartingWith("locale "));
    EXPECT_EQ(logged("tracked 1"), 1u);
    EXPECT_EQ(logged("locale 1031"), 1u);
    EXPECT_EQ(logged("DovrelSettings has no more references. Exit."), 2u);
}

WIN32_TEST_CHILD(secondClient) {
    DovrelSettingsDispatcher dispatcher;
    if (!dispatcher.thread())
        return 1;
    dispatcher.SendMsgToDispatcher(WM_LOCALE, 1031, nullptr);
    return waitForLine("Changing locale to: 1031") ? 0 : 2;
}

} // namespace
