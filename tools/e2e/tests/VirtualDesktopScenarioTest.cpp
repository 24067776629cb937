// The virtual-desktop scenario on this test's private simulated machine,
// with time running faster: every step must pass, and no child may report a
// sanitizer fault.
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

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
    for (const char* step :
         {"Prepare a hosted desktop and register the agent (/rq)",
          "COM starts the agent with -Embedding", "The client's state arrives as DovrelCMessages",
          "The state comes again after DOVREL_STARTED",
          "The agent's authentication message says AUTHENTICATED",
          "A device list on DeviceManagerPull shows in the tray menu",
          "The chosen item comes back as eSetDevice",
          "Credentials reach the thin client and the protected file",
          "They come back after the settings stream reconnects",
          "The client's end is reported as NOT_AUTHENTICATED", "The agent ends after its client",
          "No child reported a sanitizer fault"}) {
        const size_t at = text.find(step);
        ASSERT_NE(at, std::string::npos) << "step missing: " << step << "\n" << text;
        const size_t end = text.find('\n', at);
        EXPECT_NE(text.substr(at, end - at).find(" ok"), std::string::npos)
            << "step failed: " << step << "\n"
            << text;
    }
}

} // namespace
