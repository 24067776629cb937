// The library's exports: how a host that loaded it reaches its objects.
#pragma once

#include <mtgxmlbridge/conunknown.h>

#define MTGXMLBRIDGE_API extern "C" __attribute__((visibility("default")))

// The class factory's answer to a query for iid, for the library's class
// (CLSID_MtgXmlBridge); CLASS_E_CLASSNOTAVAILABLE, out untouched, for any
// other class. The reserved argument is not used.
MTGXMLBRIDGE_API HRESULT conDllGetClassObject(const GUID* clsid, const GUID* iid, void* reserved,
                                              void** out);
// These three do nothing and give 1.
MTGXMLBRIDGE_API int conDllInit(void);
MTGXMLBRIDGE_API int conDllUnInit(void);
MTGXMLBRIDGE_API int conDllCanUnloadNow(void);

// The exports' types, for a host that looks them up by name.
typedef HRESULT (*conDllGetClassObjectFn)(const GUID*, const GUID*, void*, void**);
typedef int (*conDllStateFn)(void);
