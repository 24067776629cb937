// A COM local server for the tests: offers RemoteThing from a
// single-threaded ("sta") or multithreaded ("mta") apartment, or for one
// client only ("single"), and ends when its last object and lock are gone;
// "exit" ends at once without offering; "starved" is "mta" that uses up
// every descriptor it may have at the first call of Fail.
#include <com_remote.h>

#include <atlcom.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <utility>

namespace {

std::atomic<LONG> g_live{0};
DWORD g_registeringThread = 0;
bool g_sta = false;
bool g_starve = false;
HANDLE g_done = nullptr;

void serverReleased() {
    if (CoReleaseServerProcess() == 0) {
        if (g_sta)
            PostThreadMessageW(g_registeringThread, WM_QUIT, 0, 0);
        else
            SetEvent(g_done);
    }
}

class Thing final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IRemoteThing {
public:
    Thing() {
        ++g_live;
        CoAddRefServerProcess();
    }
    ~Thing() {
        --g_live;
        serverReleased();
    }
    BEGIN_COM_MAP(Thing)
    COM_INTERFACE_ENTRY(IRemoteThing)
    COM_INTERFACE_ENTRY(IDispatch)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override {
        *n = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT, LCID,
                                            DISPID* ids) override {
        *ids = std::wcscmp(names[0], L"LiveObjects") == 0 ? 4 : DISPID_UNKNOWN;
        return *ids == 4 ? S_OK : DISP_E_UNKNOWNNAME;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS*, VARIANT* result,
                                     EXCEPINFO*, UINT*) override {
        if (id != 4)
            return DISP_E_MEMBERNOTFOUND;
        result->vt = VT_I4;
        return get_LiveObjects(&result->lVal);
    }

    HRESULT STDMETHODCALLTYPE Echo(BSTR text, VARIANT value, BSTR* textBack,
                                   VARIANT* valueBack) override {
        std::wstring s(text ? text : L"", SysStringLen(text));
        *textBack = SysAllocStringLen(std::wstring(s.rbegin(), s.rend()).c_str(),
                                      static_cast<UINT>(s.size()));
        return VariantCopy(valueBack, &value);
    }
    HRESULT STDMETHODCALLTYPE ServerInfo(LONG* processId, LONG* registeringThread,
                                         LONG* callThread) override {
        *processId = static_cast<LONG>(GetCurrentProcessId());
        *registeringThread = static_cast<LONG>(g_registeringThread);
        *callThread = static_cast<LONG>(GetCurrentThreadId());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE CallBack(IRemoteSink* sink, BSTR text, LONG* sinkThread) override {
        if (!sink)
            return E_POINTER;
        return sink->Notify(text, sinkThread);
    }
    HRESULT STDMETHODCALLTYPE get_LiveObjects(LONG* count) override {
        *count = g_live.load();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Fail(LONG code) override {
        if (std::exchange(g_starve, false)) {
            rlimit few{64, 64};
            setrlimit(RLIMIT_NOFILE, &few);
            while (dup(0) >= 0) {
            }
        }
        return static_cast<HRESULT>(code);
    }
    HRESULT STDMETHODCALLTYPE Sibling(IRemoteThing** other) override {
        *other = new Thing;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Sum(LONG a, double b, VARIANT_BOOL negate, double* total) override {
        *total = (a + b) * (negate ? -1 : 1);
        return S_OK;
    }
};

class Factory final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                      public IClassFactory {
public:
    BEGIN_COM_MAP(Factory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (outer)
            return CLASS_E_NOAGGREGATION;
        Thing* thing = new Thing;
        HRESULT hr = thing->QueryInterface(riid, ppv);
        thing->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        if (lock)
            CoAddRefServerProcess();
        else
            serverReleased();
        return S_OK;
    }
};

} // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    bool embedding = false;
    for (int i = 1; i < argc; ++i)
        embedding = embedding || std::strcmp(argv[i], "-Embedding") == 0;
    if (mode == "exit" || !embedding)
        return 3;
    g_sta = mode == "sta";
    g_starve = mode == "starved";
    const DWORD use = mode == "single" ? REGCLS_SINGLEUSE : REGCLS_MULTIPLEUSE;
    CoInitializeEx(nullptr, g_sta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
    g_registeringThread = GetCurrentThreadId();
    g_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    auto* factory = new Factory;
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(CLSID_RemoteThing, factory, CLSCTX_LOCAL_SERVER,
                                     use | REGCLS_SUSPENDED, &cookie)) ||
        FAILED(CoResumeClassObjects()))
        return 2;
    // The process lives while it serves objects or locks: from the first
    // object until the count falls back to 0.
    if (g_sta) {
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
    } else {
        WaitForSingleObject(g_done, INFINITE);
    }
    CoRevokeClassObject(cookie);
    factory->Release();
    CloseHandle(g_done);
    CoUninitialize();
    return 0;
}
