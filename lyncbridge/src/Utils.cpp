// The bridge's utilities: Lync presence test and address helpers.
#include "Utils.h"

#include "BridgeLog.h"

#include <psapi.h>

#include <cwctype>
#include <memory>
#include <regex>
#include <vector>

namespace LyncBridge {

namespace {

FennicLogger* const s_logger = FennicLogger_getLogger("LyncBridge::Utils");
const char* const kSource = "src\\Utils";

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

FennicLogger* utilsLogger() {
    return s_logger;
}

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

bool isLyncUpAndRunning() {
    if (!isProcessRunning("communicator.exe") && !isProcessRunning("lync.exe"))
        return false;
    DWORD value = 0;
    HKEY key = nullptr;
    long status = RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\IM Providers\\Communicator", 0,
                                KEY_READ, &key);
    if (status == ERROR_SUCCESS) {
        status = readUpAndRunningValue(key, &value);
        RegCloseKey(key);
    }
    if (status != 0) {
        BRIDGE_DEBUG(s_logger, kSource, "LyncBridge::isLyncUpAndRunning",
                     "ReadReg exited with error: '" << status << "'. Assuming lync not running.");
        return false;
    }
    return value == 2;
}

bool hasSipPrefix(const std::wstring& address) {
    if (address.size() <= 3 || address[3] != L':')
        return false;
    static const wchar_t kPrefix[] = L"sip:";
    for (size_t i = 0; i < 4; ++i)
        if (static_cast<wchar_t>(std::towlower(address[i])) != kPrefix[i])
            return false;
    return true;
}

bool isPhoneNumber(const std::wstring& address) {
    // Built once and kept to the end of the process, which the watcher and
    // dispatcher threads outlive; matching with a const expression is safe
    // from any thread.
    static const std::wregex& number = *new std::wregex(L"\\+?\\d+(?: ?\\(\\d+\\) ?\\d+\\-\\d+)?",
                                                        std::regex_constants::ECMAScript);
    return std::regex_match(address, number);
}

std::wstring toUri(const std::wstring& address) {
    if (isPhoneNumber(address))
        return L"tel:" + address;
    if (hasSipPrefix(address))
        return address;
    return L"sip:" + address;
}

HRESULT getContactInformations(OCOM::IContact* contact, BSTR* uri, VARIANT* activity,
                               VARIANT* availability) {
    const char* function = "LyncBridge::getContactInformations";
    if (!contact || FAILED(contact->get_Uri(uri))) {
        BRIDGE_WLOG(s_logger, FennicLogLevel_Error, kSource, function,
                    L"Failed to acquire uri for contact.");
        return E_FAIL;
    }
    if (FAILED(contact->GetContactInformation(OCOM::ucActivity, activity))) {
        BRIDGE_WLOG(s_logger, FennicLogLevel_Error, kSource, function,
                    L"Failed to acquire activity for contact.");
        return E_FAIL;
    }
    if (FAILED(contact->GetContactInformation(OCOM::ucAvailability, availability))) {
        BRIDGE_WLOG(s_logger, FennicLogLevel_Error, kSource, function,
                    L"Failed to acquire availability for contact.");
        return E_FAIL;
    }
    return S_OK;
}

} // namespace LyncBridge
