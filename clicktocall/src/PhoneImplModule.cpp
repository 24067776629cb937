// The module's exports: the class objects (PhoneImpl's and the proxy/stub
// class of IPhoneImpl merged into the module), unloading, and registration
// through HKEY_CLASSES_ROOT or, through DllInstall("user"), per user.
#include "ClickToCallSupport.h"
#include "CPhoneImpl.h"

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <cwctype>
#include <string>

// The module's entry points; its export list (exports.txt) names them.
#define PHONEIMPL_EXPORT extern "C"

// The proxy/stub code of IPhoneImpl, merged into the module.
extern "C" {
HRESULT STDAPICALLTYPE PrxDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT STDAPICALLTYPE PrxDllCanUnloadNow();
HRESULT STDAPICALLTYPE PrxDllRegisterServer();
HRESULT STDAPICALLTYPE PrxDllUnregisterServer();
}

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

// After DllInstall with "user", HKEY_CLASSES_ROOT stands for the user's
// classes while the module registers, so that everything it and the
// proxy/stub code write through it goes there.
bool g_perUser = false;

template <class Work> HRESULT inClassesRoot(Work work) {
    if (!g_perUser)
        return work();
    HKEY userClasses = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0,
                                     KEY_ALL_ACCESS, nullptr, &userClasses, nullptr);
    if (status != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(status);
    status = RegOverridePredefKey(HKEY_CLASSES_ROOT, userClasses);
    RegCloseKey(userClasses);
    if (status != ERROR_SUCCESS)
        return HRESULT_FROM_WIN32(status);
    HRESULT hr = work();
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    return hr;
}

// Registers with the thread in the system's default locale, so that what is
// written does not depend on the locale of the caller's thread; the thread's
// own locale comes back afterwards.
template <class Work> HRESULT inSystemLocale(Work work) {
    const LCID previous = GetThreadLocale();
    SetThreadLocale(LOCALE_SYSTEM_DEFAULT);
    HRESULT hr = work();
    SetThreadLocale(previous);
    return hr;
}

HRESULT writeEntries(const RegistryEntry* entries, std::size_t count, const std::wstring& module) {
    for (std::size_t i = 0; i < count; ++i) {
        const RegistryEntry& e = entries[i];
        HKEY key = nullptr;
        LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, e.key, 0, nullptr, 0, KEY_WRITE,
                                         nullptr, &key, nullptr);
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

// Unregisters the type library as the module carries it: its version,
// locale and the platform it was registered for (a 64-bit module's is
// registered for Win64).
void unregisterTypeLibrary() {
    ITypeLib* lib = nullptr;
    if (FAILED(LoadTypeLibEx(clicktocall::ModulePath().c_str(), REGKIND_NONE, &lib)))
        return;
    TLIBATTR* attr = nullptr;
    if (SUCCEEDED(lib->GetLibAttr(&attr))) {
        if (g_perUser)
            UnRegisterTypeLibForUser(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                                     attr->syskind);
        else
            UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid,
                              attr->syskind);
        lib->ReleaseTLibAttr(attr);
    }
    lib->Release();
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
    if (SUCCEEDED(hr))
        hr = PrxDllRegisterServer();
    return hr;
}

HRESULT unregisterServer() {
    HRESULT hr = S_OK;
    unregisterTypeLibrary();
    for (const wchar_t* key : kRemovedKeys) {
        LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key);
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND)
            hr = HRESULT_FROM_WIN32(status);
    }
    // The proxy/stub class: registered afresh, then removed, so that its
    // keys go whatever state an earlier registration left them in.
    HRESULT proxyStub = PrxDllRegisterServer();
    if (SUCCEEDED(proxyStub))
        proxyStub = PrxDllUnregisterServer();
    return FAILED(hr) ? hr : proxyStub;
}

HRESULT registerAll() {
    return inSystemLocale([] { return inClassesRoot(registerServer); });
}

HRESULT unregisterAll() {
    return inSystemLocale([] { return inClassesRoot(unregisterServer); });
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
    if (PrxDllGetClassObject(rclsid, riid, ppv) == S_OK)
        return S_OK;
    if (rclsid != CLSID_PhoneImpl)
        return CLASS_E_CLASSNOTAVAILABLE;
    return CPhoneImpl::GetClassObject(riid, ppv);
}

PHONEIMPL_EXPORT HRESULT STDAPICALLTYPE DllCanUnloadNow() {
    if (PrxDllCanUnloadNow() != S_OK)
        return S_FALSE;
    return CPhoneImpl::LiveObjects() == 0 ? S_OK : S_FALSE;
}

PHONEIMPL_EXPORT HRESULT STDAPICALLTYPE DllRegisterServer() {
    return registerAll();
}

PHONEIMPL_EXPORT HRESULT STDAPICALLTYPE DllUnregisterServer() {
    return unregisterAll();
}

PHONEIMPL_EXPORT HRESULT STDAPICALLTYPE DllInstall(BOOL install, LPCWSTR commandLine) {
    const bool perUser = commandLine && equalsIgnoringCase(commandLine, L"user");
    const bool previous = std::exchange(g_perUser, perUser);
    HRESULT hr = S_OK;
    if (install) {
        hr = registerAll();
        if (FAILED(hr))
            unregisterAll();
    } else {
        hr = unregisterAll();
    }
    g_perUser = previous;
    return hr;
}

// The module's end: the logger it kept goes.
__attribute__((destructor)) static void releaseModuleLogger() {
    clicktocall::ReleaseLogger();
}
