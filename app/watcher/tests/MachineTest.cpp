// The watcher's machine services: registry reads on the test's private
// machine, real programs started and waited for, and helper threads.
#include "Machine.h"

#include <win32_testing.h>

#include <gtest/gtest.h>

namespace ostwick::watcher {
namespace {

void writeKey(HKEY root, const std::wstring& path, const wchar_t* name, DWORD type,
              const void* data, DWORD bytes) {
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr,
                                             &key, nullptr));
    ASSERT_EQ(ERROR_SUCCESS,
              RegSetValueExW(key, name, 0, type, static_cast<const BYTE*>(data), bytes));
    RegCloseKey(key);
}

TEST(WatcherMachine, RegistryReadsWholeValuesAndLeavesMissingOnesAlone) {
    MachineRegistry registry;
    std::wstring folder = L"C:\\" + std::wstring(700, L'k') + L"\\";
    writeKey(HKEY_LOCAL_MACHINE, kInstallKeys[1], L"InstallDir", REG_SZ, folder.c_str(),
             DWORD((folder.size() + 1) * sizeof(wchar_t)));
    DWORD two = 2;
    writeKey(HKEY_CURRENT_USER, kProductStateKey, L"UpAndRunning", REG_DWORD, &two, sizeof two);

    std::wstring read = L"unchanged";
    EXPECT_FALSE(registry.readString(HKEY_LOCAL_MACHINE, kInstallKeys[0], L"InstallDir", &read));
    EXPECT_EQ(L"unchanged", read);
    ASSERT_TRUE(registry.readString(HKEY_LOCAL_MACHINE, kInstallKeys[1], L"InstallDir", &read));
    EXPECT_EQ(folder, read);

    DWORD value = 7;
    EXPECT_FALSE(registry.readUpAndRunning(HKEY_CURRENT_USER, kLyncStateKeys[0], &value));
    EXPECT_EQ(7u, value);
    ASSERT_TRUE(registry.readUpAndRunning(HKEY_CURRENT_USER, kProductStateKey, &value));
    EXPECT_EQ(2u, value);
}

TEST(WatcherMachine, ProgramIsStartedAndWaitedFor) {
    MachineClock clock;
    MachineProcessTable processes;
    MachineRegistry registry;
    MachineLauncher launcher;
    Watcher watcher(clock, processes, registry, launcher);
    EXPECT_EQ(0u, watcher.startProgramAndWait(L"", -1, L"/bin/true"));
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND),
              watcher.startProgramAndWait(L"", -1, L"/nonexistent/Ostwick.exe"));
}

TEST(WatcherMachine, HelperThreadsRun) {
    MachineClock clock;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_TRUE(clock.startThread([done] { SetEvent(done); }));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(done, INFINITE));
    CloseHandle(done);
}

} // namespace
} // namespace ostwick::watcher
