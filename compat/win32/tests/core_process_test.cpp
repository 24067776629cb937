// Processes and modules: finding programs by image name on this simulated machine only,
// starting, waiting, exit codes, loading libraries.
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

std::wstring lyncPath() {
    return wide(win32testing::programFolder() + "/core_test_programs/lync");
}

// The ids of this machine's processes with the image name, found as a caller finds them.
std::vector<DWORD> processesNamed(const std::wstring& imageName) {
    std::vector<DWORD> ids(1024);
    DWORD bytes = 0;
    for (;;) {
        if (!EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes))
            return {};
        if (bytes / sizeof(DWORD) < ids.size())
            break;
        ids.resize(ids.size() * 2);
    }
    std::vector<DWORD> named;
    for (size_t i = 0; i < bytes / sizeof(DWORD); ++i) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, ids[i]);
        if (!process)
            continue;
        HMODULE module;
        DWORD needed;
        wchar_t name[MAX_PATH] = L"<unknown>";
        if (EnumProcessModules(process, &module, sizeof module, &needed)) {
            GetModuleBaseNameW(process, module, name, MAX_PATH);
        }
        CloseHandle(process);
        if (wcscasecmp(name, imageName.c_str()) == 0)
            named.push_back(ids[i]);
    }
    return named;
}

bool isProcessRunning(const std::wstring& imageName) {
    return !processesNamed(imageName).empty();
}

bool listed(DWORD id) {
    std::vector<DWORD> ids(4096);
    DWORD bytes = 0;
    if (!EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes))
        return false;
    ids.resize(bytes / sizeof(DWORD));
    return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Whether OpenProcess refuses the id as it refuses an id no process has.
bool unknownId(DWORD id) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    if (process) {
        CloseHandle(process);
        return false;
    }
    return GetLastError() == DWORD(ERROR_INVALID_PARAMETER);
}

// Starts a program that runs until it is ended.
PROCESS_INFORMATION startProgram(const std::string& program) {
    std::wstring line = L"\"" + wide(program) + L"\" 0 600000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        nullptr, &startup, &info))
        info = PROCESS_INFORMATION{};
    return info;
}

void endProgram(PROCESS_INFORMATION& info) {
    if (!info.hProcess)
        return;
    TerminateProcess(info.hProcess, 0);
    WaitForSingleObject(info.hProcess, 10000);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    info = PROCESS_INFORMATION{};
}

// Waits (bounded, generously) until the file exists.
bool fileAppears(const std::string& path) {
    for (int i = 0; i < 120000 && !std::filesystem::exists(path); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::filesystem::exists(path);
}

// Copies of the "lync" program named "lync" and "ostwick" in a folder of this machine.
std::string programsFolder() {
    std::string folder = win32testing::machineRoot() + "/programs";
    std::filesystem::create_directories(folder);
    for (const char* name : {"lync", "ostwick"})
        std::filesystem::copy_file(win32testing::programFolder() + "/core_test_programs/lync",
                                   folder + "/" + name,
                                   std::filesystem::copy_options::overwrite_existing);
    return folder;
}

} // namespace

TEST(CoreProcesses, SpawnedLyncIsFoundAsLyncExeAndEndsWithItsCode) {
    std::wstring command = L"lync 0 20000";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(lyncPath().c_str(), command.data(), nullptr, nullptr, FALSE,
                               CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(processesNamed(L"lync.exe"), std::vector<DWORD>{info.dwProcessId});
    EXPECT_TRUE(isProcessRunning(L"LYNC.EXE"));
    EXPECT_FALSE(isProcessRunning(L"communicator.exe"));
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(DWORD(STILL_ACTIVE), code);
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(info.hProcess, 10));
    EXPECT_TRUE(TerminateProcess(info.hProcess, 9));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 10000));
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(9u, code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    EXPECT_FALSE(isProcessRunning(L"lync.exe"));

    // A path with ".exe" that the file does not have, waited for with its code.
    std::wstring withExe = lyncPath() + L".exe";
    std::wstring quick = L"\"lync.exe\" 7 0";
    ASSERT_TRUE(CreateProcessW(withExe.c_str(), quick.data(), nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &info));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 10000));
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(7u, code);
    HANDLE both[] = {info.hProcess, info.hThread};
    EXPECT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(2, both, TRUE, 0));
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);

    std::wstring missing = L"nothing";
    EXPECT_FALSE(CreateProcessW(L"/nonexistent/Ostwick.exe", missing.data(), nullptr, nullptr,
                                FALSE, 0, nullptr, nullptr, &startup, &info));
    EXPECT_EQ(DWORD(ERROR_FILE_NOT_FOUND), GetLastError());
}

