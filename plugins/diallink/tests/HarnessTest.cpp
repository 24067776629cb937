// The feature plugins in the plugin runtime, in a process of their own: the
// plugin-harness drives the click-to-call and the chat menu plugin through a
// session.
#include <win32_testing.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string harnessLog() {
    std::ifstream file(win32testing::machineRoot() + "/logs/plugin-harness.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Each line in order, each after the one before.
::testing::AssertionResult inOrder(const std::string& log, const std::vector<std::string>& lines) {
    size_t at = 0;
    for (const auto& line : lines) {
        size_t found = log.find(line, at);
        if (found == std::string::npos)
            return ::testing::AssertionFailure() << "missing, or out of order: " << line;
        at = found + line.size();
    }
    return ::testing::AssertionSuccess();
}

int runHarness(const std::vector<std::string>& args) {
    auto run = win32testing::spawnProgram(win32testing::programFolder() + "/plugin-harness", args);
    return run.wait();
}

TEST(FeaturePluginsInRuntime, ClickToCallFollowsTheSession) {
    // The runtime ends right after the session; the plugin's end stops the
    // back end on the runtime's thread.
    ASSERT_EQ(runHarness({"--clsid", "{3F7757B0-FD67-4696-96F1-DDC585E7E76A}", "DialLinkPlugin.dll",
                          "signin", "shutdown"}),
              0);
    EXPECT_TRUE(inOrder(harnessLog(),
                        {"Received notification that we are logged in from plugin runtime",
                         "Acquiring lock to start Click2Call",
                         "Received notification that we are logged out from plugin runtime",
                         "About to start thread to stop Click2Call",
                         "Click2CallLifecycleManager::EndClick2Call - Acquiring lock to stop"}));
}

TEST(FeaturePluginsInRuntime, ChatItemOnTheMenus) {
    ASSERT_EQ(
        runHarness({"--clsid", "{A32F2FBA-5E2D-40DF-9EE1-7E71674A6C3A}", "IMOstwickPlugin.dll",
                    "signin", "menu ContactList", "signout", "shutdown"}),
        0);
    EXPECT_TRUE(
        inOrder(harnessLog(), {"IMOstwickPlugin initializing...", "Exit Initialise Menu Manager",
                               "IMOstwickPlugin started...", "IMOstwickPlugin - logged in...",
                               "Menu Opened", "Exit Menu Opened", "IMOstwickPlugin - logged out...",
                               "IMOstwickPlugin - destroy..."}));
}

} // namespace
