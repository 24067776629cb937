// ClickToCallIERegistryHelper: Internet Explorer's "Call" and "Call with
// Edit" context-menu entries of the current user, kept in line with the
// client's language, and the click-to-call component's video check box.
#pragma once

#include <windows.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

// One MenuExt entry: its key under HKEY_CURRENT_USER and its values.
struct IEMenuExtension {
    std::wstring registryKeyLocation;
    std::wstring codeLocation;
    DWORD contexts = 0;
    DWORD flags = 0;
    // 1: the "Call" entry, 2: the "Call with Edit" entry, 0: not ours.
    DWORD extensionKind = 0;
};

inline constexpr wchar_t kMenuExtKey[] = L"Software\\Microsoft\\Internet Explorer\\MenuExt\\";
inline constexpr wchar_t kCallPage[] = L"iecontextmenu-call.htm";
inline constexpr wchar_t kCallWithEditPage[] = L"iecontextmenu-edit-and-call.htm";
inline constexpr wchar_t kClickToCallInstallKey[] =
    L"SOFTWARE\\Korvane Systems, Inc.\\Unified Communications\\Click To Call";
inline constexpr wchar_t kClickToCallUserKey[] =
    L"Software\\Korvane Systems, Inc.\\Unified Communications\\Click to Call";
inline constexpr UINT kCallTextId = 101;
inline constexpr UINT kCallWithEditTextId = 102;

// UI language identifier -> the click-to-call pages' language folder.
const std::map<LANGID, std::wstring>& BuildClickToCallLanguageMap();

// "InstallDir" of the HKEY_LOCAL_MACHINE key, or empty.
std::wstring readInstallDir(const wchar_t* path);

std::shared_ptr<IEMenuExtension> ReadIEMenuExtension(const std::wstring& keyPath);
// The names of the MenuExt subkeys.
std::vector<std::wstring> GetMenuExtensionKeyNames();

class ClickToCallIERegistryHelper {
public:
    // `module` holds the menu texts.
    explicit ClickToCallIERegistryHelper(HMODULE module);

    void CreateWideoCheckBoxKey();
    void ConfigureIEMenuExtensions(const std::wstring& languageFolder);
    void WriteIEMenuExtension(const IEMenuExtension& entry);

    std::wstring GetCallMenuKey();
    std::wstring GetCallWithEditMenuKey();
    // The page in the product's folder, or empty without one.
    static std::wstring GetIEPagePath(const std::wstring& languageFolder, const std::wstring& file);
    std::shared_ptr<IEMenuExtension> CreateDefaultCallExtension(const std::wstring& languageFolder);
    std::shared_ptr<IEMenuExtension>
    CreateDefaultCallWithEditExtension(const std::wstring& languageFolder);

private:
    std::wstring menuKey(UINT textId);

    HMODULE module_;
};
