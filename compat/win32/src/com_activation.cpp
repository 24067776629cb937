// COM apartments and activation: class objects registered in the process,
// in-process servers found through the registry, and local servers (class
// objects of other processes, started when needed).
#include <win32/com.h>

#include "com_internal.h"

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <win32/control.h>
#include <win32/handles.h>
#include <win32/modules.h>
#include <win32/processes.h>
#include <win32/registry.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <cwchar>
#include <thread>

namespace {

// --- Apartments -------------------------------------------------------------
// Within a process apartments are bookkeeping only: no call is marshalled
// between its threads. Calls from other processes to objects of a
// single-threaded apartment are delivered on its thread.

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
    return win32::com_internal::registryText(HKEY_CLASSES_ROOT, path);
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

// How long a started local server has to register its class object.
constexpr auto kServerStartTimeout = std::chrono::seconds(30);

// The command line that starts a local server: LocalServer32's text, its
// program quoted when the unquoted text names a file with blanks, and
// "-Embedding".
std::wstring serverCommandLine(const std::wstring& text) {
    std::wstring line = text;
    if (!line.empty() && line[0] != L'"' && line.find(L' ') != std::wstring::npos) {
        std::string narrow(line.begin(), line.end());
        struct stat st {};
        if (stat(narrow.c_str(), &st) == 0)
            line = L"\"" + line + L"\"";
    }
    return line + L" -Embedding";
}

// Starts the local server and waits until it offers the class.
HRESULT startLocalServer(REFCLSID rclsid, const std::wstring& command, REFIID riid, void** ppv) {
    std::wstring line = serverCommandLine(command);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                        &pi))
        return CO_E_SERVER_EXEC_FAILURE;
    CloseHandle(pi.hThread);
    const auto deadline = std::chrono::steady_clock::now() + kServerStartTimeout;
    HRESULT hr = CO_E_SERVER_EXEC_FAILURE;
    for (;;) {
        HRESULT found = win32::rpc::connectToClass(rclsid, riid, ppv);
        if (found != REGDB_E_CLASSNOTREG) {
            hr = found;
            break;
        }
        if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0 ||
            std::chrono::steady_clock::now() > deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    CloseHandle(pi.hProcess);
    return hr;
}

// The class object from the registry, or from a local server.
HRESULT registryClassObject(REFCLSID rclsid, DWORD context, REFIID riid, void** ppv) {
    const std::wstring key = L"CLSID\\" + guidText(rclsid);
    auto inproc = classesRootText(key + L"\\InprocServer32");
    if (inproc && inproc->empty())
        inproc.reset();
    if ((context & CLSCTX_INPROC_SERVER) && inproc) {
        Server server;
        HRESULT hr = loadServer(*inproc, server);
        if (FAILED(hr))
            return hr;
        return server.getClassObject(rclsid, riid, ppv);
    }
    if (!(context & CLSCTX_LOCAL_SERVER))
        return REGDB_E_CLASSNOTREG;
    HRESULT hr = win32::rpc::connectToClass(rclsid, riid, ppv);
    if (hr != REGDB_E_CLASSNOTREG)
        return hr;
    if (auto local = classesRootText(key + L"\\LocalServer32"); local && !local->empty())
        return startLocalServer(rclsid, *local, riid, ppv);
    if (inproc) {
        Server server;
        hr = loadServer(*inproc, server);
        if (FAILED(hr))
            return hr;
        return server.getClassObject(rclsid, riid, ppv);
    }
    if (classesRootKeyExists(key + L"\\LocalServer32"))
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
    if (--a.initCount == 0 && a.model == COINIT_MULTITHREADED && g_mtaMembers.fetch_sub(1) == 1)
        win32::com_internal::awaitIncomingCalls();
    if (a.initCount == 0 && a.model == COINIT_APARTMENTTHREADED)
        win32::com_internal::leaveSingleThreadedApartment();
}

namespace win32::com_internal {

std::optional<std::wstring> registryText(HKEY root, const std::wstring& path, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return std::nullopt;
    std::optional<std::wstring> result;
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ) && bytes < (1u << 20)) {
        std::wstring text(bytes / sizeof(WCHAR) + 1, L'\0');
        DWORD size = static_cast<DWORD>(text.size() * sizeof(WCHAR));
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text.data()),
                             &size) == ERROR_SUCCESS) {
            text.resize(std::wcslen(text.c_str()));
            result = text;
        }
    }
    RegCloseKey(key);
    return result;
}

bool inSingleThreadedApartment() {
    return t_apartment.initCount > 0 && t_apartment.model == COINIT_APARTMENTTHREADED;
}
} // namespace win32::com_internal

WIN32_API HRESULT OleInitialize(LPVOID pvReserved) {
    return CoInitializeEx(pvReserved, COINIT_APARTMENTTHREADED);
}

WIN32_API void OleUninitialize() {
    CoUninitialize();
}

WIN32_API HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext,
                                        DWORD flags, LPDWORD lpdwRegister) {
    if (!pUnk || !lpdwRegister)
        return E_INVALIDARG;
    if (!comUsable())
        return CO_E_NOTINITIALIZED;
    DWORD cookie;
    {
        std::lock_guard lock(g_mutex);
        cookie = g_nextCookie++;
    }
    // Other processes reach a local server's class object through the
    // per-user runtime folder.
    if ((dwClsContext & CLSCTX_LOCAL_SERVER) &&
        !win32::rpc::offerClass(cookie, rclsid, pUnk, flags))
        return E_OUTOFMEMORY;
    pUnk->AddRef();
    std::lock_guard lock(g_mutex);
    *lpdwRegister = cookie;
    registrations().push_back(Registration{cookie, rclsid, pUnk, dwClsContext});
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
    win32::rpc::withdrawClass(dwRegister);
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
    if (HRESULT hr; (dwClsContext & CLSCTX_INPROC_SERVER) &&
                    win32::com_internal::systemClassObject(rclsid, riid, ppv, &hr))
        return hr;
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

namespace {
std::wstring userClassKey(const GUID* clsid) {
    return L"Software\\Classes\\CLSID\\" + guidText(*clsid);
}
} // namespace

WIN32_API HRESULT CompatWin32_RegisterInprocServer(const GUID* clsid, const void* code,
                                                   LPCWSTR threadingModel) {
    Dl_info info{};
    if (!clsid || !dladdr(code, &info) || !info.dli_fname)
        return SELFREG_E_CLASS;
    const int length = MultiByteToWideChar(CP_UTF8, 0, info.dli_fname, -1, nullptr, 0);
    if (length <= 0)
        return SELFREG_E_CLASS;
    std::wstring path(size_t(length), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, info.dli_fname, -1, path.data(), length);
    const std::wstring key = userClassKey(clsid) + L"\\InprocServer32";
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle,
                        nullptr) != ERROR_SUCCESS)
        return SELFREG_E_CLASS;
    LONG rc =
        RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path.c_str()),
                       DWORD(path.size() * sizeof(WCHAR)));
    if (rc == ERROR_SUCCESS && threadingModel)
        rc = RegSetValueExW(handle, L"ThreadingModel", 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(threadingModel),
                            DWORD((std::wcslen(threadingModel) + 1) * sizeof(WCHAR)));
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS ? S_OK : SELFREG_E_CLASS;
}

WIN32_API HRESULT CompatWin32_UnregisterInprocServer(const GUID* clsid) {
    if (!clsid)
        return SELFREG_E_CLASS;
    const LSTATUS rc = RegDeleteTreeW(HKEY_CURRENT_USER, userClassKey(clsid).c_str());
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? S_OK : SELFREG_E_CLASS;
}