// A second machine: starts its own "lync" and "ostwick" (args: the programs' folder), writes
// their ids to a file, checks that it sees them and not the first machine's (their ids follow),
// and ends them once the done file appears.
WIN32_TEST_CHILD(secondMachine) {
    const std::string folder = args[0], idsFile = args[1], doneFile = args[2];
    PROCESS_INFORMATION lync = startProgram(folder + "/lync");
    PROCESS_INFORMATION ostwick = startProgram(folder + "/ostwick");
    {
        std::ofstream(idsFile + ".part") << lync.dwProcessId << " " << ostwick.dwProcessId;
        std::filesystem::rename(idsFile + ".part", idsFile);
    }
    int code = 0;
    if (!lync.hProcess || !ostwick.hProcess)
        code = 2;
    else if (processesNamed(L"lync.exe") != std::vector<DWORD>{lync.dwProcessId})
        code = 3;
    else if (processesNamed(L"ostwick.exe") != std::vector<DWORD>{ostwick.dwProcessId})
        code = 4;
    for (size_t i = 3; i < args.size() && code == 0; ++i) {
        DWORD id = DWORD(std::stoul(args[i]));
        if (listed(id) || !unknownId(id))
            code = 5;
    }
    if (!fileAppears(doneFile) && code == 0)
        code = 6;
    endProgram(lync);
    endProgram(ostwick);
    return code;
}

TEST(CoreProcesses, EachMachineSeesOnlyItsOwnProcesses) {
    const std::string folder = programsFolder();
    PROCESS_INFORMATION lync = startProgram(folder + "/lync");
    PROCESS_INFORMATION ostwick = startProgram(folder + "/ostwick");
    ASSERT_NE(nullptr, lync.hProcess);
    ASSERT_NE(nullptr, ostwick.hProcess);
    const std::string idsFile = win32testing::machineRoot() + "/second-machine.ids";
    const std::string doneFile = win32testing::machineRoot() + "/second-machine.done";
    auto second = win32testing::spawnChildOnItsOwnMachine(
        "secondMachine", {folder, idsFile, doneFile, std::to_string(lync.dwProcessId),
                          std::to_string(ostwick.dwProcessId)});
    ASSERT_TRUE(fileAppears(idsFile));
    DWORD otherLync = 0, otherOstwick = 0;
    std::ifstream(idsFile) >> otherLync >> otherOstwick;
    ASSERT_NE(0u, otherLync);
    ASSERT_NE(0u, otherOstwick);

    // The second machine's programs run beside this machine's, under the same names.
    for (DWORD id : {otherLync, otherOstwick}) {
        EXPECT_EQ(0, kill(pid_t(id), 0)) << id;
        EXPECT_FALSE(listed(id)) << id;
        EXPECT_TRUE(unknownId(id)) << id;
    }
    EXPECT_EQ(processesNamed(L"lync.exe"), std::vector<DWORD>{lync.dwProcessId});
    EXPECT_EQ(processesNamed(L"ostwick.exe"), std::vector<DWORD>{ostwick.dwProcessId});
    std::ofstream(doneFile) << "done\n";
    EXPECT_EQ(0, second.wait()) << "the second machine saw this machine's processes, or not its own";
    endProgram(lync);
    endProgram(ostwick);
}

