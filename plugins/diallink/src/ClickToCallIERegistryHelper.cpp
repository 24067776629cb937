// Internet Explorer's click-to-call context-menu entries and the component's
// video check box.
#include "ClickToCallIERegistryHelper.h"

#include "DialLinkLog.h"

#include <addinkit/QwilLocalizationHelper.h>

namespace {

const char kHelperSource[] = "src\\ClickToCallIERegistryHelper";

#define HELPER_LOG(level, function, text)                                                          \
    DIALLINK_LOG(level, kHelperSource, "ClickToCallIERegistryHelper::" function, text)

} // namespace

std::wstring readInstallDir(const wchar_t* path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::wstring();
    wchar_t buffer[MAX_PATH + 1] = {};
    DWORD size = MAX_PATH * sizeof(wchar_t);
    DWORD type = 0;
    LSTATUS status = RegQueryValueExW(key, L"InstallDir", nullptr, &type,
                                      reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return std::wstring();
    std::wstring text(buffer, size / sizeof(wchar_t));
    while (!text.empty() && text.back() == L'\0')
        text.pop_back();
    return text;
}

namespace {

// The product's folder, from the first install key that names it.
std::wstring productInstallDir() {
    for (const wchar_t* path :
         {L"SOFTWARE\\Wow6432Node\\Korvane Systems, Inc.\\Unified Communications\\OSTWICK",
          L"SOFTWARE\\Korvane Systems, Inc.\\Unified Communications\\OSTWICK"}) {
        std::wstring folder = readInstallDir(path);
        if (!folder.empty())
            return folder;
    }
    return std::wstring();
}

// A REG_DWORD value of exactly four bytes, or 0.
DWORD readDword(HKEY key, const wchar_t* name) {
    DWORD type = 0;
    DWORD data = 0;
    DWORD size = sizeof data;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&data), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof data)
        return 0;
    return data;
}

// What tells the two entries apart in the update.
struct EntryKind {
    DWORD kind;
    const wchar_t* page;
    const char* keyWarning;
    const char* pageWarning;
    const char* deleted;
};

const EntryKind kCallKind = {
    1, kCallPage,
    "Failed to update the \"Call\" menu extension's registry key location under the current "
    "language [{0}]... String resources may be missing... Using previous registry key location "
    "instead...",
    "Failed to update the \"Call\" menu extension's Code Location under the current language "
    "[{0}]... An add-in for this language may not be installed... Using previous code location "
    "instead...",
    "Delete the previous \"Call\" Menu Extension Registry Key, if the newly calculated registry "
    "key location is different then the original key location..."};
const EntryKind kCallWithEditKind = {
    2, kCallWithEditPage,
    "Failed to update the \"CallwithEdit\" menu extension's registry key location under the "
    "current language [{0}]... String resources may be missing... Using previous registry key "
    "location instead...",
    "Failed to update the \"CallWithEdit\" menu extension's Code Location under the current "
    "language [{0}]... An add-in for this language may not be installed... Using previous code "
    "location instead...",
    "Delete the previous \"CallWithEdit\" Menu Extension Registry Key, if the newly calculated "
    "registry key location is different then the original key location..."};

} // namespace

const std::map<LANGID, std::wstring>& BuildClickToCallLanguageMap() {
    static const std::map<LANGID, std::wstring> folders = {
        {1025, L"ar"}, {1029, L"cs"},    {1030, L"da"},    {1031, L"de"}, {1032, L"el"},
        {1033, L"en"}, {1034, L"es"},    {3082, L"es"},    {1036, L"fr"}, {1037, L"he"},
        {1040, L"it"}, {1041, L"ja"},    {1042, L"ko"},    {1043, L"nl"}, {1044, L"nb"},
        {1045, L"pl"}, {1046, L"pt-BR"}, {2070, L"pt-PT"}, {1049, L"ru"}, {1053, L"sv"},
        {1055, L"tr"}, {2052, L"zh-CN"}, {1028, L"zh-TW"}, {1035, L"fi"}};
    return folders;
}

