// The product's up-and-running flag, as other processes (the watcher) read it.
#include "OstwickPlugin.h"
#include "PartsSupport.h"

#include <win32_testing.h>
#include <windows.h>

#include <gtest/gtest.h>

namespace {

using plugin_test::upAndRunning;

// Another process reads the value: its exit code is the value, 100 when
// there is none.
WIN32_TEST_CHILD(readUpAndRunning) {
    long state = upAndRunning();
    return state < 0 ? 100 : int(state);
}

TEST(UpAndRunning, WritesTheStatesItKnowsAndCreatesTheKey) {
    RegDeleteTreeW(HKEY_CURRENT_USER, plugin_test::kStateKey);
    ASSERT_EQ(upAndRunning(), -1);
    struct Step {
        int state;
        int answer;
        long stored;
    } steps[] = {
        {2, 0, 2}, {1, 0, 1}, {5, -1, 1}, {-1, -1, 1}, {0, 0, 0}, {2, 0, 2},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(OstwickPlugin::SetUpAndRunning(step.state), step.answer) << step.state;
        EXPECT_EQ(upAndRunning(), step.stored) << step.state;
    }
}

TEST(UpAndRunning, AnotherProcessReadsRunningThenNotRunning) {
    for (int state : {2, 0}) {
        ASSERT_EQ(OstwickPlugin::SetUpAndRunning(state), 0);
        EXPECT_EQ(win32testing::spawnChild("readUpAndRunning").wait(), state);
    }
}

} // namespace
