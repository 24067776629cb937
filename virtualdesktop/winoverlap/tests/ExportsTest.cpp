// The shared library as its users see it: it exports the two createInstance
// functions and nothing else, and an instance made through them starts the
// hook programs when its process is the first.
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <WinOverlap.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "HookPrograms.h"

namespace {

bool isSanitizerName(const std::string& name) {
    for (const char* prefix :
         {"__asan", "___asan", "__ubsan", "__sanitizer", "__tsan", "__odr_asan"})
        if (name.rfind(prefix, 0) == 0)
            return true;
    return false;
}

std::set<std::string> exportedNames() {
    std::set<std::string> names;
    const std::string command = "nm -D --defined-only '" WINOVERLAP_LIBRARY "' | c++filt";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return names;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe)) {
        std::string text(line);
        // "<address> <type> <name>", the name possibly with spaces.
        size_t first = text.find(' '), second = text.find(' ', first + 1);
        if (second == std::string::npos)
            continue;
        std::string name = text.substr(second + 1);
        while (!name.empty() && (name.back() == '\n' || name.back() == '\r'))
            name.pop_back();
        if (!isSanitizerName(name))
            names.insert(name);
    }
    pclose(pipe);
    return names;
}

TEST(WinOverlapLibrary, ExportsOnlyTheTwoCreateInstanceFunctions) {
    EXPECT_EQ(
        (std::set<std::string>{"WinOverlap::createInstance()",
                               "WinOverlap::createInstance(std::__cxx11::basic_string<wchar_t, "
                               "std::char_traits<wchar_t>, std::allocator<wchar_t> > const&)"}),
        exportedNames());
}

TEST(WinOverlapLibrary, TheFirstProcessStartsTheHookProgramsFromTheGivenFolder) {
    overlaptest::HookFolder folder;
    folder.install("x32HookRelay.exe");
    folder.install("x64HookRelay.exe");
    CompatWin32_SetMachineSetting("windows.wow64", "true");
    std::unique_ptr<WinOverlap> first(WinOverlap::createInstance(folder.widePath()));
    ASSERT_NE(nullptr, first);
    EXPECT_EQ((std::vector<std::string>{"x32HookRelay.exe", "x64HookRelay.exe"}),
              folder.startsOnce(2));
    // A second instance is not the first: nothing more is started.
    std::unique_ptr<WinOverlap> second(WinOverlap::createInstance(folder.widePath()));
    ASSERT_NE(nullptr, second);
    EXPECT_TRUE(second->registerWindow(reinterpret_cast<HWND>(uintptr_t(0x20000))));
    EXPECT_TRUE(first->unregisterWindow(reinterpret_cast<HWND>(uintptr_t(0x20000))));
    second.reset();
    first.reset();
    EXPECT_EQ((std::vector<std::string>{"x32HookRelay.exe", "x64HookRelay.exe"}), folder.starts());
    folder.quit();
    CompatWin32_SetMachineSetting("windows.wow64", nullptr);
}

TEST(WinOverlapLibrary, AnInstanceFromTheHostProgramsFolderWorks) {
    std::unique_ptr<WinOverlap> overlap(WinOverlap::createInstance());
    ASSERT_NE(nullptr, overlap);
    EXPECT_TRUE(overlap->registerWindow(reinterpret_cast<HWND>(uintptr_t(0x20000))));
    EXPECT_TRUE(overlap->unregisterWindow(reinterpret_cast<HWND>(uintptr_t(0x20000))));
}

// How many instances the child below makes and releases before it ends.
const int kReleasedWhileLaunching = 8;

// The instance a child leaves to the process's end: still reachable then.
WinOverlap* volatile leftAtExit = nullptr;

size_t threadsOfThisProcess() {
    size_t count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

// Makes and releases instances from a folder without the hook programs, so
// that each one's launcher is still retrying when the instance goes: the
// launcher must end with it. Then ends the process as a program does,
// through exit and its static destructors, with no instance left
// ("release") or with one ("leave"): no thread of the library may run on
// into the destruction of the process's static objects.
WIN32_TEST_CHILD(endWhileLaunching) {
    const std::wstring folder(args[0].begin(), args[0].end());
    // The system's own helper threads are made by the first instance.
    delete WinOverlap::createInstance(folder);
    const size_t threads = threadsOfThisProcess();
    for (int made = 1; made < kReleasedWhileLaunching; ++made)
        delete WinOverlap::createInstance(folder);
    if (!win32testing::eventually([&] { return threadsOfThisProcess() <= threads; },
                                  std::chrono::seconds(10)))
        return 2; // a launcher outlived its instance (one runs on for 29 s)
    if (args[1] == "leave") {
        leftAtExit = WinOverlap::createInstance(folder);
        if (!leftAtExit)
            return 1;
    }
    std::exit(0);
}

TEST(WinOverlapLibrary, AProcessEndsCleanlyWhileItsHookLauncherIsRetrying) {
    overlaptest::HookFolder folder; // empty: every start fails and is retried
    for (const char* how : {"release", "leave"}) {
        SCOPED_TRACE(how);
        EXPECT_EQ(0, win32testing::spawnChild("endWhileLaunching", {folder.path(), how}).wait());
        EXPECT_TRUE(folder.starts().empty());
    }
}

} // namespace
