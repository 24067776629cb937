// COM apartments and activation: class objects registered in the process,
// and in-process servers found through the registry.
#include <win32/com.h>

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <win32/modules.h>
#include <win32/registry.h>

#include <cwchar>

namespace {

// --- Apartments -------------------------------------------------------------
// Apartments are bookkeeping only: no call is marshalled between threads.

struct ThreadApartment {
    unsigned initCount = 0;
    DWORD model = COINIT_MULTITHREADED;
};
thread_local ThreadApartment t_apartment;
std::atomic<int> g_mtaMembers{0};

bool comUsable() {
    return t_apartment.initCount > 0 || g_mtaMembers.load() > 0;
}

// --- Class objects registered in the process ---------------------------------

struct Registration {
    DWORD cookie;
    CLSID clsid;
    IUnknown* object;
    DWORD context;
};

std::mutex g_mutex;
std::vector<Registration>& registrations() {
    static auto* r = new std::vector<Registration>;
    return *r;
}
DWORD g_nextCookie = 1;

// Loaded in-process servers by path; they stay loaded for the process.
struct Server {
    HMODULE module;
    LPFNGETCLASSOBJECT getClassObject;
};
std::map<std::wstring, Server>& servers() {
    static auto* s = new std::map<std::wstring, Server>;
    return *s;
}

std::wstring guidText(REFGUID g) {
    OLECHAR text[40];
    StringFromGUID2(g, text, 40);
    return text;
}

// The default value of HKCR\<path>, when it is a text.
std::optional<std::wstring> classesRootText(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<std::wstring> result;
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, nullptr, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        std::wstring text(bytes / sizeof(WCHAR) + 1, L'\0');
        DWORD size = static_cast<DWORD>(text.size() * sizeof(WCHAR));
        if (RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()),
                             &size) == ERROR_SUCCESS) {
            text.resize(std::wcslen(text.c_str()));
            result = text;
        }
    }
    RegCloseKey(key);
    return result;
}

bool classesRootKeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}

HRESULT loadServer(const std::wstring& path, Server& out) {
    std::lock_guard lock(g_mutex);
    auto it = servers().find(path);
    if (it == servers().end()) {
        HMODULE module = LoadLibraryW(path.c_str());
        if (!module)
            return HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND);
        auto get =
            reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
        if (!get) {
            FreeLibrary(module);
            return CO_E_ERRORINDLL;
        }
        it = servers().emplace(path, Server{module, get}).first;
    }
    out = it->second;
    return S_OK;
}

// The class object from the registry. Local servers proper (LocalServer32,
// started with "-Embedding") are the seam for out-of-process activation;
// until they exist a class that has an in-process server is served in this
// process for a local-server request too.
HRESULT registryClassObject(REFCLSID rclsid, DWORD context, REFIID riid, void** ppv) {
    const std::wstring key = L"CLSID\\" + guidText(rclsid);
    if (context & (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER)) {
        if (auto path = classesRootText(key + L"\\InprocServer32"); path && !path->empty()) {
            Server server;
            HRESULT hr = loadServer(*path, server);
            if (FAILED(hr))
                return hr;
            return server.getClassObject(rclsid, riid, ppv);
        }
    }
    if ((context & CLSCTX_LOCAL_SERVER) && classesRootKeyExists(key + L"\\LocalServer32"))
        return CO_E_SERVER_EXEC_FAILURE;
    return REGDB_E_CLASSNOTREG;
}

} // namespace

WIN32_API HRESULT CoInitializeEx(LPVOID, DWORD dwCoInit) {
    const DWORD model =
        (dwCoInit & COINIT_APARTMENTTHREADED) ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED;
    ThreadApartment& a = t_apartment;
    if (a.initCount > 0) {
        if (a.model != model)
            return RPC_E_CHANGED_MODE;
        ++a.initCount;
        return S_FALSE;
    }
    a.initCount = 1;
    a.model = model;
    if (model == COINIT_MULTITHREADED)
        g_mtaMembers.fetch_add(1);
    return S_OK;
}

WIN32_API HRESULT CoInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

WIN32_API void CoUninitialize() {
    ThreadApartment& a = t_apartment;
    if (a.initCount == 0)
        return;
    if (--a.initCount == 0 && a.model == COINIT_MULTITHREADED)
        g_mtaMembers.fetch_sub(1);
}

WIN32_API HRESULT OleInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

WIN32_API void OleUninitialize() {
    CoUninitialize();
}

WIN32_API HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext, DWORD,
                                        LPDWORD lpdwRegister) {
    if (!pUnk || !lpdwRegister)
        return E_INVALIDARG;
    if (!comUsable())
        return CO_E_NOTINITIALIZED;
    pUnk->AddRef();
    std::lock_guard lock(g_mutex);
    *lpdwRegister = g_nextCookie++;
    registrations().push_back(Registration{*lpdwRegister, rclsid, pUnk, dwClsContext});
    return S_OK;
}

WIN32_API HRESULT CoRevokeClassObject(DWORD dwRegister) {
    IUnknown* object = nullptr;
    {
        std::lock_guard lock(g_mutex);
        auto& r = registrations();
        for (auto it = r.begin(); it != r.end(); ++it) {
            if (it->cookie == dwRegister) {
                object = it->object;
                r.erase(it);
                break;
            }
        }
    }
    if (!object)
        return CO_E_OBJNOTREG;
    object->Release();
    return S_OK;
}

WIN32_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID, REFIID riid,
                                   LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!comUsable())
        return CO_E_NOTINITIALIZED;
    IUnknown* registered = nullptr;
    {
        std::lock_guard lock(g_mutex);
        for (const Registration& r : registrations()) {
            if (r.clsid == rclsid && (r.context & dwClsContext)) {
                registered = r.object;
                registered->AddRef();
                break;
            }
        }
    }
    if (registered) {
        HRESULT hr = registered->QueryInterface(riid, ppv);
        registered->Release();
        return hr;
    }
    return registryClassObject(rclsid, dwClsContext, riid, ppv);
}

WIN32_API HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                   REFIID riid, LPVOID* ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    IClassFactory* factory = nullptr;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, nullptr, IID_IClassFactory,
                                  reinterpret_cast<void**>(&factory));
    if (FAILED(hr))
        return hr;
    if (!factory)
        return E_UNEXPECTED;
    hr = factory->CreateInstance(pUnkOuter, riid, ppv);
    factory->Release();
    if (FAILED(hr))
        *ppv = nullptr;
    return hr;
}

WIN32_API HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid) {
    if (!lpszProgID || !lpclsid)
        return E_INVALIDARG;
    *lpclsid = GUID_NULL;
    auto text = classesRootText(std::wstring(lpszProgID) + L"\\CLSID");
    if (text && (*text)[0] == L'{' && SUCCEEDED(CLSIDFromString(text->c_str(), lpclsid)))
        return S_OK;
    return CO_E_CLASSSTRING;
}
