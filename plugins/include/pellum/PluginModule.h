// The COM module of a plugin DLL, the same for every plugin of the product:
// the module handle and the count of live objects, the class factory, the
// DLL's exports and the rule that finds the plugin's per-language strings
// file. A plugin DLL names its one class id and its plugin class once:
//
//   DEFINE_GUID_CONSTANT(CLSID_MyPlugin, "...");
//   PELLUM_PLUGIN_MODULE(MyPlugin, CLSID_MyPlugin)
//
// The plugin class is a complete COM object of the shared base (<atlcom.h>:
// CComObjectRootEx with a COM map, one reference held by its creator) whose
// constructor calls pellum::objectCreated() and whose destructor calls
// pellum::objectDestroyed().
//
// Everything here is private to each DLL (hidden symbols), so two plugin
// DLLs in one process keep their own module state.
#pragma once

#include <pellum/IPellumPlugin.h>
#include <pellumutils/LanguageFiles.h>

#include <atlcom.h>
#include <windows.h>

#include <new>
#include <string>

#pragma GCC visibility push(hidden)
namespace pellum {

// One per loaded DLL.
struct PluginModuleState {
    // Stored by DllMain at process attach.
    HMODULE handle = nullptr;
    // Live factories and plugin objects.
    LONG objectCount = 0;
    // Set once the DLL has pinned itself.
    LONG pinned = 0;
};

inline PluginModuleState& pluginModule() {
    static PluginModuleState state;
    return state;
}

// The DLL's own module: its layouts, texts, pictures and pages.
inline HMODULE moduleHandle() {
    return pluginModule().handle;
}
inline LONG objectCount() {
    return InterlockedExchangeAdd(&pluginModule().objectCount, 0);
}
inline void objectCreated() {
    InterlockedIncrement(&pluginModule().objectCount);
}
inline void objectDestroyed() {
    InterlockedDecrement(&pluginModule().objectCount);
}

// Keeps the DLL loaded until the process ends, whatever FreeLibrary calls
// follow. A plugin calls it before it hands out work or objects that may run
// the DLL's code after its destroy (jobs queued on a pool or on the UI
// thread, listeners that the framework or the bridge hold), so that no code
// runs from an unloaded library.
inline void pinModule() {
    if (InterlockedExchange(&pluginModule().pinned, 1))
        return;
    HMODULE self = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                       reinterpret_cast<LPCWSTR>(&pluginModule), &self);
}

// The class factory of the DLL's one plugin class: the shared base's class
// factory, which refuses aggregation, counted as a live object of the module
// until its last reference goes.
template <class Plugin, const CLSID* ClassId> class CPluginFactory : public ATL::CComClassFactory {
public:
    CPluginFactory() : ATL::CComClassFactory(&ATL::CComCoClass<Plugin, ClassId>::CreateInstance) {
        objectCreated();
    }
    ~CPluginFactory() override { objectDestroyed(); }

    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return E_NOTIMPL; }
};

// DllGetClassObject for the one class id the DLL serves. A factory or a
// plugin asked for an interface it lacks is freed again at once.
template <class Plugin, const CLSID* ClassId>
HRESULT getClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!IsEqualGUID(rclsid, *ClassId))
        return CLASS_E_CLASSNOTAVAILABLE;
    auto* factory = new (std::nothrow) CPluginFactory<Plugin, ClassId>;
    if (!factory)
        return E_OUTOFMEMORY;
    HRESULT hr = factory->QueryInterface(riid, ppv);
    factory->Release();
    return hr;
}

// The strings file of the module at `modulePath`: its folder, then
// "\res\languages\", its file name without the extension, the language part
// ("_strings_" and the language's code) and ".xml". Built with backslashes
// only; a path given with slashes is read as one with backslashes.
inline std::wstring stringsPathForModule(std::wstring modulePath, LANGID language) {
    for (wchar_t& c : modulePath) {
        if (c == L'/')
            c = L'\\';
    }
    std::wstring name = modulePath;
    std::wstring folder;
    // A trailing backslash is passed over.
    size_t end = modulePath.size();
    if (end > 0 && modulePath[end - 1] == L'\\')
        --end;
    size_t slash = end == 0 ? std::wstring::npos : modulePath.rfind(L'\\', end - 1);
    if (slash != std::wstring::npos) {
        folder = modulePath.substr(0, slash);
        name = modulePath.substr(slash + 1, end - slash - 1);
    } else {
        name = modulePath.substr(0, end);
    }
    // The extension goes; a name whose only '.' comes first keeps it.
    size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos && dot > 0)
        name.resize(dot);
    return folder + L"\\res\\languages\\" + name +
           pellumutils::getLanguageFileName(language, L"_strings") + L".xml";
}

// The strings file of the DLL that holds this code (the program's, should
// the module not be found).
inline std::wstring languageStringsPath(LANGID language) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&pluginModule), &module))
        module = GetModuleHandleW(nullptr);
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    return stringsPathForModule(std::wstring(path, length < MAX_PATH ? length : MAX_PATH - 1),
                                language);
}

} // namespace pellum
#pragma GCC visibility pop

#define PELLUM_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

// The DLL's exports for the plugin class `PluginClass` served under the class
// id `classId` (a CLSID constant of namespace scope).
#define PELLUM_PLUGIN_MODULE(PluginClass, classId)                                                 \
    PELLUM_PLUGIN_EXPORT BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {             \
        if (reason == DLL_PROCESS_ATTACH)                                                          \
            ::pellum::pluginModule().handle = module;                                              \
        return TRUE;                                                                               \
    }                                                                                              \
    PELLUM_PLUGIN_EXPORT HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid,            \
                                                          LPVOID* ppv) {                           \
        return ::pellum::getClassObject<PluginClass, &classId>(rclsid, riid, ppv);                 \
    }                                                                                              \
    PELLUM_PLUGIN_EXPORT HRESULT WINAPI DllCanUnloadNow() {                                        \
        return ::pellum::objectCount() == 0 ? S_OK : S_FALSE;                                      \
    }                                                                                              \
    /* Plugins are found through the runtime's configuration, not the registry:                    \
       one body that registers and removes nothing. */                                             \
    PELLUM_PLUGIN_EXPORT HRESULT WINAPI DllRegisterServer() {                                      \
        return S_FALSE;                                                                            \
    }                                                                                              \
    PELLUM_PLUGIN_EXPORT HRESULT WINAPI DllUnregisterServer()                                      \
        __attribute__((alias("DllRegisterServer")));