std::shared_ptr<IEMenuExtension> ReadIEMenuExtension(const std::wstring& keyPath) {
    auto entry = std::make_shared<IEMenuExtension>();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, keyPath.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return entry;
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(wchar_t)) {
        std::wstring text(size / sizeof(wchar_t), L'\0');
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(text.data()),
                             &size) == ERROR_SUCCESS) {
            text.resize(size / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0')
                text.pop_back();
            entry->codeLocation = text;
        }
    }
    entry->extensionKind = readDword(key, L"KorvaneExtension");
    entry->contexts = readDword(key, L"Contexts");
    entry->flags = readDword(key, L"Flags");
    RegCloseKey(key);
    return entry;
}

std::vector<std::wstring> GetMenuExtensionKeyNames() {
    std::vector<std::wstring> names;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kMenuExtKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return names;
    DWORD count = 0;
    if (RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr,
                         nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        for (DWORD i = 0; i < count; ++i) {
            wchar_t name[256] = {};
            DWORD length = 255;
            if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) ==
                ERROR_SUCCESS)
                names.emplace_back(name, length);
        }
    }
    RegCloseKey(key);
    return names;
}

ClickToCallIERegistryHelper::ClickToCallIERegistryHelper(HMODULE module) : module_(module) {}

void ClickToCallIERegistryHelper::CreateWideoCheckBoxKey() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kClickToCallUserKey, 0, KEY_SET_VALUE, &key) !=
            ERROR_SUCCESS &&
        RegCreateKeyExW(HKEY_CURRENT_USER, kClickToCallUserKey, 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &key, nullptr) != ERROR_SUCCESS) {
        HELPER_LOG(FennicLogLevel_Error, "CreateWideoCheckBoxKey",
                   "Faild to create \"Software\\Korvane Systems, Inc.\\Unified "
                   "Communications\\Click to Call\" registry key.");
        return;
    }
    const wchar_t off[] = L"0";
    if (RegSetValueExW(key, L"ShowVideoCheckBox", 0, REG_SZ, reinterpret_cast<const BYTE*>(off),
                       sizeof off) != ERROR_SUCCESS)
        HELPER_LOG(FennicLogLevel_Error, "CreateWideoCheckBoxKey",
                   "Faild to create \"ShowVideoCheckBox\" registry value.");
    RegCloseKey(key);
}

std::wstring ClickToCallIERegistryHelper::menuKey(UINT textId) {
    std::wstring text = QwilLocalizationHelper::GetLocalizedCString(module_, textId);
    return text.empty() ? std::wstring() : kMenuExtKey + text;
}

std::wstring ClickToCallIERegistryHelper::GetCallMenuKey() {
    return menuKey(kCallTextId);
}

std::wstring ClickToCallIERegistryHelper::GetCallWithEditMenuKey() {
    return menuKey(kCallWithEditTextId);
}

std::wstring ClickToCallIERegistryHelper::GetIEPagePath(const std::wstring& languageFolder,
                                                        const std::wstring& file) {
    std::wstring folder = productInstallDir();
    if (folder.empty())
        return folder;
    return folder + L"\\plugins\\DialLinkIEPlugin\\" + languageFolder + L"\\" + file;
}

std::shared_ptr<IEMenuExtension>
ClickToCallIERegistryHelper::CreateDefaultCallExtension(const std::wstring& languageFolder) {
    auto entry = std::make_shared<IEMenuExtension>();
    entry->registryKeyLocation = GetCallMenuKey();
    entry->codeLocation = GetIEPagePath(languageFolder, kCallPage);
    entry->contexts = 0x30;
    entry->flags = 0;
    entry->extensionKind = 1;
    return entry;
}

std::shared_ptr<IEMenuExtension> ClickToCallIERegistryHelper::CreateDefaultCallWithEditExtension(
    const std::wstring& languageFolder) {
    auto entry = std::make_shared<IEMenuExtension>();
    entry->registryKeyLocation = GetCallWithEditMenuKey();
    entry->codeLocation = GetIEPagePath(languageFolder, kCallWithEditPage);
    entry->contexts = 0x30;
    entry->flags = 1;
    entry->extensionKind = 2;
    return entry;
}

