// The plugin in the plugin runtime of another process: the About item of
// the hub window menu opens the About window once, and a drop while Lync is
// not signed in calls nothing.
#include "PartsSupport.h"

#include <addinhost/AddinHost.h>
#include <win32/control.h>
#include <win32_testing.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

const char kClassId[] = "{C5D4C3BA-D19E-4F63-81F4-FA63E341B8D0}";

std::wstring wide(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

std::string harnessLog() {
    std::ifstream file(win32testing::machineRoot() + "/logs/plugin-harness.log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::string send(const std::string& command) {
    std::string answer;
    addinhost::sendControlCommand(command, &answer);
    return answer;
}

// Waits (by polling the other process) for a top-level window of that title.
HWND waitForWindow(const wchar_t* title) {
    HWND window = nullptr;
    for (int i = 0; i < 3000 && !window; ++i) {
        window = FindWindowW(nullptr, title);
        if (!window)
            Sleep(10);
    }
    return window;
}

TEST(PluginWindowsInRuntime, AboutWindowAndDrops) {
    auto runtime =
        win32testing::spawnProgram(win32testing::programFolder() + "/plugin-harness",
                                   {"--clsid", kClassId, "--serve", "OstwickPlugin.dll", "signin"});
    HWND receiver = nullptr;
    for (int i = 0; i < 6000 && !receiver; ++i) {
        receiver =
            FindWindowExW(HWND_MESSAGE, nullptr, nullptr, L"OstwickRightClickReaderHelperWindow");
        if (!receiver)
            Sleep(10);
    }
    ASSERT_NE(receiver, nullptr);

    // The About item on the hub window menu opens the About window.
    send("menu HubWindowMenu");
    std::string hostRecords = send("host-records");
    std::smatch item;
    ASSERT_TRUE(std::regex_search(
        hostRecords, item,
        std::regex(
            R"re(menu add \d+ (\d+) HubWindowMenu AboutOstwickCommand "(About [^"]+)" enabled)re")))
        << hostRecords;
    EXPECT_NE(hostRecords.find("LoginAboutOstwickCommand"), std::string::npos);
    EXPECT_EQ(send("command " + item[1].str()).rfind("OK", 0), 0u);
    // Its title is the item's text.
    HWND about = waitForWindow(wide(item[2].str()).c_str());
    ASSERT_NE(about, nullptr) << harnessLog();
    COMPAT_WINDOW_STATE state{};
    ASSERT_TRUE(CompatWin32_GetWindowState(about, &state));
    EXPECT_TRUE(state.visible);
    // Chosen again: still one window.
    send("command " + item[1].str());

    // Without a signed-in Lync a drop is accepted but calls nothing.
    EXPECT_EQ(send("drop 12345"), "OK dropped=1");
    EXPECT_EQ(send("records").find("TelephonyService.startCall"), std::string::npos);

    win32testing::spawnProgram(win32testing::programFolder() + "/plugin-harness",
                               {"--send", "shutdown"})
        .wait();
    EXPECT_EQ(runtime.wait(), 0);
    std::string log = harnessLog();
    EXPECT_NE(log.find("Ostwick About Dialog created succesfully, show and update."),
              std::string::npos);
    EXPECT_NE(log.find("About dialog already created. Abort creation of another one."),
              std::string::npos);
    EXPECT_NE(log.find("Lync is not signed in."), std::string::npos);
}

} // namespace
