// Property values: clearing a PROPVARIANT and freeing what it holds.
#include <windows.h>
#include <win32/com_property.h>

WIN32_API HRESULT PropVariantClear(PROPVARIANT* pvar) {
    if (!pvar)
        return S_OK;
    switch (pvar->vt) {
    case VT_LPSTR:
        CoTaskMemFree(pvar->pszVal);
        break;
    case VT_LPWSTR:
        CoTaskMemFree(pvar->pwszVal);
        break;
    case VT_CLSID:
        CoTaskMemFree(pvar->puuid);
        break;
    case VT_BSTR:
        SysFreeString(pvar->bstrVal);
        break;
    case VT_UNKNOWN:
    case VT_DISPATCH:
        if (pvar->punkVal)
            pvar->punkVal->Release();
        break;
    case VT_EMPTY:
    case VT_NULL:
    case VT_I1:
    case VT_UI1:
    case VT_I2:
    case VT_UI2:
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_I8:
    case VT_UI8:
    case VT_R4:
    case VT_R8:
    case VT_BOOL:
    case VT_ERROR:
    case VT_FILETIME:
        break;
    default:
        return DISP_E_BADVARTYPE;
    }
    PropVariantInit(pvar);
    return S_OK;
}
