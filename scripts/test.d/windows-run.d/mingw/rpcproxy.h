// mingw-w64's <rpcproxy.h>, with what the proxy/stub code widl writes (C)
// takes from mingw-w64's headers and version 10 of them declares for C++
// only: IUnknown's proxy functions (<unknwnbase.h>; rpcrt4 implements them).
// Declared from the documented signatures.
#pragma once

#include_next <rpcproxy.h>

#ifndef __cplusplus
HRESULT STDMETHODCALLTYPE IUnknown_QueryInterface_Proxy(IUnknown* This, REFIID riid,
                                                        void** ppvObject);
ULONG STDMETHODCALLTYPE IUnknown_AddRef_Proxy(IUnknown* This);
ULONG STDMETHODCALLTYPE IUnknown_Release_Proxy(IUnknown* This);
#endif
