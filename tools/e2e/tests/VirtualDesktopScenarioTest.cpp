// The virtual-desktop scenario on this test's private simulated machine,
// with time running faster: every step must pass, and no child may report a
// sanitizer fault; a child that has ended fails the step that writes to it.
#include "ScenarioAccount.h"

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace {

using e2etest::readFile;

// Runs the scenario on this test's machine with time running faster and
// checks its account: every step ok, no fault reported by any program.
// Returns the account.
std::string expectAllStepsPass(const std::string& account) {
    const std::string line = "OSTWICK_TIME_SCALE=5 '" + win32testing::programFolder() +
                             "/vd-scenario' > '" + account + "' 2>&1";
    const int status = std::system(line.c_str());
    const std::string text = readFile(account);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
    EXPECT_EQ(text.find("FAILED"), std::string::npos) << text;
    e2etest::expectEveryStepOk(
        text,
        {"Prepare a hosted desktop and register the agent (/rq)",
         "The client stand-in starts the library and reports its state",
         "COM starts the agent with -Embedding", "The client's state arrives as DovrelCMessages",
         "The state comes again after DOVREL_STARTED",
         "The agent's authentication message says AUTHENTICATED",
         "A device list on DeviceManagerPull shows in the tray menu",
         "The chosen item comes back as eSetDevice",
         "Credentials reach the thin client and the protected file",
         "They come back after the settings stream reconnects",
         "The client's end is reported as NOT_AUTHENTICATED", "The agent ends after its client",
         "The agent's exit code is 0", "No child reported a sanitizer fault"});
    EXPECT_NE(text.find("DONE: 14 steps, 0 failed."), std::string::npos) << text;
    return text;
}

TEST(VirtualDesktopScenario, EveryStepPasses) {
    expectAllStepsPass(win32testing::machineRoot() + "/vd-account.txt");
}

// A hosted desktop used before: the second run finds the first one's last
// menu on the machine's screen, its stored credentials (which the agent
// sends as it starts) and its registration, and passes as the first did.
TEST(VirtualDesktopScenario, ASecondRunOnTheSameMachinePassesToo) {
    expectAllStepsPass(win32testing::machineRoot() + "/vd-first.txt");
    if (HasFailure())
        return;
    const std::string second = expectAllStepsPass(win32testing::machineRoot() + "/vd-second.txt");
    // It did run on what the first one left.
    EXPECT_NE(second.find("the settings file holds credentials of alice from an earlier run"),
              std::string::npos)
        << second;
}

// The thin-client simulator ends once the client's state has reached it
// (the scenario's test switch ends it there); the next step writes to it.
// That step fails and says why, and the scenario ends with its account and
// exit code 1 instead of dying of SIGPIPE.
TEST(VirtualDesktopScenario, AThinClientThatHasEndedFailsTheStepThatWritesToIt) {
    const std::string account = win32testing::machineRoot() + "/vd-ended.txt";
    const std::string line = "VD_SCENARIO_TEST_END_THIN_CLIENT=1 OSTWICK_TIME_SCALE=5 '" +
                             win32testing::programFolder() + "/vd-scenario' > '" + account +
                             "' 2>&1";
    const int status = std::system(line.c_str());
    const std::string text = readFile(account);
    // The shell gives 128 + the signal for a program a signal ended.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << text;
    ASSERT_NO_FATAL_FAILURE(e2etest::expectEveryStepOk(
        text, {"Prepare a hosted desktop and register the agent (/rq)",
               "The client stand-in starts the library and reports its state",
               "COM starts the agent with -Embedding",
               "The client's state arrives as DovrelCMessages"}));
    const size_t failed = text.find("[ 5] The state comes again after DOVREL_STARTED");
    ASSERT_NE(failed, std::string::npos) << text;
    const std::string step = text.substr(failed, text.find("\n[", failed + 1) - failed);
    EXPECT_NE(step.find("FAILED"), std::string::npos) << text;
    EXPECT_NE(step.find("dovrel-thinclient did not take \"send DovrelQ "), std::string::npos)
        << text;
    EXPECT_NE(step.find("it has ended"), std::string::npos) << text;
    EXPECT_NE(text.find("FAILED: 5 steps, 1 failed."), std::string::npos) << text;
}

} // namespace
