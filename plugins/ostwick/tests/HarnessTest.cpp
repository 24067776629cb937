// The plugin in the plugin runtime, in processes of its own: the
// plugin-harness drives it through its session, and a second start of the
// main program hands a call request to it.
#include "PartsSupport.h"

#include <win32_testing.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

using plugin_test::kStateKey;
using plugin_test::upAndRunning;

const char kClassId[] = "{C5D4C3BA-D19E-4F63-81F4-FA63E341B8D0}";
std::string harness() {
    return win32testing::programFolder() + "/plugin-harness";
}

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

TEST(PluginInRuntime, ASessionLeavesTheClientNotRunning) {
    RegDeleteTreeW(HKEY_CURRENT_USER, kStateKey);
    auto run = win32testing::spawnProgram(
        harness(), {"--clsid", kClassId, "OstwickPlugin.dll", "signin", "signout", "signin",
                    "event DestroyNoPhoneDialogEvent", "signout", "shutdown"});
    EXPECT_EQ(run.wait(), 0);
    EXPECT_EQ(upAndRunning(), 0);
    EXPECT_TRUE(inOrder(harnessLog(), {
                                          "OstwickPlugin initializing...",
                                          "Write key for Ostwick states",
                                          "OstwickPlugin - injecting Lync record source...",
                                          "OstwickPlugin started...",
                                          "OstwickPlugin loggedIn...",
                                          "Listen for command line input.",
                                          "OstwickPlugin - logged out...",
                                          "Stop listening for command line input.",
                                          "OstwickPlugin loggedIn...",
                                          "Trying to erase 'No phone' dialog object using a null",
                                          "OstwickPlugin - logged out...",
                                          "OstwickPlugin::shutdownRequested...",
                                          "Key for Ostwick states successfully opened/created",
                                          "OstwickPlugin - destroy...",
                                      }));
}

TEST(PluginInRuntime, ASecondStartOfTheProgramHandsItsCallRequestOver) {
    RegDeleteTreeW(HKEY_CURRENT_USER, kStateKey);
    auto runtime = win32testing::spawnProgram(
        harness(), {"--clsid", kClassId, "--serve", "OstwickPlugin.dll", "signin"});
    // Signed in once the command-line window exists.
    HWND receiver = nullptr;
    for (int i = 0; i < 6000 && !receiver; ++i) {
        receiver =
            FindWindowExW(HWND_MESSAGE, nullptr, nullptr, L"OstwickRightClickReaderHelperWindow");
        if (!receiver)
            Sleep(10);
    }
    ASSERT_NE(receiver, nullptr);
    EXPECT_EQ(upAndRunning(), 2);

    // The first instance holds the program's mutex, so the program hands over.
    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\Ostwick-MainAppMutex");
    ASSERT_NE(mutex, nullptr);
    auto second = win32testing::spawnProgram(win32testing::programFolder() + "/ostwick",
                                             {"-placecall", "Contacts=<sip:far@example.com>"});
    EXPECT_EQ(second.wait(), 0);
    CloseHandle(mutex);

    // (The sender's exit code is not looked at: the runtime may end before the
    // answer to its last command has reached the sender.)
    win32testing::spawnProgram(harness(), {"--send", "shutdown"}).wait();
    EXPECT_EQ(runtime.wait(), 0);
    EXPECT_EQ(upAndRunning(), 0);
    EXPECT_TRUE(
        inOrder(harnessLog(), {"OstwickPlugin loggedIn...", "onCommandLineInput event fired",
                               "OstwickPlugin::shutdownRequested..."}));
}

} // namespace