// What a program started with an environment naming another machine finds: 0 when it runs on
// its parent's machine all the same and sees its parent there.
WIN32_TEST_CHILD(reportMachine) {
    const char* expected = std::getenv("CORE_TEST_EXPECTED_ROOT");
    const char* parent = std::getenv("CORE_TEST_PARENT");
    if (!expected || !parent || std::string(CompatWin32_MachineRoot()) != expected)
        return 2;
    DWORD parentId = DWORD(std::stoul(parent));
    if (!listed(parentId) || unknownId(parentId))
        return 3;
    return 0;
}

TEST(CoreProcesses, ChildrenRunOnTheirParentsMachine) {
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::wstring block;
    for (const std::string& variable :
         {std::string("OSTWICK_TEST_CHILD=reportMachine"),
          std::string("OSTWICK_MACHINE_ROOT=/nonexistent/elsewhere"),
          std::string("XDG_RUNTIME_DIR=/nonexistent/runtime"),
          "CORE_TEST_EXPECTED_ROOT=" + win32testing::machineRoot(),
          "CORE_TEST_PARENT=" + std::to_string(GetCurrentProcessId())}) {
        block += wide(variable);
        block += L'\0';
    }
    block += L'\0';
    std::wstring line = L"\"" + wide(self) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(wide(self).c_str(), line.data(), nullptr, nullptr, FALSE,
                               CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &startup, &info));
    EXPECT_TRUE(listed(info.dwProcessId));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(info.hProcess, 120000));
    DWORD code = 99;
    EXPECT_TRUE(GetExitCodeProcess(info.hProcess, &code));
    EXPECT_EQ(0u, code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
}

// A process that is on no machine (started by other means) is neither listed nor opened until
// the process that started it adds it; an entry outlives nothing.
TEST(CoreProcesses, AProcessOfNoMachineIsSeenOnlyOnceAdded) {
    auto stranger =
        win32testing::spawnProgram("/bin/sleep", {"600"}, {{"OSTWICK_MACHINE_ROOT", ""}});
    const DWORD id = DWORD(stranger.pid());
    ASSERT_GT(stranger.pid(), 0);
    EXPECT_FALSE(listed(id));
    EXPECT_TRUE(unknownId(id));

    ASSERT_TRUE(CompatWin32_AddProcessToMachine(id));
    EXPECT_TRUE(listed(id));
    EXPECT_EQ(processesNamed(L"sleep.exe"), std::vector<DWORD>{id});
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, id);
    ASSERT_NE(nullptr, process);
    EXPECT_EQ(DWORD(WAIT_TIMEOUT), WaitForSingleObject(process, 0));

    stranger.kill();
    stranger.wait();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 10000));
    CloseHandle(process);
    EXPECT_FALSE(listed(id));
    EXPECT_FALSE(CompatWin32_AddProcessToMachine(id));
    const std::string table = std::string(CompatWin32_RuntimeDirectory()) + "/processes";
    for (const auto& entry : std::filesystem::directory_iterator(table))
        EXPECT_NE(entry.path().filename().string().rfind(std::to_string(id) + ".", 0), 0u)
            << "the ended process's entry is left";
}

