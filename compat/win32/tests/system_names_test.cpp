// What a program finds under the system's own names: the system modules and
// their exports (IsWow64Process through "kernel32"), and registered window
// messages, one number per name for the whole machine.
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

typedef BOOL(WINAPI* IsWow64ProcessFunction)(HANDLE, PBOOL);

// IsWow64Process as a program finds it; null when kernel32 lacks it.
IsWow64ProcessFunction findIsWow64Process() {
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    if (!kernel)
        return nullptr;
    return reinterpret_cast<IsWow64ProcessFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
}

TEST(SystemModules, EverySystemNameIsOneLoadedModule) {
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    ASSERT_NE(nullptr, kernel);
    for (const wchar_t* name : {L"kernel32.dll", L"KERNEL32.DLL", L"Kernel32", L"user32",
                                L"advapi32.dll", L"ole32", L"OleAut32.dll", L"shell32"}) {
        SCOPED_TRACE(testing::Message() << "name " << static_cast<int>(wcslen(name)));
        EXPECT_EQ(kernel, GetModuleHandleW(name));
    }
    // Loading one takes a reference that FreeLibrary gives back; the module
    // stays, as the system's modules do.
    HMODULE loaded = LoadLibraryW(L"kernel32.dll");
    EXPECT_EQ(kernel, loaded);
    EXPECT_TRUE(FreeLibrary(loaded));
    EXPECT_EQ(kernel, GetModuleHandleW(L"kernel32"));
    // Its exports are compat's own functions.
    EXPECT_EQ(reinterpret_cast<void*>(&GetTickCount),
              reinterpret_cast<void*>(GetProcAddress(kernel, "GetTickCount")));
    // Names that only start or end like a system module are not one.
    for (const wchar_t* name : {L"kernel", L"kernel32.exe", L"xkernel32.dll", L"kernel32.dll.dll"}) {
        EXPECT_EQ(nullptr, GetModuleHandleW(name));
        EXPECT_EQ(ERROR_MOD_NOT_FOUND, GetLastError());
    }
}

TEST(SystemModules, IsWow64ProcessAnswersTheMachineSetting) {
    IsWow64ProcessFunction isWow64 = findIsWow64Process();
    ASSERT_NE(nullptr, isWow64);
    struct Case {
        const char* setting; // null: not set
        BOOL expected;
    } cases[] = {{nullptr, FALSE}, {"true", TRUE}, {"yes", TRUE}, {"1", TRUE}, {"false", FALSE},
                 {"maybe", FALSE}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting ? c.setting : "(unset)");
        CompatWin32_SetMachineSetting("windows.wow64", c.setting);
        BOOL wow64 = 2;
        ASSERT_TRUE(isWow64(GetCurrentProcess(), &wow64));
        EXPECT_EQ(c.expected, wow64);
    }
    CompatWin32_SetMachineSetting("windows.wow64", nullptr);
}

