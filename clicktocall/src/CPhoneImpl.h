// PhoneImpl: the object callers create to dial through the running client.
// Each call checks that the client runs, normalises the number and hands
// the call to the IPhone of the extension provider's local server.
#pragma once

#include <NemraExtensionProvider.h>
#include <PhoneImpl.h>

#include <atlcom.h>
#include <windows.h>

namespace clicktocall {

// The failure a call reports when the client does not run (after the
// message box): the caller must know that nothing was dialled.
inline constexpr HRESULT kClientNotRunning =
    static_cast<HRESULT>(0x80070426); // ERROR_SERVICE_NOT_ACTIVE

class CPhoneImpl : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                   public IPhone,
                   public IPhoneImpl,
                   public ATL::CComCoClass<CPhoneImpl, &CLSID_PhoneImpl> {
public:
    CPhoneImpl();
    virtual ~CPhoneImpl();

    BEGIN_COM_MAP(CPhoneImpl)
    COM_INTERFACE_ENTRY(IPhone)
    COM_INTERFACE_ENTRY2(IDispatch, IPhone)
    COM_INTERFACE_ENTRY(IPhoneImpl)
    END_COM_MAP()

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
};

} // namespace clicktocall
