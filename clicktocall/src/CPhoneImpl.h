// PhoneImpl: the object callers create to dial through the running client.
// Each call checks that the client runs, normalises the number and hands
// the call to the IPhone of the extension provider's local server.
#pragma once

#include <NemraExtensionProviderLib.h>
#include <PhoneImpl.h>

#include <atlcom.h>
#include <windows.h>

#include <atomic>

namespace clicktocall {

// The failure a call reports when the client does not run (after the
// message box): the caller must know that nothing was dialled.
inline constexpr HRESULT kClientNotRunning =
    static_cast<HRESULT>(0x80070426); // ERROR_SERVICE_NOT_ACTIVE

// The object can be aggregated: its interfaces' IUnknown methods go to the
// controlling unknown, which is its own inner unknown unless an outer
// object created it.
class CPhoneImpl : public IPhone, public IPhoneImpl {
public:
    typedef CPhoneImpl _ComMapClass;

    // A new object asked for riid; aggregated in `outer` when given (riid
    // must then be IUnknown and the inner unknown is answered).
    static HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv);
    // The class object, as DllGetClassObject hands it out.
    static HRESULT GetClassObject(REFIID riid, void** ppv);

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        return outer_->QueryInterface(riid, ppv);
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return outer_->AddRef(); }
    ULONG STDMETHODCALLTYPE Release() override { return outer_->Release(); }

    // IDispatch over the type information of IPhone.
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override;
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid,
                                            DISPID* ids) override;
    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags,
                                     DISPPARAMS* params, VARIANT* result, EXCEPINFO* excepInfo,
                                     UINT* argErr) override;

    HRESULT STDMETHODCALLTYPE StartCall(BSTR number) override;
    HRESULT STDMETHODCALLTYPE StartPhoneConference(LONG conference) override;

    // True when the client runs (the provider's IPhone renewed, possibly to
    // null); false after the message box.
    bool Initialise();
    static BSTR TransformNumber(BSTR number);

    // Objects alive in this module.
    static LONG LiveObjects();

private:
    // The object's own IUnknown: it answers IUnknown with itself and the
    // object's interfaces, and counts the object's references.
    struct InnerUnknown : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
        ULONG STDMETHODCALLTYPE AddRef() override;
        ULONG STDMETHODCALLTYPE Release() override;
        CPhoneImpl* self;
        std::atomic<ULONG> refs{1};
    };

    explicit CPhoneImpl(IUnknown* outer);
    virtual ~CPhoneImpl();

    InnerUnknown inner_;
    IUnknown* outer_;
};

} // namespace clicktocall
