// Proxies and stubs of the system's own interfaces that travel between
// processes: IClassFactory and IDispatch (also the IDispatch part of every
// dual interface). By-reference arguments of IDispatch::Invoke do not
// travel (RPC_E_CLIENT_CANTMARSHAL_DATA); GetTypeInfo answers E_NOTIMPL
// through a proxy.
#include "com_rpc.h"

namespace win32::rpc {
namespace {

constexpr UINT kMaxNames = 64;
constexpr UINT kMaxArguments = 64;

enum : UINT {
    kGetTypeInfoCount = 3,
    kGetTypeInfo = 4,
    kGetIDsOfNames = 5,
    kInvoke = 6,
    kCreateInstance = 3,
    kLockServer = 4,
};

// Ends a proxy call: the answer's [out] part must be read to its end.
HRESULT finish(ProxyCall& call, HRESULT hr) {
    return call.out().end() ? hr : RPC_E_INVALID_DATA;
}

class ClassFactoryProxy final : public IClassFactory {
public:
    explicit ClassFactoryProxy(ProxyLink* link) : link_(link) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return link_->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return link_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return link_->Release(); }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION; // aggregation does not cross processes
        ProxyCall call(link_, kCreateInstance);
        call.in().raw(&riid, sizeof riid);
        HRESULT hr = call.invoke();
        if (FAILED(hr))
            return hr;
        call.out().iface(riid, ppv);
        hr = finish(call, call.result());
        if (FAILED(hr))
            clearOut(reinterpret_cast<IUnknown**>(ppv));
        return hr;
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
        ProxyCall call(link_, kLockServer);
        call.in().scalar<int32_t>(lock);
        HRESULT hr = call.invoke();
        return FAILED(hr) ? hr : finish(call, call.result());
    }

private:
    ProxyLink* link_;
};

HRESULT classFactoryStub(IUnknown* object, UINT slot, Reader& in, Writer& out) {
    auto* factory = static_cast<IClassFactory*>(object);
    if (slot == kCreateInstance) {
        GUID iid{};
        in.take(&iid, sizeof iid);
        if (!in.end())
            return RPC_E_INVALID_DATA;
        IUnknown* created = nullptr;
        HRESULT hr = factory->CreateInstance(nullptr, iid, reinterpret_cast<void**>(&created));
        out.result(FAILED(hr) ? hr : (created ? hr : E_UNEXPECTED));
        out.iface(SUCCEEDED(hr) ? created : nullptr, iid);
        if (created)
            created->Release();
        return S_OK;
    }
    if (slot == kLockServer) {
        int32_t lock = 0;
        in.scalar(&lock);
        if (!in.end())
            return RPC_E_INVALID_DATA;
        out.result(factory->LockServer(lock));
        return S_OK;
    }
    return RPC_E_INVALIDMETHOD;
}

class DispatchProxy final : public IDispatch {
public:
    explicit DispatchProxy(ProxyLink* link) : link_(link) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return link_->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return link_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return link_->Release(); }
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
        return link_->GetTypeInfoCount(count);
    }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override {
        return link_->GetTypeInfo(index, lcid, info);
    }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override {
        return link_->GetIDsOfNames(riid, names, count, lcid, ids);
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* info,
                                     UINT* argError) override {
        return link_->Invoke(id, riid, lcid, flags, params, result, info, argError);
    }

private:
    ProxyLink* link_;
};

template <class P> IUnknown* newProxy(ProxyLink* link) {
    return new P(link);
}
template <class P, class I> void deleteProxy(IUnknown* proxy) {
    delete static_cast<P*>(static_cast<I*>(proxy));
}

HRESULT plainDispatchStub(IUnknown* object, UINT slot, Reader& in, Writer& out) {
    return dispatchStub(static_cast<IDispatch*>(object), slot, in, out);
}

