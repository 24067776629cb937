// winsmoke: shows two processes of the simulated machine sharing a named
// mutex and a registry value, and prints what it saw.
//
//   winsmoke            the first process: runs the whole show
//   winsmoke --second   started by the first
//   winsmoke --crash    started by the first: takes the mutex and ends
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const wchar_t* kMutex = L"Local\\Ostwick-WinSmoke";
const wchar_t* kKey = L"Software\\Ostwick\\WinSmoke";

std::string narrow(const std::wstring& text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(size_t(size > 0 ? size : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    out.resize(std::strlen(out.c_str()));
    return out;
}

bool writeText(const wchar_t* name, const std::wstring& text) {
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return false;
    }
    LSTATUS status =
        RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       DWORD((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

std::wstring readText(const wchar_t* name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return L"";
    wchar_t buffer[256] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    LSTATUS status =
        RegQueryValueExW(key, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    return status == ERROR_SUCCESS ? std::wstring(buffer) : std::wstring();
}

// Starts this program again with one switch and waits for its exit code.
DWORD runSelf(const wchar_t* option) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring command = std::wstring(L"winsmoke ") + option;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(self, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &info)) {
        std::printf("  could not start the second process (error %u)\n", GetLastError());
        return 1000;
    }
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD code = 1000;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return code;
}

int second() {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, kMutex);
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    std::printf("  [%u] second process: mutex %s\n", GetCurrentProcessId(),
                existed ? "already existed (ERROR_ALREADY_EXISTS)" : "was new");
    bool held = WaitForSingleObject(mutex, 0) == WAIT_TIMEOUT;
    std::printf("  [%u] second process: the mutex is %s\n", GetCurrentProcessId(),
                held ? "held by the first process" : "free (unexpected)");
    std::wstring greeting = readText(L"Greeting");
    std::printf("  [%u] second process: read Greeting = \"%s\"\n", GetCurrentProcessId(),
                narrow(greeting).c_str());
    std::wstring reply = L"hello back from process " + std::to_wstring(GetCurrentProcessId());
    bool wrote = writeText(L"Reply", reply);
    std::printf("  [%u] second process: wrote Reply\n", GetCurrentProcessId());
    CloseHandle(mutex);
    return existed && held && !greeting.empty() && wrote ? 0 : 1;
}

int crash() {
    HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kMutex);
    if (!mutex || WaitForSingleObject(mutex, 5000) != WAIT_OBJECT_0)
        return 1;
    std::printf("  [%u] third process: took the mutex and ends without releasing it\n",
                GetCurrentProcessId());
    std::fflush(stdout);
    ExitProcess(0); // ends holding it
    return 0;
}

int first() {
    bool ok = true;
    auto check = [&](bool condition, const char* what) {
        std::printf("%s %s\n", condition ? "ok  " : "FAIL", what);
        ok = ok && condition;
    };
    std::printf("winsmoke: two processes sharing a named mutex and a registry value\n");
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kMutex);
    check(mutex && GetLastError() != ERROR_ALREADY_EXISTS,
          "first process created \"Local\\Ostwick-WinSmoke\", owned");
    std::wstring greeting = L"hello from process " + std::to_wstring(GetCurrentProcessId());
    check(writeText(L"Greeting", greeting),
          "first process wrote HKCU\\Software\\Ostwick\\WinSmoke Greeting");

    check(runSelf(L"--second") == 0, "second process saw the mutex taken and read the greeting");
    std::wstring reply = readText(L"Reply");
    std::printf("  first process: read Reply = \"%s\"\n", narrow(reply).c_str());
    check(!reply.empty(), "first process read the second process's reply");

    ReleaseMutex(mutex);
    check(runSelf(L"--crash") == 0, "third process took the released mutex and ended holding it");
    DWORD wait = WaitForSingleObject(mutex, 5000);
    check(wait == WAIT_ABANDONED,
          "first process then received the mutex as abandoned (WAIT_ABANDONED)");
    if (wait == WAIT_ABANDONED || wait == WAIT_OBJECT_0)
        ReleaseMutex(mutex);
    CloseHandle(mutex);
    std::printf("winsmoke: %s\n",
                ok ? "all shown as expected" : "something did not behave as expected");
    return ok ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc > 1 && std::strcmp(argv[1], "--second") == 0)
        return second();
    if (argc > 1 && std::strcmp(argv[1], "--crash") == 0)
        return crash();
    return first();
}
