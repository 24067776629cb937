// The virtual-desktop scenario on this test's private simulated machine,
// with time running faster: every step must pass, and no child may report a
// sanitizer fault.
#include "ScenarioAccount.h"

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace {

using e2etest::readFile;

TEST(VirtualDesktopScenario, EveryStepPasses) {
    const std::string account = win32testing::machineRoot() + "/vd-account.txt";
    const std::string line = "OSTWICK_TIME_SCALE=5 '" + win32testing::programFolder() +
                             "/vd-scenario' > '" + account + "' 2>&1";
    const int status = std::system(line.c_str());
    const std::string text = readFile(account);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
    EXPECT_EQ(text.find("FAILED"), std::string::npos) << text;
    ASSERT_NO_FATAL_FAILURE(e2etest::expectEveryStepOk(
        text,
        {"Prepare a hosted desktop and register the agent (/rq)",
         "COM starts the agent with -Embedding", "The client's state arrives as DovrelCMessages",
         "The state comes again after DOVREL_STARTED",
         "The agent's authentication message says AUTHENTICATED",
         "A device list on DeviceManagerPull shows in the tray menu",
         "The chosen item comes back as eSetDevice",
         "Credentials reach the thin client and the protected file",
         "They come back after the settings stream reconnects",
         "The client's end is reported as NOT_AUTHENTICATED", "The agent ends after its client",
         "The agent's exit code is 0", "No child reported a sanitizer fault"}));
}

} // namespace