TEST(SystemModules, IsWow64ProcessRefusesBadArguments) {
    BOOL wow64 = FALSE;
    EXPECT_FALSE(IsWow64Process(GetCurrentProcess(), nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_FALSE(IsWow64Process(nullptr, &wow64));
    EXPECT_EQ(ERROR_INVALID_HANDLE, GetLastError());
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_FALSE(IsWow64Process(event, &wow64));
    CloseHandle(event);
    // Another process's handle is asked about like this one's.
    HANDLE self = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId());
    ASSERT_NE(nullptr, self);
    CompatWin32_SetMachineSetting("windows.wow64", "true");
    EXPECT_TRUE(IsWow64Process(self, &wow64));
    EXPECT_TRUE(wow64);
    CompatWin32_SetMachineSetting("windows.wow64", nullptr);
    CloseHandle(self);
}

TEST(SystemModules, AHiddenExportIsAbsentUntilShownAgain) {
    CompatWin32_HideSystemExport("IsWow64Process", TRUE);
    EXPECT_EQ(nullptr, findIsWow64Process());
    EXPECT_EQ(ERROR_PROC_NOT_FOUND, GetLastError());
    // Other exports are still found.
    EXPECT_NE(nullptr, GetProcAddress(GetModuleHandleW(L"kernel32"), "GetTickCount"));
    CompatWin32_HideSystemExport("IsWow64Process", FALSE);
    EXPECT_NE(nullptr, findIsWow64Process());
}

// Registers the names args[1..] in that order and writes their numbers,
// one a line, to the file args[0].
WIN32_TEST_CHILD(registerMessages) {
    std::ofstream out(args[0]);
    for (size_t i = 1; i < args.size(); ++i) {
        std::wstring name(args[i].begin(), args[i].end());
        out << RegisterWindowMessageW(name.c_str()) << "\n";
    }
    return out.good() ? 0 : 1;
}

std::vector<UINT> numbersIn(const std::string& path) {
    std::ifstream in(path);
    std::vector<UINT> numbers;
    for (UINT number; in >> number;)
        numbers.push_back(number);
    return numbers;
}

TEST(RegisteredMessages, OneNumberPerNameInTheRegisteredRange) {
    UINT taskbar = RegisterWindowMessageW(L"TaskbarCreated");
    EXPECT_GE(taskbar, 0xC000u);
    EXPECT_LE(taskbar, 0xFFFFu);
    EXPECT_EQ(taskbar, RegisterWindowMessageW(L"TaskbarCreated"));
    EXPECT_EQ(taskbar, RegisterWindowMessageW(L"TASKBARCREATED"));
    EXPECT_EQ(taskbar, RegisterWindowMessageW(L"taskbarcreated"));
    UINT other = RegisterWindowMessageW(L"WM_WINHOOK");
    EXPECT_NE(taskbar, other);
    EXPECT_GE(other, 0xC000u);
    // Letter case is forgiven beyond ASCII too.
    EXPECT_EQ(RegisterWindowMessageW(L"\u00e9tat"), RegisterWindowMessageW(L"\u00c9TAT"));
}

TEST(RegisteredMessages, BadNamesGetNoNumber) {
    EXPECT_EQ(0u, RegisterWindowMessageW(nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(0u, RegisterWindowMessageW(L""));
    EXPECT_EQ(0u, RegisterWindowMessageW(std::wstring(256, L'x').c_str()));
    EXPECT_NE(0u, RegisterWindowMessageW(std::wstring(255, L'x').c_str()));
}

TEST(RegisteredMessages, EveryProcessOfTheMachineGetsTheSameNumbers) {
    const std::string answers = win32testing::machineRoot() + "/message-numbers";
    UINT first = RegisterWindowMessageW(L"Overlap.First");
    // A child registers a name this process knows and two it does not.
    auto child = win32testing::spawnChild("registerMessages",
                                          {answers, "Overlap.Second", "overlap.first", "Third"});
    ASSERT_EQ(0, child.wait());
    std::vector<UINT> seen = numbersIn(answers);
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(first, seen[1]);
    // The names the child added outlive it, with the child's numbers.
    EXPECT_EQ(seen[0], RegisterWindowMessageW(L"OVERLAP.SECOND"));
    EXPECT_EQ(seen[2], RegisterWindowMessageW(L"third"));
    EXPECT_EQ(3u, std::set<UINT>(seen.begin(), seen.end()).size());
    // A later process agrees again.
    auto later = win32testing::spawnChild("registerMessages", {answers, "third", "Overlap.First"});
    ASSERT_EQ(0, later.wait());
    EXPECT_EQ((std::vector<UINT>{seen[2], first}), numbersIn(answers));
}

TEST(RegisteredMessages, ThreadsRegisteringOneNewNameAgree) {
    constexpr int kThreads = 8;
    std::vector<UINT> numbers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&numbers, i] {
            numbers[i] = RegisterWindowMessageW(i % 2 ? L"Overlap.Race" : L"OVERLAP.RACE");
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_NE(0u, numbers[0]);
    EXPECT_EQ(1u, std::set<UINT>(numbers.begin(), numbers.end()).size());
}

} // namespace
