// The product's up-and-running flag, as other processes (the watcher) read it.
#include "OstwickPlugin.h"

#include <win32_testing.h>
#include <windows.h>

#include <gtest/gtest.h>

namespace {

// The stored value, or -1 when there is none.
long storedState() {
    DWORD value = 0, size = sizeof value, type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kOstwickStateKey, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return -1;
    LSTATUS status = RegQueryValueExW(key, kUpAndRunningValue, nullptr, &type,
                                      reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS && type == REG_DWORD && size == sizeof value ? long(value) : -1;
}

// Another process reads the value: its exit code is the value, 100 when
// there is none.
WIN32_TEST_CHILD(readUpAndRunning) {
    long state = storedState();
    return state < 0 ? 100 : int(state);
}

TEST(UpAndRunning, WritesTheStatesItKnowsAndCreatesTheKey) {
    RegDeleteTreeW(HKEY_CURRENT_USER, kOstwickStateKey);
    ASSERT_EQ(storedState(), -1);
    struct Step {
        int state;
        int answer;
        long stored;
    } steps[] = {
        {2, 0, 2}, {1, 0, 1}, {5, -1, 1}, {-1, -1, 1}, {0, 0, 0}, {2, 0, 2},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(OstwickPlugin::SetUpAndRunning(step.state), step.answer) << step.state;
        EXPECT_EQ(storedState(), step.stored) << step.state;
    }
}

TEST(UpAndRunning, AnotherProcessReadsRunningThenNotRunning) {
    for (int state : {2, 0}) {
        ASSERT_EQ(OstwickPlugin::SetUpAndRunning(state), 0);
        EXPECT_EQ(win32testing::spawnChild("readUpAndRunning").wait(), state);
    }
}

} // namespace
