// The client utilities' start-up helpers: the program's folder and the
// command line kept for the framework.
#include <pellumutils/CommandLineHelper.h>
#include <pellumutils/EnvironmentUtils.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <string>

TEST(ClientUtils, LocationOfExecutableIsTheProgramsFolder) {
    std::string folder = win32testing::programFolder();
    EXPECT_EQ(std::wstring(folder.begin(), folder.end()),
              pellumutils::EnvironmentUtils::getLocationOfExecutable());
}

TEST(ClientUtils, SubmittedCommandLineIsKeptUnlessReplaced) {
    EXPECT_EQ(L"", pellumutils::CommandLineHelper::getCommandLine());
    std::wstring first = L"-placecall Contacts=<sip:a@b>";
    std::wstring second = L"-schedualmeeting Contacts=<sip:c@d>";
    std::wstring third = L"";
    pellumutils::CommandLineHelper::submitCommandLine(first, false);
    pellumutils::CommandLineHelper::submitCommandLine(second, false);
    EXPECT_EQ(first, pellumutils::CommandLineHelper::getCommandLine());
    pellumutils::CommandLineHelper::submitCommandLine(third, true);
    EXPECT_EQ(third, pellumutils::CommandLineHelper::getCommandLine());
}
