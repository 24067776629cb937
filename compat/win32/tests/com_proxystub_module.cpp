// An in-process server whose interface's proxy/stub class is merged into
// it: the class Adder and the proxy/stub class of IAdder.
#include <proxystub_adder.h>

#include <objbase.h>
#include <win32/control.h>

#include <atomic>

extern "C" {
HRESULT STDAPICALLTYPE PrxDllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv);
HRESULT STDAPICALLTYPE PrxDllRegisterServer();
HRESULT STDAPICALLTYPE PrxDllUnregisterServer();
}

namespace {

class AdderObject final : public IAdder {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IAdder) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        *ppv = static_cast<IAdder*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
    ULONG STDMETHODCALLTYPE Release() override {
        ULONG left = --refs_;
        if (!left)
            delete this;
        return left;
    }
    HRESULT STDMETHODCALLTYPE Add(LONG a, LONG b, LONG* sum) override {
        *sum = a + b;
        return S_OK;
    }

private:
    std::atomic<ULONG> refs_{1};
};

class AdderClass final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        if (riid != IID_IUnknown && riid != IID_IClassFactory) {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        auto* adder = new AdderObject;
        HRESULT hr = adder->QueryInterface(riid, ppv);
        adder->Release();
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

AdderClass g_adderClass;

} // namespace

extern "C" __attribute__((visibility("default"))) HRESULT STDAPICALLTYPE
DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) {
    if (PrxDllGetClassObject(rclsid, riid, ppv) == S_OK)
        return S_OK;
    if (rclsid != CLSID_Adder)
        return CLASS_E_CLASSNOTAVAILABLE;
    return g_adderClass.QueryInterface(riid, ppv);
}

extern "C" __attribute__((visibility("default"))) HRESULT STDAPICALLTYPE DllRegisterServer() {
    HRESULT hr = CompatWin32_RegisterInprocServer(&CLSID_Adder, &g_adderClass, L"Both");
    return FAILED(hr) ? hr : PrxDllRegisterServer();
}

extern "C" __attribute__((visibility("default"))) HRESULT STDAPICALLTYPE DllUnregisterServer() {
    CompatWin32_UnregisterInprocServer(&CLSID_Adder);
    return PrxDllUnregisterServer();
}
