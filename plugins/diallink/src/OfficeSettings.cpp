// Office's person menu: the four values that switch presence on in Outlook's
// contact card, written under the current user for the installed version.
#include "Click2CallLifecycleManager.h"

#include "DialLinkLog.h"

#include <addinhost/IPellumPluginHost.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// The manager's lines. Its notes ("Need to restart outlook", "Need to
// reinstall Ostwick") and the runtime's failure reports name the manager's
// fixed lines for them, not this file's.
const char kOfficeSource[] = "src\\Click2CallLifecycleManager";

// The person-menu key of an Outlook major version, or null.
const wchar_t* personaMenuKey(int version) {
    switch (version) {
    case 12:
        return L"Microsoft\\Office\\12.0\\Common\\PersonaMenu";
    case 14:
        return L"Microsoft\\Office\\14.0\\Common\\PersonaMenu";
    case 15:
        return L"Microsoft\\Office\\15.0\\Common\\PersonaMenu";
    default:
        return nullptr;
    }
}

} // namespace

int Click2CallLifecycleManager::GetOutlookMajorVersion() {
    HKEY application = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, L"Outlook.Application", 0, KEY_READ, &application) !=
        ERROR_SUCCESS)
        return 0;
    HKEY current = nullptr;
    LONG opened = RegOpenKeyExW(application, L"CurVer", 0, KEY_READ, &current);
    RegCloseKey(application);
    if (opened != ERROR_SUCCESS)
        return 0;
    wchar_t buffer[128] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t); // room for the terminator
    DWORD type = 0;
    LONG read =
        RegQueryValueExW(current, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(current);
    if (read != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return 0;
    std::wstring text(buffer, size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    size_t dot = text.rfind(L'.');
    std::wstring last = dot == std::wstring::npos ? text : text.substr(dot + 1);
    for (int version : {11, 12, 14, 15}) {
        if (last == std::to_wstring(version))
            return version;
    }
    return 0;
}

void Click2CallLifecycleManager::CreatePersonaMenuRegistrySettings() {
    const wchar_t* key = personaMenuKey(GetOutlookMajorVersion());
    if (!key)
        return;
    std::wstring path = std::wstring(L"Software\\") + key;
    CheckAndWriteDWORDToRegistryIfNecessary(std::wstring(L"Software\\Policies\\") + key,
                                            L"TagContact", 0, false);
    CheckAndWriteDWORDToRegistryIfNecessary(path, L"Enabled", 1, false);
    CheckAndWriteDWORDToRegistryIfNecessary(path, L"SetOnlineStatusLevel", 2, false);
    CheckAndWriteDWORDToRegistryIfNecessary(path, L"EnablePresence", 2, false);
}

void Click2CallLifecycleManager::CheckAndWriteDWORDToRegistryIfNecessary(const std::wstring& path,
                                                                         const std::wstring& name,
                                                                         DWORD data,
                                                                         bool use64Bit) {
    {
        RegistryKey key;
        if (OpenRegistryKey(HKEY_CURRENT_USER, path, use64Bit, &key)) {
            DWORD type = 0;
            DWORD stored = 0;
            DWORD size = sizeof stored;
            if (RegQueryValueExW(key.handle, name.c_str(), nullptr, &type,
                                 reinterpret_cast<BYTE*>(&stored), &size) == ERROR_SUCCESS &&
                type == REG_DWORD && size == sizeof stored && stored == data)
                return;
        }
    }
    RegistryKey key;
    if (!CreateRegistryKey(HKEY_CURRENT_USER, path, use64Bit, &key))
        return;
    if (RegSetValueExW(key.handle, name.c_str(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&data),
                       sizeof data) == ERROR_SUCCESS) {
        if (!reinstallNoted && !restartNoted) {
            DIALLINK_LOG_AT(FennicLogLevel_Info, kOfficeSource, 172,
                            "Click2CallLifecycleManager::CheckAndWriteDWORDToRegistryIfNecessary",
                            "Need to restart outlook");
            restartNoted = true;
        }
    } else {
        noteReinstall("Click2CallLifecycleManager::CheckAndWriteDWORDToRegistryIfNecessary", 180);
    }
}

void Click2CallLifecycleManager::noteReinstall(const char* function, int line) {
    if (reinstallNoted)
        return;
    DIALLINK_LOG_AT(FennicLogLevel_Info, kOfficeSource, line, function,
                    "Need to reinstall Ostwick");
    reinstallNoted = true;
}

bool Click2CallLifecycleManager::OpenRegistryKey(HKEY root, const std::wstring& path, bool use64Bit,
                                                 RegistryKey* key) {
    REGSAM view = use64Bit ? KEY_WOW64_64KEY : 0;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ | view, &key->handle) == ERROR_SUCCESS) {
        key->view = view;
        return true;
    }
    key->handle = nullptr;
    reportKeyFailure("Failed to open ", path, root, use64Bit,
                     "Click2CallLifecycleManager::OpenRegistryKey", 313);
    return false;
}

bool Click2CallLifecycleManager::CreateRegistryKey(HKEY root, const std::wstring& path,
                                                   bool use64Bit, RegistryKey* key) {
    REGSAM view = use64Bit ? KEY_WOW64_64KEY : 0;
    if (RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, 0x20007 | view, nullptr, &key->handle,
                        nullptr) == ERROR_SUCCESS) {
        key->view = view;
        return true;
    }
    key->handle = nullptr;
    reportKeyFailure("Failed to create ", path, root, use64Bit,
                     "Click2CallLifecycleManager::CreateRegistryKey", 286);
    noteReinstall("Click2CallLifecycleManager::CreateRegistryKey", 293);
    return false;
}

void Click2CallLifecycleManager::reportKeyFailure(const char* verb, const std::wstring& path,
                                                  HKEY root, bool use64Bit, const char* function,
                                                  int line) {
    if (!host || !host->isLogLevelEnabled(1))
        return;
    char rootText[32];
    std::snprintf(
        rootText, sizeof rootText, "%lX",
        static_cast<unsigned long>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(root))));
    std::wstring text = std::wstring(verb, verb + std::char_traits<char>::length(verb)) + path +
                        L" in " + std::wstring(rootText, rootText + std::strlen(rootText)) +
                        L" use64Bit: " + (use64Bit ? L"1" : L"0");
    host->writeLog(1, kOfficeSource, line, function, text);
}
