// The proxy/stub class of interfaces whose marshaling code a module carries
// (Interface\{iid}\ProxyStubClsid32 names it; its class object answers
// IPSFactoryBuffer), and the buffer interfaces of its methods.
//
// Calls between processes here travel through each interface's marshaler
// (<win32/com_marshal.h>), which COM takes from the class object itself;
// the proxy and stub buffers of Windows' channel are declared for their
// shapes only, and CreateProxy/CreateStub answer E_NOTIMPL.
#pragma once

#include <win32/com.h>

typedef ULONG RPCOLEDATAREP;

struct RPCOLEMESSAGE {
    void* reserved1;
    RPCOLEDATAREP dataRepresentation;
    void* Buffer;
    ULONG cbBuffer;
    ULONG iMethod;
    void* reserved2[5];
    ULONG rpcFlags;
};
typedef RPCOLEMESSAGE* PRPCOLEMESSAGE;

struct IRpcChannelBuffer : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetBuffer(RPCOLEMESSAGE* pMessage, REFIID riid) = 0;
    virtual HRESULT STDMETHODCALLTYPE SendReceive(RPCOLEMESSAGE* pMessage, ULONG* pStatus) = 0;
    virtual HRESULT STDMETHODCALLTYPE FreeBuffer(RPCOLEMESSAGE* pMessage) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetDestCtx(DWORD* pdwDestContext, void** ppvDestContext) = 0;
    virtual HRESULT STDMETHODCALLTYPE IsConnected() = 0;
};
OSTWICK_COM_UUID(IRpcChannelBuffer, "D5F56B60-593B-101A-B569-08002B2DBF7A");
inline constexpr IID IID_IRpcChannelBuffer = __uuidof(IRpcChannelBuffer);

struct IRpcProxyBuffer : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Connect(IRpcChannelBuffer* pRpcChannelBuffer) = 0;
    virtual void STDMETHODCALLTYPE Disconnect() = 0;
};
OSTWICK_COM_UUID(IRpcProxyBuffer, "D5F56A34-593B-101A-B569-08002B2DBF7A");
inline constexpr IID IID_IRpcProxyBuffer = __uuidof(IRpcProxyBuffer);

struct IRpcStubBuffer : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Connect(IUnknown* pUnkServer) = 0;
    virtual void STDMETHODCALLTYPE Disconnect() = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(RPCOLEMESSAGE* _prpcmsg,
                                             IRpcChannelBuffer* _pRpcChannelBuffer) = 0;
    virtual IRpcStubBuffer* STDMETHODCALLTYPE IsIIDSupported(REFIID riid) = 0;
    virtual ULONG STDMETHODCALLTYPE CountRefs() = 0;
    virtual HRESULT STDMETHODCALLTYPE DebugServerQueryInterface(void** ppv) = 0;
    virtual void STDMETHODCALLTYPE DebugServerRelease(void* pv) = 0;
};
OSTWICK_COM_UUID(IRpcStubBuffer, "D5F56AFC-593B-101A-B569-08002B2DBF7A");
inline constexpr IID IID_IRpcStubBuffer = __uuidof(IRpcStubBuffer);

struct IPSFactoryBuffer : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateProxy(IUnknown* pUnkOuter, REFIID riid,
                                                  IRpcProxyBuffer** ppProxy, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE CreateStub(REFIID riid, IUnknown* pUnkServer,
                                                 IRpcStubBuffer** ppStub) = 0;
};
OSTWICK_COM_UUID(IPSFactoryBuffer, "D5F569D0-593B-101A-B569-08002B2DBF7A");
inline constexpr IID IID_IPSFactoryBuffer = __uuidof(IPSFactoryBuffer);