TEST(CoreProcesses, CommandLinesSplitTheWindowsWay) {
    struct Case {
        const wchar_t* line;
        std::vector<std::wstring> args;
    };
    const Case cases[] = {
        {L"prog a b", {L"prog", L"a", L"b"}},
        {L"\"C:\\Program Files\\prog.exe\" -placecall \"Contacts=<sip:a@b>\"",
         {L"C:\\Program Files\\prog.exe", L"-placecall", L"Contacts=<sip:a@b>"}},
        {L"p a\\\\\\\"b c\\\\\"d e\" f\\g", {L"p", L"a\\\"b", L"c\\d e", L"f\\g"}},
        {L"p \"\" \"x\"\"y\"", {L"p", L"", L"x\"y"}},
        {L"p   trailing   ", {L"p", L"trailing"}},
    };
    for (const Case& c : cases) {
        int count = 0;
        LPWSTR* argv = CommandLineToArgvW(c.line, &count);
        ASSERT_NE(nullptr, argv);
        std::vector<std::wstring> got(argv, argv + count);
        EXPECT_EQ(c.args, got) << std::string(c.line, c.line + wcslen(c.line));
        LocalFree(argv);
    }
}

TEST(CoreModules, DllMainHearsTheFirstLoadAndTheLastFree) {
    std::string journal = win32testing::machineRoot() + "/dllmain.journal";
    setenv("CORE_TEST_PLUGIN_JOURNAL", journal.c_str(), 1);
    auto read = [&] {
        std::string text;
        if (FILE* f = std::fopen(journal.c_str(), "r")) {
            char buffer[256];
            while (std::fgets(buffer, sizeof buffer, f))
                text += buffer;
            std::fclose(f);
        }
        std::remove(journal.c_str());
        return text;
    };

    HMODULE first = LoadLibraryW(L"CoreTestPlugin.dll");
    HMODULE second = LoadLibraryW(L"CoreTestPlugin.dll");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    EXPECT_EQ("attach\n", read());
    EXPECT_TRUE(FreeLibrary(second));
    EXPECT_EQ("", read());
    EXPECT_TRUE(FreeLibrary(first));
    EXPECT_EQ("detach\n", read());

    // Refused: told of its detach, unloaded, and the load fails.
    setenv("CORE_TEST_PLUGIN_REFUSE", "1", 1);
    EXPECT_EQ(nullptr, LoadLibraryW(L"CoreTestPlugin.dll"));
    EXPECT_EQ(DWORD(ERROR_DLL_INIT_FAILED), GetLastError());
    EXPECT_EQ("attach\ndetach\n", read());
    EXPECT_EQ(nullptr, GetModuleHandleW(L"CoreTestPlugin.dll"));
    unsetenv("CORE_TEST_PLUGIN_REFUSE");
    unsetenv("CORE_TEST_PLUGIN_JOURNAL");
}

