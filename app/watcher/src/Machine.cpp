// The watcher's clock, process table, registry and launcher on a real
// machine.
#include "Machine.h"

#include "ProcessCheck.h"

#include <process.h>

#include <memory>
#include <vector>

namespace ostwick::watcher {

void MachineClock::sleep(DWORD milliseconds) {
    Sleep(milliseconds);
}

bool MachineClock::startThread(std::function<void()> function) {
    auto* owned = new std::function<void()>(std::move(function));
    uintptr_t thread = _beginthread(
        [](void* argument) {
            std::unique_ptr<std::function<void()>> run(
                static_cast<std::function<void()>*>(argument));
            (*run)();
        },
        0, owned);
    if (thread == static_cast<uintptr_t>(-1)) {
        delete owned;
        return false;
    }
    return true;
}

bool MachineProcessTable::isRunning(const std::string& imageName) {
    return LyncBridge::isProcessRunning(imageName);
}

bool MachineRegistry::readUpAndRunning(HKEY root, const std::wstring& path, DWORD* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    long status = LyncBridge::readUpAndRunningValue(key, value);
    RegCloseKey(key);
    return status == 0;
}

bool MachineRegistry::readString(HKEY root, const std::wstring& path, const std::wstring& name,
                                 std::wstring* value) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    // Asked for its size first, and again while it grows between the calls.
    LSTATUS status;
    DWORD type = 0, bytes = 0;
    std::vector<BYTE> data;
    do {
        status = RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &bytes);
        if (status != ERROR_SUCCESS)
            break;
        data.assign(bytes + sizeof(WCHAR), 0);
        status = RegQueryValueExW(key, name.c_str(), nullptr, &type, data.data(), &bytes);
    } while (status == ERROR_MORE_DATA);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return false;
    const auto* text = reinterpret_cast<const WCHAR*>(data.data());
    size_t length = 0;
    while (length < bytes / sizeof(WCHAR) && text[length])
        ++length;
    value->assign(text, length);
    return true;
}

DWORD MachineLauncher::startAndWait(const std::wstring& programPath,
                                    const std::wstring& commandLine, DWORD waitMilliseconds) {
    std::vector<WCHAR> writable(commandLine.begin(), commandLine.end());
    writable.push_back(L'\0');
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(programPath.c_str(), writable.data(), nullptr, nullptr, FALSE,
                        CREATE_DEFAULT_ERROR_MODE, nullptr, nullptr, &startup, &process)) {
        return GetLastError();
    }
    WaitForSingleObject(process.hProcess, waitMilliseconds);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    return 0;
}

} // namespace ostwick::watcher
