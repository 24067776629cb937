// The provider's COM local server: the class object that the click-to-call
// object of other processes reaches by ProgID, and its objects, which take
// call requests for the provider's thread and write log lines into the
// client's logs.
#include "ProviderInternal.h"

#include <NemraExtensionProviderLib.h>
#include <nemra/NemraExtensionProvider.h>

#include <FennicLogger.h>
#include <atlcom.h>
#include <objbase.h>
#include <oleauto.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

FennicLogger* const s_serverLogger = FennicLogger_getLogger("NemraExtensionProvider");
// Lines that the click-to-call object sends, under their own logger.
FennicLogger* const s_clickToCallLogger =
    FennicLogger_getLogger("NemraExtensionProvider.ClickToCall");

std::wstring textOf(BSTR text) {
    return text ? std::wstring(text, SysStringLen(text)) : std::wstring();
}

std::string utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                            nullptr, nullptr);
    return out;
}

// The provider's type library, embedded in this module; loaded once.
ITypeLib* typeLibrary() {
    static ITypeLib* library = [] {
        HMODULE self = nullptr;
        if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                    GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                                reinterpret_cast<LPCWSTR>(&typeLibrary), &self))
            return static_cast<ITypeLib*>(nullptr);
        std::vector<wchar_t> path(4096, 0);
        DWORD n = GetModuleFileNameW(self, path.data(), static_cast<DWORD>(path.size()));
        ITypeLib* lib = nullptr;
        if (n == 0 || FAILED(LoadTypeLibEx((std::wstring(path.data(), n) + L"\\1").c_str(),
                                           REGKIND_NONE, &lib)))
            return static_cast<ITypeLib*>(nullptr);
        return lib;
    }();
    return library;
}

// IDispatch of the dual interface I, over I's type information.
template <class I> class DualInterface : public I {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        if (!count)
            return E_POINTER;
        *count = 1;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
        if (!info)
            return E_POINTER;
        *info = nullptr;
        if (index != 0)
            return DISP_E_BADINDEX;
        *info = typeInfo();
        return *info ? S_OK : TYPE_E_LIBNOTREGISTERED;
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID,
                                            DISPID* ids) override {
        ITypeInfo* info = typeInfo();
        if (!info)
            return TYPE_E_LIBNOTREGISTERED;
        HRESULT hr = DispGetIDsOfNames(info, names, count, ids);
        info->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params,
                                     VARIANT* result, EXCEPINFO* excepInfo, UINT* argErr) override {
        ITypeInfo* info = typeInfo();
        if (!info)
            return TYPE_E_LIBNOTREGISTERED;
        HRESULT hr =
            DispInvoke(static_cast<I*>(this), info, id, flags, params, result, excepInfo, argErr);
        info->Release();
        return hr;
    }

private:
    static ITypeInfo* typeInfo() {
        ITypeLib* lib = typeLibrary();
        ITypeInfo* info = nullptr;
        if (!lib || FAILED(lib->GetTypeInfoOfGuid(__uuidof(I), &info)))
            return nullptr;
        return info;
    }
};

// One object per creation; every object serves the one provider.
class ProviderObject final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                             public ATL::CComCoClass<ProviderObject, &CLSID_NemraExtensionProvider>,
                             public DualInterface<IPhone>,
                             public DualInterface<IClickToCallLogger> {
public:
    BEGIN_COM_MAP(ProviderObject)
    COM_INTERFACE_ENTRY(IPhone)
    COM_INTERFACE_ENTRY(IClickToCallLogger)
    COM_INTERFACE_ENTRY2(IDispatch, IPhone)
    END_COM_MAP()

    // Queued for the plugin's facade; CO_E_OBJNOTCONNECTED once the
    // provider is stopped.
    HRESULT STDMETHODCALLTYPE StartCall(BSTR number) override {
        std::string text = utf8(textOf(number));
        if (text.empty())
            return E_INVALIDARG;
        bool queued = nemra::detail::post([text](Click2XPluginFacade* facade) {
            std::string copy = text;
            facade->startCall(copy);
        });
        return queued ? S_OK : CO_E_OBJNOTCONNECTED;
    }
    // The conference request goes to the runtime as a list request with
    // the caller's value.
    HRESULT STDMETHODCALLTYPE StartPhoneConference(LONG conference) override {
        bool queued = nemra::detail::post(
            [conference](Click2XPluginFacade* facade) { facade->forwardListRequest(conference); });
        return queued ? S_OK : CO_E_OBJNOTCONNECTED;
    }
    HRESULT STDMETHODCALLTYPE Log(LONG level, BSTR sourceFile, LONG line, BSTR functionName,
                                  BSTR text) override {
        const LONG clamped = level < FennicLogLevel_Fatal   ? FennicLogLevel_Fatal
                             : level > FennicLogLevel_Trace ? FennicLogLevel_Trace
                                                            : level;
        std::string file = utf8(textOf(sourceFile));
        std::string function = utf8(textOf(functionName));
        FennicLog(s_clickToCallLogger, static_cast<FennicLogLevel>(clamped), file.c_str(),
                  static_cast<int>(line), function.c_str(), utf8(textOf(text)));
        return S_OK;
    }
};

std::mutex g_lock;
DWORD g_cookie = 0;

bool setDefault(const std::wstring& path, const std::wstring& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
        return false;
    LSTATUS status =
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                       static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

// The class for the user: its ProgID leads to its class identifier. No
// server is named to start: the class is there only while the client runs.
bool registerClass() {
    OLECHAR clsid[40];
    StringFromGUID2(CLSID_NemraExtensionProvider, clsid, 40);
    const std::wstring classes = L"Software\\Classes\\";
    const std::wstring progId = kNemraExtensionProviderProgId;
    const std::wstring classKey = classes + L"CLSID\\" + clsid;
    return setDefault(classes + progId, L"NemraExtensionProvider Class") &&
           setDefault(classes + progId + L"\\CLSID", clsid) &&
           setDefault(classKey, L"NemraExtensionProvider Class") &&
           setDefault(classKey + L"\\ProgID", progId);
}

} // namespace

namespace nemra::detail {

HRESULT offerClassObject() {
    if (!registerClass()) {
        FennicLog(s_serverLogger, FennicLogLevel_Error, "src/LocalServer", __LINE__, "offerClassObject",
                  "Failed to register the provider's class.");
        return E_ACCESSDENIED;
    }
    auto* factory = new ATL::CComClassFactory(&ProviderObject::CreateInstance);
    DWORD cookie = 0;
    HRESULT hr = CoRegisterClassObject(CLSID_NemraExtensionProvider, factory, CLSCTX_LOCAL_SERVER,
                                       REGCLS_MULTIPLEUSE, &cookie);
    factory->Release();
    if (FAILED(hr)) {
        FennicLog(s_serverLogger, FennicLogLevel_Error, "src/LocalServer", __LINE__, "offerClassObject",
                  "Failed to offer the provider's class object (0x%08X).",
                  static_cast<unsigned>(hr));
        return hr;
    }
    std::lock_guard<std::mutex> lock(g_lock);
    g_cookie = cookie;
    return S_OK;
}

void withdrawClassObject() {
    DWORD cookie = 0;
    {
        std::lock_guard<std::mutex> lock(g_lock);
        cookie = std::exchange(g_cookie, 0);
    }
    if (cookie)
        CoRevokeClassObject(cookie);
}

} // namespace nemra::detail