TEST(CoreModules, LoadedByWindowsNameFromTheProgramFolderOnly) {
    HMODULE module = LoadLibraryW(L"CoreTestPlugin.dll");
    ASSERT_NE(nullptr, module);
    EXPECT_EQ(module, LoadLibraryW(L"coretestplugin.DLL")); // letter case is forgiven
    EXPECT_TRUE(FreeLibrary(module));
    using Answer = int (*)();
    auto answer = reinterpret_cast<Answer>(GetProcAddress(module, "coreTestAnswer"));
    ASSERT_NE(nullptr, answer);
    EXPECT_EQ(42, answer());
    EXPECT_EQ(nullptr, GetProcAddress(module, "missing"));
    EXPECT_EQ(DWORD(ERROR_PROC_NOT_FOUND), GetLastError());

    HMODULE found = nullptr;
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                       GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                   reinterpret_cast<LPCWSTR>(answer), &found));
    EXPECT_EQ(module, found);
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::wstring file(path, length);
    EXPECT_EQ(wide(win32testing::programFolder() + "/libCoreTestPlugin.so"), file);
    // A buffer too short is filled and cut.
    wchar_t shortBuffer[8];
    EXPECT_EQ(8u, GetModuleFileNameW(module, shortBuffer, 8));
    EXPECT_EQ(DWORD(ERROR_INSUFFICIENT_BUFFER), GetLastError());
    EXPECT_EQ(7u, wcslen(shortBuffer));
    // The program's own addresses belong to the program.
    ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                                   reinterpret_cast<LPCWSTR>(&lyncPath), &found));
    EXPECT_EQ(GetModuleHandleW(nullptr), found);
    length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    EXPECT_EQ(wide(std::filesystem::read_symlink("/proc/self/exe").string()),
              std::wstring(path, length));
    EXPECT_TRUE(FreeLibrary(module));

    // Never from the current directory; by absolute path, yes.
    auto folder =
        std::filesystem::temp_directory_path() / ("ostwick-modules-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(win32testing::programFolder() + "/libCoreTestPlugin.so",
                               folder / "libCwdOnly.so");
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    EXPECT_EQ(nullptr, LoadLibraryW(L"CwdOnly.dll"));
    EXPECT_EQ(DWORD(ERROR_MOD_NOT_FOUND), GetLastError());
    std::filesystem::current_path(previous);
    HMODULE absolute = LoadLibraryW(wide((folder / "CwdOnly.dll").string()).c_str());
    EXPECT_NE(nullptr, absolute);
    if (absolute)
        FreeLibrary(absolute);

    // A module another loader opened by a relative name (as a script's
    // dlopen does) is still named by its full path, from any directory.
    std::filesystem::current_path(folder.parent_path());
    void* relative = dlopen((folder.filename() / "libCwdOnly.so").c_str(), RTLD_NOW);
    ASSERT_NE(nullptr, relative);
    std::filesystem::current_path(previous);
    length = GetModuleFileNameW(static_cast<HMODULE>(relative), path, MAX_PATH);
    EXPECT_EQ(wide(std::filesystem::canonical(folder / "libCwdOnly.so").string()),
              std::wstring(path, length));
    dlclose(relative);
    std::filesystem::remove_all(folder);
}

// A pinned module stays loaded, and hears no detach, whatever FreeLibrary
// calls follow; each way of asking for the handle keeps its own count.
TEST(CoreModules, PinnedModulesStayLoadedUntilTheProcessEnds) {
    auto folder =
        std::filesystem::temp_directory_path() / ("ostwick-pin-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    std::string journal = (folder / "journal").string();
    setenv("CORE_TEST_PLUGIN_JOURNAL", journal.c_str(), 1);
    auto read = [&] {
        std::string text;
        if (FILE* f = std::fopen(journal.c_str(), "r")) {
            char buffer[64];
            while (std::fgets(buffer, sizeof buffer, f))
                text += buffer;
            std::fclose(f);
        }
        std::remove(journal.c_str());
        return text;
    };
    using Answer = int (*)();
    enum class Ask { FromAddressPinned, ByNamePinned, FromAddressCounted, Unchanged };
    struct Case {
        const char* file;
        Ask ask;
        bool staysLoaded;
    } cases[] = {
        {"libPinnedByAddress.so", Ask::FromAddressPinned, true},
        {"libPinnedByName.so", Ask::ByNamePinned, true},
        {"libCounted.so", Ask::FromAddressCounted, false},
        {"libUnchanged.so", Ask::Unchanged, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        std::filesystem::copy_file(win32testing::programFolder() + "/libCoreTestPlugin.so",
                                   folder / c.file);
        std::wstring path = wide((folder / c.file).string());
        HMODULE module = LoadLibraryW(path.c_str());
        ASSERT_NE(nullptr, module);
        EXPECT_EQ("attach\n", read());
        auto answer = reinterpret_cast<Answer>(GetProcAddress(module, "coreTestAnswer"));
        ASSERT_NE(nullptr, answer);
        HMODULE found = nullptr;
        auto address = reinterpret_cast<LPCWSTR>(answer);
        switch (c.ask) {
        case Ask::FromAddressPinned:
            ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                               GET_MODULE_HANDLE_EX_FLAG_PIN,
                                           address, &found));
            break;
        case Ask::ByNamePinned:
            ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN, path.c_str(), &found));
            break;
        case Ask::FromAddressCounted:
            ASSERT_TRUE(
                GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &found));
            break;
        case Ask::Unchanged:
            ASSERT_TRUE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                           path.c_str(), &found));
            break;
        }
        EXPECT_EQ(module, found);
        EXPECT_TRUE(FreeLibrary(module));
        if (c.ask == Ask::FromAddressCounted) {
            // The handle's own reference still holds the module.
            EXPECT_EQ(module, GetModuleHandleW(path.c_str()));
            EXPECT_EQ("", read());
            EXPECT_TRUE(FreeLibrary(found));
        }
        if (c.staysLoaded) {
            EXPECT_TRUE(FreeLibrary(module)); // more frees than loads do no harm
            EXPECT_EQ(module, GetModuleHandleW(path.c_str()));
            EXPECT_EQ(42, answer());
            EXPECT_EQ("", read());
        } else {
            EXPECT_EQ(nullptr, GetModuleHandleW(path.c_str()));
            EXPECT_EQ("detach\n", read());
        }
    }
    // Pinning and keeping the count unchanged exclude each other.
    HMODULE found = reinterpret_cast<HMODULE>(1);
    EXPECT_FALSE(GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_PIN |
                                        GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                    L"CoreTestPlugin.dll", &found));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(nullptr, found);
    unsetenv("CORE_TEST_PLUGIN_JOURNAL");
    std::filesystem::remove_all(folder);
}

