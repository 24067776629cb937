// The names of the user and the computer, from the simulated machine's settings.
#include <windows.h>
#include <win32/control.h>

#include <gtest/gtest.h>
#include <string>

namespace {

TEST(SystemNames, UserNameFromTheSettingOrTheAccount) {
    CompatWin32_SetMachineSetting("user.name", "b\xc3\xb6rje");
    WCHAR buffer[UNLEN + 1];
    DWORD size = 3;
    EXPECT_FALSE(GetUserNameW(buffer, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(size, 6u);
    size = UNLEN + 1;
    ASSERT_TRUE(GetUserNameW(buffer, &size));
    EXPECT_EQ(size, 6u) << "with the terminator";
    EXPECT_EQ(std::wstring(buffer), L"b\u00f6rje");

    CompatWin32_SetMachineSetting("user.name", nullptr);
    size = UNLEN + 1;
    ASSERT_TRUE(GetUserNameW(buffer, &size));
    EXPECT_GT(size, 1u);
    EXPECT_NE(std::wstring(buffer), L"b\u00f6rje");
}

TEST(SystemNames, DnsDomainIsEmptyOutsideAnyDomain) {
    char buffer[255];
    DWORD size = sizeof buffer;
    CompatWin32_SetMachineSetting("computer.dnsdomain", nullptr);
    ASSERT_TRUE(GetComputerNameExA(ComputerNameDnsDomain, buffer, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_STREQ(buffer, "");

    CompatWin32_SetMachineSetting("computer.dnsdomain", "corp.example");
    size = 4;
    EXPECT_FALSE(GetComputerNameExA(ComputerNameDnsDomain, buffer, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_MORE_DATA));
    EXPECT_EQ(size, 13u);
    ASSERT_TRUE(GetComputerNameExA(ComputerNameDnsDomain, buffer, &size));
    EXPECT_EQ(size, 12u);
    EXPECT_STREQ(buffer, "corp.example");

    WCHAR wide[300];
    DWORD wideSize = 300;
    ASSERT_TRUE(GetComputerNameExW(ComputerNameDnsFullyQualified, wide, &wideSize));
    EXPECT_NE(std::wstring(wide).find(L".corp.example"), std::wstring::npos);
    size = sizeof buffer;
    EXPECT_FALSE(GetComputerNameExA(ComputerNameNetBIOS, buffer, &size));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
    CompatWin32_SetMachineSetting("computer.dnsdomain", nullptr);
}

} // namespace
