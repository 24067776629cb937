// The library's exports.
#include <mtgxmlbridge/condll.h>

#include "class_factory.h"

using namespace mtgxml;

HRESULT conDllGetClassObject(const GUID* clsid, const GUID* iid, void*, void** out) {
    if (!clsid || *clsid != Ids().libraryClass)
        return CLASS_E_CLASSNOTAVAILABLE;
    if (!iid || !out)
        return E_POINTER;
    return TriClassFactory()->QueryInterface(*iid, out);
}

int conDllInit(void) {
    return 1;
}

int conDllUnInit(void) {
    return 1;
}

int conDllCanUnloadNow(void) {
    return 1;
}