// The DLL directory is searched after the program's folder, for bare and
// relative names, until it is removed again.
TEST(CoreModules, TheDllDirectoryIsSearchedUntilRemoved) {
    auto folder =
        std::filesystem::temp_directory_path() / ("ostwick-dlldir-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder / "sub");
    std::filesystem::copy_file(win32testing::programFolder() + "/libCoreTestPlugin.so",
                               folder / "libDirOnly.so");
    std::filesystem::copy_file(win32testing::programFolder() + "/libCoreTestPlugin.so",
                               folder / "sub" / "libSubOnly.so");
    wchar_t buffer[MAX_PATH] = L"x";
    EXPECT_EQ(0u, GetDllDirectoryW(MAX_PATH, buffer));
    EXPECT_EQ(std::wstring(), buffer);
    EXPECT_EQ(nullptr, LoadLibraryW(L"DirOnly.dll"));

    std::wstring dir = wide(folder.string());
    ASSERT_TRUE(SetDllDirectoryW(dir.c_str()));
    EXPECT_EQ(dir.size(), GetDllDirectoryW(MAX_PATH, buffer));
    EXPECT_EQ(dir, buffer);
    EXPECT_EQ(dir.size() + 1, GetDllDirectoryW(2, buffer)); // too short: the size needed
    struct Case {
        const wchar_t* name;
        DWORD flags;
        bool found;
    } cases[] = {
        {L"DirOnly.dll", 0, true},
        {L"sub\\SubOnly.dll", 0, true},
        {L"DirOnly.dll", LOAD_LIBRARY_SEARCH_USER_DIRS, true},
        {L"DirOnly.dll", LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, true},
        {L"DirOnly.dll", LOAD_LIBRARY_SEARCH_APPLICATION_DIR, false},
        {L"CoreTestPlugin.dll", LOAD_LIBRARY_SEARCH_USER_DIRS, false},
    };
    for (const auto& c : cases) {
        HMODULE module = LoadLibraryExW(c.name, nullptr, c.flags);
        EXPECT_EQ(c.found, module != nullptr) << std::filesystem::path(c.name) << " " << c.flags;
        if (module)
            FreeLibrary(module);
    }
    // The program's folder comes first.
    std::filesystem::copy_file(win32testing::programFolder() + "/libCoreTestPlugin.so",
                               folder / "libCoreTestPlugin.so");
    HMODULE first = LoadLibraryW(L"CoreTestPlugin.dll");
    ASSERT_NE(nullptr, first);
    ASSERT_GT(GetModuleFileNameW(first, buffer, MAX_PATH), 0u);
    EXPECT_EQ(wide(win32testing::programFolder() + "/libCoreTestPlugin.so"), buffer);
    FreeLibrary(first);

    for (const wchar_t* removed : {static_cast<const wchar_t*>(nullptr), L""}) {
        ASSERT_TRUE(SetDllDirectoryW(dir.c_str()));
        ASSERT_TRUE(SetDllDirectoryW(removed));
        EXPECT_EQ(0u, GetDllDirectoryW(MAX_PATH, buffer));
        EXPECT_EQ(nullptr, LoadLibraryW(L"DirOnly.dll"));
    }
    std::filesystem::remove_all(folder);
}

int pluginLoads() {
    const char* loads = std::getenv("CORE_TEST_PLUGIN_LOADS");
    return loads ? std::atoi(loads) : 0;
}

TEST(CoreModules, SearchFlagsChooseTheFoldersAndDataFilesRunNoCode) {
    wchar_t buffer[MAX_PATH];
    UINT length = GetSystemDirectoryW(buffer, MAX_PATH);
    ASSERT_GT(length, 0u);
    std::filesystem::path system(std::wstring(buffer, length));
    EXPECT_EQ(system, std::filesystem::path(win32testing::machineRoot()) / "windows/system32");
    EXPECT_EQ(GetSystemDirectoryW(buffer, 3), length + 1);
    std::filesystem::copy_file(win32testing::programFolder() + "/libCoreTestPlugin.so",
                               system / "libSysOnly.so",
                               std::filesystem::copy_options::overwrite_existing);
    struct Case {
        const wchar_t* name;
        DWORD flags;
        bool found;
    };
    const DWORD app = LOAD_LIBRARY_SEARCH_APPLICATION_DIR, sys = LOAD_LIBRARY_SEARCH_SYSTEM32;
    const Case cases[] = {
        {L"CoreTestPlugin.dll", 0, true},
        {L"CoreTestPlugin.dll", sys, false},
        {L"CoreTestPlugin.dll", app, true},
        {L"CoreTestPlugin.dll", LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, true},
        {L"SysOnly.dll", 0, true},
        {L"SysOnly.dll", app, false},
        {L"SysOnly.dll", sys, true},
        {L"SysOnly.dll", app | sys, true},
        {L"sysonly.DLL", LOAD_LIBRARY_SEARCH_DEFAULT_DIRS, true},
    };
    for (const Case& c : cases) {
        HMODULE module = LoadLibraryExW(c.name, nullptr, c.flags);
        EXPECT_EQ(module != nullptr, c.found)
            << std::string(c.name, c.name + wcslen(c.name)) << " flags " << c.flags;
        if (module)
            FreeLibrary(module);
        else
            EXPECT_EQ(GetLastError(), DWORD(ERROR_MOD_NOT_FOUND));
    }

    // Mapped as data: readable, none of its code runs or can be reached.
    std::filesystem::copy_file(system / "libSysOnly.so", system / "libDataOnly.so",
                               std::filesystem::copy_options::overwrite_existing);
    int loads = pluginLoads();
    HMODULE data = LoadLibraryExW(L"DataOnly.dll", nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(pluginLoads(), loads);
    const char* bytes = reinterpret_cast<const char*>(reinterpret_cast<uintptr_t>(data) & ~1);
    EXPECT_EQ(std::string(bytes, 4), "\x7f"
                                     "ELF");
    EXPECT_EQ(GetProcAddress(data, "coreTestAnswer"), nullptr);
    EXPECT_EQ(GetModuleFileNameW(data, buffer, MAX_PATH), 0u);
    EXPECT_TRUE(FreeLibrary(data));
    EXPECT_FALSE(FreeLibrary(data));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    HMODULE code = LoadLibraryExW(L"DataOnly.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    ASSERT_NE(code, nullptr);
    EXPECT_EQ(pluginLoads(), loads + 1);
    FreeLibrary(code);
}
