// The end-to-end scenario on this test's private simulated machine, with
// time running faster: every step must happen, as the account and the log
// show.
#include "ScenarioAccount.h"

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/wait.h>

namespace {

using e2etest::readFile;

// Runs the scenario on this test's machine with time running faster and
// checks its account: every step ok, no fault reported by any program.
void expectAllStepsPass(const std::string& account) {
    std::string line = "OSTWICK_TIME_SCALE=10 '" + win32testing::programFolder() +
                       "/ostwick-scenario' > '" + account + "' 2>&1";
    int status = std::system(line.c_str());
    std::string text = readFile(account);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // The programs' own faults reach the account through their error output.
    EXPECT_EQ(text.find("Sanitizer"), std::string::npos) << text;
    EXPECT_EQ(text.find("runtime error:"), std::string::npos) << text;
    ASSERT_NO_FATAL_FAILURE(e2etest::expectEveryStepOk(
        text, {"Prepare the simulated machine", "Lync starts",
               "OstwickWatcher starts ostwick, the runtime and the plugins", "The user signs in",
               "Call a contact with one number", "Call a contact with several numbers",
               "Call several contacts: one conference", "Request a meeting with two contacts",
               "Search the contacts as the user types", "A contact's presence changes in Lync",
               "The user's own call: on-the-phone presence, do not disturb",
               "An incoming call pops the caller's page",
               "Click-to-call from a browser in another process",
               "A chat and a meeting invitation over Lync IM",
               "ostwick ends abruptly; the watcher restarts it", "Orderly shut-down"}));
    EXPECT_NE(text.find("16 steps, 0 failed"), std::string::npos) << text;
}

TEST(Scenario, EveryStepHappens) {
    ASSERT_NO_FATAL_FAILURE(expectAllStepsPass(win32testing::machineRoot() + "/account.txt"));

    // The log tells the same story: the five plugins, the adapter's feature
    // set and its presence, the browser pop and Lync IM, in order.
    std::string log = readFile(win32testing::machineRoot() + "/logs/ostwick.log");
    size_t at = 0;
    for (const char* entry : {"Starting new instance of Ostwick", "Loaded plugin Ostwick",
                              "Loaded plugin DialLink", "Loaded plugin IMOstwick",
                              "Loaded plugin Theme", "Loaded plugin UrlPop",
                              "OstwickPlugin loggedIn...", "StartFeatureSet: type: 1200",
                              "Making a call with number+15550102000", "Call from first label.",
                              "Creating a conference.", "Presence update from: anna@example.com",
                              "UrlPopPlugin::OnCallStateChange, call recieved: data = "
                              "sip:carol@example.com",
                              "Starting new instance of Ostwick", "Ostwick is shutting down"}) {
        at = log.find(entry, at);
        ASSERT_NE(at, std::string::npos) << "missing from the log, or out of order: " << entry;
        ++at;
    }
}

// A user's machine has been used before: a second run on the machine the
// first one used, with its log, registry and files, passes as the first did.
TEST(Scenario, ASecondRunOnTheSameMachinePassesToo) {
    ASSERT_NO_FATAL_FAILURE(expectAllStepsPass(win32testing::machineRoot() + "/first.txt"));
    ASSERT_NO_FATAL_FAILURE(expectAllStepsPass(win32testing::machineRoot() + "/second.txt"));
}

} // namespace