const InterfaceMarshaler kStandard[] = {
    {&IID_IClassFactory, &newProxy<ClassFactoryProxy>,
     &deleteProxy<ClassFactoryProxy, IClassFactory>, &classFactoryStub},
    {&IID_IDispatch, &newProxy<DispatchProxy>, &deleteProxy<DispatchProxy, IDispatch>,
     &plainDispatchStub},
};
const MarshalerRegistration kStandardRegistration(kStandard, 2);

} // namespace

HRESULT ProxyLink::GetTypeInfoCount(UINT* count) {
    if (!count)
        return E_POINTER;
    *count = 0;
    ProxyCall call(this, kGetTypeInfoCount);
    HRESULT hr = call.invoke();
    if (FAILED(hr))
        return hr;
    uint32_t n = 0;
    call.out().scalar(&n);
    hr = finish(call, call.result());
    if (SUCCEEDED(hr))
        *count = n;
    return hr;
}

HRESULT ProxyLink::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
    if (info)
        *info = nullptr;
    return E_NOTIMPL;
}

HRESULT ProxyLink::GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) {
    if (!names || !ids)
        return E_POINTER;
    if (count > kMaxNames)
        return E_INVALIDARG;
    ProxyCall call(this, kGetIDsOfNames);
    Writer& w = call.in();
    w.raw(&riid, sizeof riid);
    w.scalar<uint32_t>(lcid);
    w.scalar<uint32_t>(count);
    for (UINT i = 0; i < count; ++i) {
        BSTR name = SysAllocString(names[i]);
        if (names[i] && !name)
            return E_OUTOFMEMORY;
        w.bstr(name);
        SysFreeString(name);
    }
    HRESULT hr = call.invoke();
    if (FAILED(hr))
        return hr;
    for (UINT i = 0; i < count; ++i)
        call.out().scalar(&ids[i]);
    return finish(call, call.result());
}

HRESULT ProxyLink::Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params,
                          VARIANT* result, EXCEPINFO* info, UINT* argError) {
    if (!params)
        return E_INVALIDARG;
    if (params->cArgs > kMaxArguments || params->cNamedArgs > params->cArgs)
        return E_INVALIDARG;
    ProxyCall call(this, kInvoke);
    Writer& w = call.in();
    w.scalar<int32_t>(id);
    w.raw(&riid, sizeof riid);
    w.scalar<uint32_t>(lcid);
    w.scalar<uint16_t>(flags);
    w.scalar<uint32_t>(params->cArgs);
    for (UINT i = 0; i < params->cArgs; ++i)
        w.variant(params->rgvarg[i]);
    w.scalar<uint32_t>(params->cNamedArgs);
    for (UINT i = 0; i < params->cNamedArgs; ++i)
        w.scalar<int32_t>(params->rgdispidNamedArgs[i]);
    w.scalar<uint8_t>(result != nullptr);
    HRESULT hr = call.invoke();
    if (FAILED(hr))
        return hr;
    Reader& r = call.out();
    VARIANT answer;
    r.variant(&answer);
    uint8_t hasInfo = 0;
    r.scalar(&hasInfo);
    EXCEPINFO e{};
    if (hasInfo) {
        r.bstr(&e.bstrSource);
        r.bstr(&e.bstrDescription);
        r.bstr(&e.bstrHelpFile);
        r.scalar(&e.dwHelpContext);
        r.scalar(&e.scode);
        r.scalar(&e.wCode);
    }
    uint32_t badArgument = 0;
    r.scalar(&badArgument);
    hr = finish(call, call.result());
    if (hr == RPC_E_INVALID_DATA) {
        VariantClear(&answer);
        SysFreeString(e.bstrSource);
        SysFreeString(e.bstrDescription);
        SysFreeString(e.bstrHelpFile);
        return hr;
    }
    if (result) {
        VariantClear(result);
        *result = answer;
    } else {
        VariantClear(&answer);
    }
    if (info && hasInfo) {
        *info = e;
    } else {
        SysFreeString(e.bstrSource);
        SysFreeString(e.bstrDescription);
        SysFreeString(e.bstrHelpFile);
    }
    if (argError)
        *argError = badArgument;
    return hr;
}

