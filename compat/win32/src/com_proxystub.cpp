// Proxy/stub classes of modules: the class object a module hands out for
// the interfaces whose marshalers it carries, its registration, and the
// look-up through the registry that COM makes for an interface the process
// has no marshaler of.
#include "com_internal.h"
#include "com_rpc.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace win32::rpc {
namespace {

// Asked of a class object, it tells whether it is a ProxyStubClass.
constexpr IID kProxyStubClassIdentity =
    win32::com_detail::parseGuid("0B7A6C52-41D3-4E8F-A2C9-5D16E07B3F94");

std::wstring proxyStubGuidText(REFGUID guid) {
    OLECHAR text[40];
    StringFromGUID2(guid, text, 40);
    return text;
}

LSTATUS writeClassesText(const std::wstring& path, const wchar_t* name,
                         const std::wstring& value) {
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE,
                                     nullptr, &key, nullptr);
    if (status != ERROR_SUCCESS)
        return status;
    status = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                            static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(key);
    return status;
}

// The path of the module whose memory holds `address`.
std::wstring modulePathOf(const void* address) {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return {};
    std::vector<WCHAR> path(4096);
    DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    return n < path.size() ? std::wstring(path.data(), n) : std::wstring();
}

// Marshalers found through the registry: the marshaler by interface, and
// the class objects they belong to, held until the process ends.
struct RegisteredMarshalers {
    std::mutex mutex;
    std::map<GUID, const InterfaceMarshaler*> byIid;
    std::vector<IUnknown*> held;
};
RegisteredMarshalers& registeredMarshalers() {
    static auto* r = new RegisteredMarshalers;
    return *r;
}

} // namespace

HRESULT ProxyStubClass::GetClassObject(REFCLSID clsid, REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (clsid != clsid_)
        return CLASS_E_CLASSNOTAVAILABLE;
    return QueryInterface(riid, ppv);
}

HRESULT ProxyStubClass::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPSFactoryBuffer || riid == kProxyStubClassIdentity) {
        AddRef();
        *ppv = static_cast<IPSFactoryBuffer*>(this);
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

HRESULT ProxyStubClass::CreateProxy(IUnknown*, REFIID, IRpcProxyBuffer** proxy, void** ppv) {
    if (proxy)
        *proxy = nullptr;
    if (ppv)
        *ppv = nullptr;
    return E_NOTIMPL;
}

HRESULT ProxyStubClass::CreateStub(REFIID, IUnknown*, IRpcStubBuffer** stub) {
    if (stub)
        *stub = nullptr;
    return E_NOTIMPL;
}

const InterfaceMarshaler* ProxyStubClass::marshalerOf(REFIID iid) const {
    for (size_t i = 0; i < count_; ++i)
        if (*interfaces_[i].marshaler->iid == iid)
            return interfaces_[i].marshaler;
    return nullptr;
}

HRESULT ProxyStubClass::RegisterServer() {
    const std::wstring module = modulePathOf(this);
    if (module.empty())
        return E_UNEXPECTED;
    const std::wstring clsid = proxyStubGuidText(clsid_);
    const std::wstring classKey = L"CLSID\\" + clsid;
    LSTATUS status = writeClassesText(classKey, nullptr, L"PSFactoryBuffer");
    if (status == ERROR_SUCCESS)
        status = writeClassesText(classKey + L"\\InProcServer32", nullptr, module);
    if (status == ERROR_SUCCESS)
        status = writeClassesText(classKey + L"\\InProcServer32", L"ThreadingModel", L"Both");
    for (size_t i = 0; i < count_ && status == ERROR_SUCCESS; ++i) {
        const ProxyStubInterface& itf = interfaces_[i];
        const std::wstring key = L"Interface\\" + proxyStubGuidText(*itf.marshaler->iid);
        status = writeClassesText(key, nullptr, itf.name);
        if (status == ERROR_SUCCESS)
            status = writeClassesText(key + L"\\NumMethods", nullptr, std::to_wstring(itf.methods));
        if (status == ERROR_SUCCESS)
            status = writeClassesText(key + L"\\ProxyStubClsid32", nullptr, clsid);
    }
    return status == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(status);
}

HRESULT ProxyStubClass::UnregisterServer() {
    HRESULT hr = S_OK;
    auto remove = [&hr](const std::wstring& key) {
        LSTATUS status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
        if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND && SUCCEEDED(hr))
            hr = HRESULT_FROM_WIN32(status);
    };
    for (size_t i = 0; i < count_; ++i)
        remove(L"Interface\\" + proxyStubGuidText(*interfaces_[i].marshaler->iid));
    remove(L"CLSID\\" + proxyStubGuidText(clsid_));
    return hr;
}

const InterfaceMarshaler* registeredMarshaler(REFIID iid) {
    if (iid == IID_IUnknown)
        return nullptr;
    RegisteredMarshalers& r = registeredMarshalers();
    {
        std::lock_guard lock(r.mutex);
        auto it = r.byIid.find(iid);
        if (it != r.byIid.end())
            return it->second;
    }
    auto text = win32::com_internal::registryText(
        HKEY_CLASSES_ROOT, L"Interface\\" + proxyStubGuidText(iid) + L"\\ProxyStubClsid32");
    CLSID clsid{};
    if (!text || FAILED(CLSIDFromString(text->c_str(), &clsid)))
        return nullptr;
    IUnknown* factory = nullptr;
    if (FAILED(CoGetClassObject(clsid, CLSCTX_INPROC_SERVER, nullptr, IID_IPSFactoryBuffer,
                                reinterpret_cast<void**>(&factory))) ||
        !factory)
        return nullptr;
    // Only a class of this platform's modules can say what its marshalers
    // are; any other proxy/stub class is of no use here.
    IUnknown* identity = nullptr;
    const InterfaceMarshaler* found = nullptr;
    if (SUCCEEDED(factory->QueryInterface(kProxyStubClassIdentity,
                                          reinterpret_cast<void**>(&identity)))) {
        found = static_cast<ProxyStubClass*>(static_cast<IPSFactoryBuffer*>(identity))
                    ->marshalerOf(iid);
        identity->Release();
    }
    if (!found) {
        factory->Release();
        return nullptr;
    }
    std::lock_guard lock(r.mutex);
    auto [it, added] = r.byIid.emplace(iid, found);
    if (added)
        r.held.push_back(factory);
    else
        factory->Release(); // another thread found it first
    return it->second;
}

} // namespace win32::rpc
