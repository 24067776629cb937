// The operating-system version a machine reports, as machine.conf sets it.
#include <windows.h>
#include <win32_testing.h>

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

// Checks GetVersionExW against args "major minor build" in both structure
// sizes.
WIN32_TEST_CHILD(reportVersion) {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info;
    if (!GetVersionExW(&info))
        return 2;
    if (info.dwMajorVersion != std::stoul(args[0]) || info.dwMinorVersion != std::stoul(args[1]) ||
        info.dwBuildNumber != std::stoul(args[2]) || info.dwPlatformId != VER_PLATFORM_WIN32_NT)
        return 3;
    OSVERSIONINFOEXW ex{};
    ex.dwOSVersionInfoSize = sizeof ex;
    if (!GetVersionExW(reinterpret_cast<LPOSVERSIONINFOW>(&ex)) ||
        ex.dwMajorVersion != info.dwMajorVersion || ex.wProductType != VER_NT_WORKSTATION)
        return 4;
    return 0;
}

TEST(CoreVersion, MachineConfSetsTheVersion) {
    struct Case {
        const char* setting; // null: no such line
        const char* major;
        const char* minor;
        const char* build;
    } cases[] = {
        {nullptr, "6", "1", "7601"},        {"5.1.2600", "5", "1", "2600"},
        {"10.0.19045", "10", "0", "19045"}, {"6.2", "6", "2", "0"},
        {"six", "6", "1", "7601"},          {"5.1.2600 SP3", "6", "1", "7601"},
    };
    for (const Case& c : cases) {
        char pattern[] = "/tmp/ostwick-version-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        std::ofstream conf(std::string(pattern) + "/machine.conf");
        if (c.setting)
            conf << "windows.version = " << c.setting << "\n";
        conf.close();
        EXPECT_EQ(0, win32testing::spawnChild("reportVersion", {c.major, c.minor, c.build},
                                              {{"OSTWICK_MACHINE_ROOT", pattern}})
                         .wait())
            << (c.setting ? c.setting : "(absent)");
        std::filesystem::remove_all(pattern);
    }
}

TEST(CoreVersion, WrongStructureSizeIsRefused) {
    OSVERSIONINFOW info{};
    info.dwOSVersionInfoSize = sizeof info - 4;
    EXPECT_FALSE(GetVersionExW(&info));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_FALSE(GetVersionExW(nullptr));
}

} // namespace