HRESULT dispatchStub(IDispatch* object, UINT slot, Reader& in, Writer& out) {
    switch (slot) {
    case kGetTypeInfoCount: {
        if (!in.end())
            return RPC_E_INVALID_DATA;
        UINT count = 0;
        out.result(object->GetTypeInfoCount(&count));
        out.scalar<uint32_t>(count);
        return S_OK;
    }
    case kGetIDsOfNames: {
        GUID riid{};
        uint32_t lcid = 0, count = 0;
        in.take(&riid, sizeof riid);
        in.scalar(&lcid);
        in.scalar(&count);
        if (!in.ok() || count > kMaxNames)
            return RPC_E_INVALID_DATA;
        std::vector<Arg<BSTR>> names(count);
        std::vector<LPOLESTR> pointers(count);
        std::vector<DISPID> ids(count, DISPID_UNKNOWN);
        static OLECHAR empty[] = {0};
        for (uint32_t i = 0; i < count; ++i) {
            in.bstr(&names[i].value);
            pointers[i] = names[i].value ? names[i].value : empty;
        }
        if (!in.end())
            return RPC_E_INVALID_DATA;
        out.result(object->GetIDsOfNames(riid, pointers.data(), count, lcid, ids.data()));
        for (DISPID id : ids)
            out.scalar<int32_t>(id);
        return S_OK;
    }
    case kInvoke: {
        int32_t id = 0;
        GUID riid{};
        uint32_t lcid = 0, cArgs = 0, cNamed = 0;
        uint16_t flags = 0;
        uint8_t wantResult = 0;
        in.scalar(&id);
        in.take(&riid, sizeof riid);
        in.scalar(&lcid);
        in.scalar(&flags);
        in.scalar(&cArgs);
        if (!in.ok() || cArgs > kMaxArguments)
            return RPC_E_INVALID_DATA;
        std::vector<Arg<VARIANT>> args(cArgs);
        for (auto& a : args)
            in.variant(&a.value);
        in.scalar(&cNamed);
        if (!in.ok() || cNamed > cArgs)
            return RPC_E_INVALID_DATA;
        std::vector<DISPID> named(cNamed);
        for (auto& n : named)
            in.scalar(&n);
        in.scalar(&wantResult);
        if (!in.end())
            return RPC_E_INVALID_DATA;
        std::vector<VARIANT> values(cArgs);
        for (uint32_t i = 0; i < cArgs; ++i)
            values[i] = args[i].value; // still owned by args
        DISPPARAMS params{values.data(), named.data(), cArgs, cNamed};
        Arg<VARIANT> result;
        EXCEPINFO info{};
        UINT badArgument = 0;
        HRESULT hr = object->Invoke(id, riid, lcid, flags, &params,
                                    wantResult ? &result.value : nullptr, &info, &badArgument);
        if (info.pfnDeferredFillIn)
            info.pfnDeferredFillIn(&info);
        out.result(hr);
        out.variant(result.value);
        const bool hasInfo = hr == DISP_E_EXCEPTION;
        out.scalar<uint8_t>(hasInfo);
        if (hasInfo) {
            out.bstr(info.bstrSource);
            out.bstr(info.bstrDescription);
            out.bstr(info.bstrHelpFile);
            out.scalar<uint32_t>(info.dwHelpContext);
            out.scalar<int32_t>(info.scode);
            out.scalar<uint16_t>(info.wCode);
        }
        SysFreeString(info.bstrSource);
        SysFreeString(info.bstrDescription);
        SysFreeString(info.bstrHelpFile);
        out.scalar<uint32_t>(badArgument);
        return S_OK;
    }
    default:
        return RPC_E_INVALIDMETHOD;
    }
}

} // namespace win32::rpc
