// Two simulated machines on one computer, each running the whole scenario at
// the same time: each machine's watcher, Lync check and shut-down see only
// that machine's processes, so both runs succeed.
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

std::string accountOf(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs the scenario on this process's machine, its account written to
// `account`: whether every step happened, without a sanitizer's report.
bool runScenario(const std::string& account) {
    std::string line = "OSTWICK_TIME_SCALE=10 '" + win32testing::programFolder() +
                       "/ostwick-scenario' > '" + account + "' 2>&1";
    int status = std::system(line.c_str());
    std::string text = accountOf(account);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 &&
           text.find("Sanitizer") == std::string::npos &&
           text.find("runtime error:") == std::string::npos;
}

WIN32_TEST_CHILD(scenario) {
    return runScenario(args[0]) ? 0 : 1;
}

TEST(Machines, TwoScenariosRunSideBySideEachOnItsOwnMachine) {
    const std::string account = win32testing::machineRoot() + "/account.txt";
    const std::string otherAccount = win32testing::machineRoot() + "/other-account.txt";
    auto other = win32testing::spawnChildOnItsOwnMachine("scenario", {otherAccount});
    EXPECT_TRUE(runScenario(account)) << accountOf(account);
    EXPECT_EQ(other.wait(), 0) << accountOf(otherAccount);
}

} // namespace
