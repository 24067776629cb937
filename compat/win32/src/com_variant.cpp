// VARIANT lifetime and copying, and BSTR comparison.
#include <win32/com_automation.h>

#include <cwctype>

#include "com_internal.h"

namespace win32::com_internal {

// Gives the bytes one value of each type takes in a VARIANT or an array element, and 0 for any
// other type, which callers take as unsupported; VT_BOOL is 2 because a VARIANT_BOOL is 16 bits,
// and BSTR and interface entries are pointer-sized.
ULONG elementSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_DATE:
    case VT_CY:
        return 8;
    case VT_BSTR:
        return sizeof(BSTR);
    case VT_DISPATCH:
    case VT_UNKNOWN:
        return sizeof(IUnknown*);
    case VT_VARIANT:
        return sizeof(VARIANT);
    default:
        return 0;
    }
}

} // namespace win32::com_internal

using win32::com_internal::elementSize;

namespace {

// Accepts any by-reference type unchecked, an array whose element type has a size (so arrays of
// VARIANT pass), and a plain value only when it is EMPTY, NULL or sized but not a bare VT_VARIANT.
bool isKnownType(VARTYPE vt) {
    if (vt & VT_BYREF)
        return true;
    if (vt & VT_ARRAY)
        return elementSize(vt & VT_TYPEMASK) != 0;
    return vt == VT_EMPTY || vt == VT_NULL || (elementSize(vt) != 0 && vt != VT_VARIANT);
}

} // namespace

WIN32_API void VariantInit(VARIANTARG* pvarg) {
    if (!pvarg)
        return;
    pvarg->vt = VT_EMPTY;
    pvarg->wReserved1 = pvarg->wReserved2 = pvarg->wReserved3 = 0;
    // Zeroing the 8-byte member clears the part of the union that narrower members share, so a
    // later read of a small member sees zero.
    pvarg->llVal = 0;
}

WIN32_API HRESULT VariantClear(VARIANTARG* pvarg) {
    if (!pvarg)
        return E_INVALIDARG;
    if (!isKnownType(pvarg->vt))
        return DISP_E_BADVARTYPE;
    // A by-reference VARIANT does not own what it points to, so only owned values release anything
    // before the reset.
    if (!(pvarg->vt & VT_BYREF)) {
        if (pvarg->vt & VT_ARRAY) {
            if (pvarg->parray) {
                HRESULT hr = SafeArrayDestroy(pvarg->parray);
                // When the array cannot be destroyed, the VARIANT is returned unchanged, still
                // holding the array.
                if (FAILED(hr))
                    return hr;
            }
        } else if (pvarg->vt == VT_BSTR) {
            SysFreeString(pvarg->bstrVal);
        } else if (pvarg->vt == VT_DISPATCH || pvarg->vt == VT_UNKNOWN) {
            if (pvarg->punkVal)
                pvarg->punkVal->Release();
        }
    }
    // Resetting to VT_EMPTY means a second clear frees nothing twice.
    VariantInit(pvarg);
    return S_OK;
}

WIN32_API HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc) {
    if (!pvargDest || !pvargSrc)
        return E_INVALIDARG;
    // Without this return, clearing the destination would free the source's string, array or
    // reference before it is copied.
    if (pvargDest == pvargSrc)
        return S_OK;
    if (!isKnownType(pvargSrc->vt))
        return DISP_E_BADVARTYPE;
    // The destination is cleared first, so if a copy below fails it is left VT_EMPTY.
    HRESULT hr = VariantClear(pvargDest);
    if (FAILED(hr))
        return hr;
    // Starts as a bitwise copy; each branch then swaps in its own string or array, or takes one
    // more reference, so both VARIANTs own their value.
    VARIANT copy = *pvargSrc;
    if (!(pvargSrc->vt & VT_BYREF)) {
        if (pvargSrc->vt & VT_ARRAY) {
            if (pvargSrc->parray) {
                hr = SafeArrayCopy(pvargSrc->parray, &copy.parray);
                if (FAILED(hr))
                    return hr;
            }
        } else if (pvargSrc->vt == VT_BSTR) {
            if (pvargSrc->bstrVal) {
                // Copying by SysStringLen keeps embedded nulls and the exact length.
                copy.bstrVal =
                    SysAllocStringLen(pvargSrc->bstrVal, SysStringLen(pvargSrc->bstrVal));
                if (!copy.bstrVal)
                    return E_OUTOFMEMORY;
            }
        } else if (pvargSrc->vt == VT_DISPATCH || pvargSrc->vt == VT_UNKNOWN) {
            if (copy.punkVal)
                copy.punkVal->AddRef();
        }
    }
    *pvargDest = copy;
    return S_OK;
}

// Compares code unit by code unit, case-folded with towlower when NORM_IGNORECASE is set; the
// locale is not used. A null BSTR has length 0 and so equals an empty one; when one string is a
// prefix of the other the shorter is less, so "ab" against "abc" gives VARCMP_LT.
WIN32_API HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID /*lcid*/, ULONG dwFlags) {
    const UINT ll = SysStringLen(bstrLeft), rl = SysStringLen(bstrRight);
    const bool ignoreCase = (dwFlags & NORM_IGNORECASE) != 0;
    for (UINT i = 0; i < ll && i < rl; ++i) {
        wint_t a = bstrLeft[i], b = bstrRight[i];
        if (ignoreCase) {
            a = std::towlower(a);
            b = std::towlower(b);
        }
        if (a != b)
            return a < b ? VARCMP_LT : VARCMP_GT;
    }
    return ll == rl ? VARCMP_EQ : (ll < rl ? VARCMP_LT : VARCMP_GT);
}
