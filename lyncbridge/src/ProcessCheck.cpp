// The process and registry reads under the Lync presence test: whether a
// process of a given image name runs, and the "UpAndRunning" value of an open
// key. The watcher program compiles this unit in as well.
#include "ProcessCheck.h"

#include <psapi.h>

#include <cwctype>
#include <vector>

namespace LyncBridge {

namespace {

bool equalsIgnoringCase(const std::wstring& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towlower(a[i]) != std::towlower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The base name of the process's first module; "<unknown>" when it cannot be
// read.
std::wstring processImageName(DWORD id) {
    std::wstring name = L"<unknown>";
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    if (!process)
        return name;
    HMODULE module = nullptr;
    DWORD needed = 0;
    if (EnumProcessModules(process, &module, sizeof(module), &needed)) {
        WCHAR buffer[MAX_PATH] = {};
        if (GetModuleBaseNameW(process, module, buffer, MAX_PATH) > 0)
            name = buffer;
    }
    CloseHandle(process);
    return name;
}

} // namespace

bool isProcessRunning(const std::string& imageName) {
    std::vector<DWORD> ids(1024);
    DWORD count = 0;
    for (;;) {
        DWORD bytes = 0;
        if (!EnumProcesses(ids.data(), static_cast<DWORD>(ids.size() * sizeof(DWORD)), &bytes))
            return false;
        count = bytes / sizeof(DWORD);
        if (count < ids.size())
            break;
        ids.resize(ids.size() * 2);
    }
    for (DWORD i = 0; i < count; ++i)
        if (ids[i] != 0 && equalsIgnoringCase(processImageName(ids[i]), imageName))
            return true;
    return false;
}

long readUpAndRunningValue(HKEY key, DWORD* value) {
    if (!value)
        return -1;
    DWORD read = 0, size = sizeof(read);
    const LSTATUS status = RegQueryValueExW(key, L"UpAndRunning", nullptr, nullptr,
                                            reinterpret_cast<LPBYTE>(&read), &size);
    if (status == ERROR_SUCCESS)
        *value = read;
    return status;
}

} // namespace LyncBridge
