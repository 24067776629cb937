// The module's exports: the class object, unloading, and registration per
// machine or, through DllInstall("user"), per user.
#include "ClickToCallSupport.h"
#include "CPhoneImpl.h"

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <cwctype>
#include <string>

#define PHONEIMPL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using clicktocall::CPhoneImpl;

constexpr const wchar_t* kAppId = L"{9E2A9A96-A957-4F1E-BF64-A74EBA7607A5}";
constexpr const wchar_t* kClassKey = L"CLSID\\{0389FBBA-6E36-4F5D-9B9D-C702E3807B7F}";
constexpr const wchar_t* kClassId = L"{0389FBBA-6E36-4F5D-9B9D-C702E3807B7F}";
constexpr const wchar_t* kLibId = L"{60F6DA9A-2364-4585-AFF7-B8D83C1B6091}";
constexpr const wchar_t* kModuleText = L"%MODULE%";

// One registry value of the module's registration: a key below the classes
// root, a value name (null for the key's default) and its text.
struct RegistryEntry {
    const wchar_t* key;
    const wchar_t* name;
    const wchar_t* value;
};

const RegistryEntry kAppIdEntries[] = {
    {L"AppID\\{9E2A9A96-A957-4F1E-BF64-A74EBA7607A5}", nullptr, L"KorvaneClickToCallPhoneImpl"},
    {L"AppID\\Korvane.ClickToCall.PhoneImpl.DLL", L"AppID", kAppId},
};

const RegistryEntry kClassEntries[] = {
    {L"INemraExtensionProvider.Phone.1", nullptr, L"PhoneImpl Class"},
    {L"INemraExtensionProvider.Phone.1\\CLSID", nullptr, kClassId},
    {L"INemraExtensionProvider.Phone", nullptr, L"PhoneImpl Class"},
    {L"INemraExtensionProvider.Phone\\CLSID", nullptr, kClassId},
    {L"INemraExtensionProvider.Phone\\CurVer", nullptr, L"INemraExtensionProvider.Phone.1"},
    {kClassKey, nullptr, L"PhoneImpl Class"},
    {L"CLSID\\{0389FBBA-6E36-4F5D-9B9D-C702E3807B7F}\\ProgID", nullptr,
     L"INemraExtensionProvider.Phone.1"},
    {L"CLSID\\{0389FBBA-6E36-4F5D-9B9D-C702E3807B7F}\\VersionIndependentProgID", nullptr,
     L"INemraExtensionProvider.Phone"},
    {L"CLSID\\{0389FBBA-6E36-4F5D-9B9D-C702E3807B7F}\\Programmable", nullptr, nullptr},
    {L"CLSID\\{0389FBBA-6E36-4F5D-9B9D-C702E3807B7F}\\InprocServer32", nullptr, kModuleText},
    {L"CLSID\\{0389FBBA-6E36-4F5D-9B9D-C702E3807B7F}\\InprocServer32", L"ThreadingModel",
     L"Apartment"},
    {L"CLSID\\{0389FBBA-6E36-4F5D-9B9D-C702E3807B7F}\\TypeLib", nullptr, kLibId},
};

// Keys removed whole on unregistration; "AppID" and "CLSID" themselves stay.
const wchar_t* const kRemovedKeys[] = {
    kClassKey,
    L"INemraExtensionProvider.Phone",
    L"INemraExtensionProvider.Phone.1",
    L"AppID\\{9E2A9A96-A957-4F1E-BF64-A74EBA7607A5}",
    L"AppID\\Korvane.ClickToCall.PhoneImpl.DLL",
};

// Where the classes are written: the machine's, or the user's after
// DllInstall with "user". Each root is named explicitly, so a per-machine
// registration never lands in the user's classes.
struct ClassesRoot {
    HKEY hive;
    std::wstring prefix;
};

bool g_perUser = false;

ClassesRoot classesRoot() {
    return {g_perUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE, L"Software\\Classes\\"};
}

HRESULT writeEntries(const RegistryEntry* entries, std::size_t count, const std::wstring& module) {
    ClassesRoot root = classesRoot();
    for (std::size_t i = 0; i < count; ++i) {
        const RegistryEntry& e = entries[i];
        HKEY key = nullptr;
        LSTATUS status = RegCreateKeyExW(root.hive, (root.prefix + e.key).c_str(), 0, nullptr, 0,
                                         KEY_WRITE, nullptr, &key, nullptr);
        if (status != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(status);
        if (e.value) {
            std::wstring text = e.value == kModuleText ? module : e.value;
            status =
                RegSetValueExW(key, e.name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                               static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        }
        RegCloseKey(key);
        if (status != ERROR_SUCCESS)
            return HRESULT_FROM_WIN32(status);
    }
    return S_OK;
}

HRESULT registerTypeLibrary(const std::wstring& module) {
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLibEx(module.c_str(), REGKIND_NONE, &lib);
    if (FAILED(hr))
        return hr;
    std::wstring path = module;
    hr = g_perUser ? RegisterTypeLibForUser(lib, path.data(), nullptr)
                   : RegisterTypeLib(lib, path.data(), nullptr);
    lib->Release();
    return hr;
}

HRESULT registerServer() {
    std::wstring module = clicktocall::ModulePath();
    if (module.empty())
        return E_FAIL;
    HRESULT hr = writeEntries(kAppIdEntries, std::size(kAppIdEntries), module);
    if (SUCCEEDED(hr))
        hr = registerTypeLibrary(module);
    if (SUCCEEDED(hr))
        hr = writeEntries(kClassEntries, std::size(kClassEntries), module);
    return hr;
}

HRESULT unregisterServer() {
    ClassesRoot root = classesRoot();
    HRESULT hr = S_OK;
    if (g_perUser)
        UnRegisterTypeLibForUser(LIBID_KorvaneClickToCallPhoneImplLib, 1, 0, 0, SYS_WIN32);
    else
        UnRegisterTypeLib(LIBID_KorvaneClickToCallPhoneImplLib, 1, 0, 0, SYS_WIN32);
    for (const wchar_t* key : kRemovedKeys) {
        LSTATUS status = RegDeleteTreeW(root.hive, (root.prefix + key).c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            hr = HRESULT_FROM_WIN32(status);
    }
    return hr;
}

bool equalsIgnoringCase(const wchar_t* a, const wchar_t* b) {
    for (; *a && *b; ++a, ++b)
        if (std::towlower(static_cast<wint_t>(*a)) != std::towlower(static_cast<wint_t>(*b)))
            return false;
    return *a == *b;
}

} // namespace

PHONEIMPL_EXPORT HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID rclsid, REFIID riid,
                                                          LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (rclsid != CLSID_PhoneImpl)
        return CLASS_E_CLASSNOTAVAILABLE;
    return CPhoneImpl::GetClassObject(riid, ppv);
}

PHONEIMPL_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    return CPhoneImpl::LiveObjects() == 0 ? S_OK : S_FALSE;
}

PHONEIMPL_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() {
    return registerServer();
}

PHONEIMPL_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return unregisterServer();
}

PHONEIMPL_EXPORT HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR commandLine) {
    const bool perUser = commandLine && equalsIgnoringCase(commandLine, L"user");
    const bool previous = std::exchange(g_perUser, perUser);
    HRESULT hr = S_OK;
    if (install) {
        hr = registerServer();
        if (FAILED(hr))
            unregisterServer();
    } else {
        hr = unregisterServer();
    }
    g_perUser = previous;
    return hr;
}

// The module's end: the logger it kept goes.
__attribute__((destructor)) static void releaseModuleLogger() {
    clicktocall::ReleaseLogger();
}