void ClickToCallIERegistryHelper::ConfigureIEMenuExtensions(const std::wstring& languageFolder) {
    std::shared_ptr<IEMenuExtension> call;
    std::shared_ptr<IEMenuExtension> callWithEdit;
    for (const std::wstring& name : GetMenuExtensionKeyNames()) {
        std::wstring oldPath = kMenuExtKey + name;
        auto entry = ReadIEMenuExtension(oldPath);
        if (entry->extensionKind == 0)
            continue;
        entry->registryKeyLocation = oldPath;
        const EntryKind* kind = entry->extensionKind == 1   ? &kCallKind
                                : entry->extensionKind == 2 ? &kCallWithEditKind
                                                            : nullptr;
        if (!kind) {
            HELPER_LOG(FennicLogLevel_Warning, "ConfigureIEMenuExtensions",
                       "There was a value in the Internet Explorer extension menu that "
                       "masqueraded as a Korvane value.");
            continue;
        }
        (kind->kind == 1 ? call : callWithEdit) = entry;
        std::wstring newKey = kind->kind == 1 ? GetCallMenuKey() : GetCallWithEditMenuKey();
        if (!newKey.empty())
            entry->registryKeyLocation = newKey;
        else
            HELPER_LOG(FennicLogLevel_Warning, "ConfigureIEMenuExtensions", kind->keyWarning);
        std::wstring page = GetIEPagePath(languageFolder, kind->page);
        if (!page.empty())
            entry->codeLocation = page;
        else
            HELPER_LOG(FennicLogLevel_Warning, "ConfigureIEMenuExtensions", kind->pageWarning);
        if (oldPath != entry->registryKeyLocation) {
            HELPER_LOG(FennicLogLevel_Info, "ConfigureIEMenuExtensions", kind->deleted);
            RegDeleteTreeW(HKEY_CURRENT_USER, oldPath.c_str());
        }
    }
    if (!call)
        call = CreateDefaultCallExtension(languageFolder);
    if (!callWithEdit)
        callWithEdit = CreateDefaultCallWithEditExtension(languageFolder);
    WriteIEMenuExtension(*call);
    WriteIEMenuExtension(*callWithEdit);
    HELPER_LOG(FennicLogLevel_Info, "ConfigureIEMenuExtensions",
               "Internet Explorer language changed.");
}

void ClickToCallIERegistryHelper::WriteIEMenuExtension(const IEMenuExtension& entry) {
    if (entry.registryKeyLocation.empty())
        return;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, entry.registryKeyLocation.c_str(), 0, KEY_SET_VALUE,
                      &key) != ERROR_SUCCESS &&
        RegCreateKeyExW(HKEY_CURRENT_USER, entry.registryKeyLocation.c_str(), 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) != ERROR_SUCCESS)
        key = nullptr;
    if (!entry.codeLocation.empty() &&
        RegSetValueExW(key, nullptr, 0, REG_SZ,
                       reinterpret_cast<const BYTE*>(entry.codeLocation.c_str()),
                       DWORD((entry.codeLocation.size() + 1) * sizeof(wchar_t))) != ERROR_SUCCESS)
        HELPER_LOG(FennicLogLevel_Error, "WriteIEMenuExtension",
                   "Failed to write Click2Call IE MenuExt default Registry Value.");
    const struct {
        const wchar_t* name;
        DWORD value;
        const char* failure;
    } numbers[] = {
        {L"KorvaneExtension", entry.extensionKind,
         "Failed to write Click2Call IE MenuExt KorvaneExtension Registry Value."},
        {L"Contexts", entry.contexts,
         "Failed to write Click2Call IE MenuExt Contexts Registry Value."},
        {L"Flags", entry.flags, "Failed to write Click2Call IE MenuExt Flags Registry Value."}};
    for (const auto& number : numbers) {
        if (number.value != 0 && RegSetValueExW(key, number.name, 0, REG_DWORD,
                                                reinterpret_cast<const BYTE*>(&number.value),
                                                sizeof number.value) != ERROR_SUCCESS)
            HELPER_LOG(FennicLogLevel_Error, "WriteIEMenuExtension", number.failure);
    }
    if (key)
        RegCloseKey(key);
}
