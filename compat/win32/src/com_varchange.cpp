// VariantChangeType: a VARIANT's value as another type, as Automation
// coerces arguments. Numbers go through one wide value (a long double holds
// every 64-bit integer exactly), rounded half to even where the target is an
// integer and checked against its range; text is read and written as the US
// English locale writes numbers.
#include <win32/com_automation.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <cwctype>
#include <limits>
#include <string>
#include <string_view>

#include "com_internal.h"

namespace {

bool isNumberType(VARTYPE vt) {
    switch (vt) {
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
    case VT_DATE:
        return true;
    default:
        return false;
    }
}

// The value of a number (or a VARIANT_BOOL, -1 or 0).
long double numberOf(const VARIANT& v) {
    switch (v.vt) {
    case VT_I1:
        return v.cVal;
    case VT_UI1:
        return v.bVal;
    case VT_I2:
        return v.iVal;
    case VT_UI2:
        return v.uiVal;
    case VT_I4:
    case VT_INT:
        return v.lVal;
    case VT_UI4:
    case VT_UINT:
        return v.ulVal;
    case VT_I8:
        return v.llVal;
    case VT_UI8:
        return v.ullVal;
    case VT_R4:
        return v.fltVal;
    case VT_BOOL:
        return v.boolVal ? -1 : 0;
    default: // VT_R8, VT_DATE
        return v.dblVal;
    }
}

template <class T> HRESULT fitInteger(long double n, T* out) {
    n = std::nearbyint(n); // the default rounding: half to even
    if (!(n >= static_cast<long double>(std::numeric_limits<T>::min()) &&
          n <= static_cast<long double>(std::numeric_limits<T>::max())))
        return DISP_E_OVERFLOW;
    *out = static_cast<T>(n);
    return S_OK;
}

// Puts the number `n` into `out` as type `vt` (a number type or VT_BOOL).
HRESULT putNumber(long double n, VARTYPE vt, VARIANT* out) {
    VariantInit(out);
    HRESULT hr = S_OK;
    switch (vt) {
    case VT_I1:
        hr = fitInteger(n, &out->cVal);
        break;
    case VT_UI1:
        hr = fitInteger(n, &out->bVal);
        break;
    case VT_I2:
        hr = fitInteger(n, &out->iVal);
        break;
    case VT_UI2:
        hr = fitInteger(n, &out->uiVal);
        break;
    case VT_I4:
    case VT_INT:
        hr = fitInteger(n, &out->lVal);
        break;
    case VT_UI4:
    case VT_UINT:
        hr = fitInteger(n, &out->ulVal);
        break;
    case VT_I8:
        hr = fitInteger(n, &out->llVal);
        break;
    case VT_UI8:
        hr = fitInteger(n, &out->ullVal);
        break;
    case VT_R4:
        if (std::fabs(n) > FLT_MAX)
            return DISP_E_OVERFLOW;
        out->fltVal = static_cast<float>(n);
        break;
    case VT_R8:
    case VT_DATE:
        if (std::fabs(n) > DBL_MAX)
            return DISP_E_OVERFLOW;
        out->dblVal = static_cast<double>(n);
        break;
    case VT_BOOL:
        out->boolVal = n != 0 ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    default:
        return DISP_E_TYPEMISMATCH;
    }
    if (SUCCEEDED(hr))
        out->vt = vt;
    return hr;
}

bool isBlank(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

std::wstring_view trimmed(std::wstring_view text) {
    while (!text.empty() && isBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A number written as text: blanks around it, a sign, digits with ','
// between groups, a '.' and a fraction, an exponent; or "&H" and hex digits,
// "&O" and octal digits. False when the text is no number.
bool parseNumber(std::wstring_view text, long double* out) {
    text = trimmed(text);
    if (text.size() > 2 && text[0] == L'&' && (std::towupper(text[1]) == L'H' ||
                                               std::towupper(text[1]) == L'O')) {
        const unsigned base = std::towupper(text[1]) == L'H' ? 16 : 8;
        long double value = 0;
        for (wchar_t c : text.substr(2)) {
            unsigned digit;
            if (c >= L'0' && c <= L'9')
                digit = unsigned(c - L'0');
            else if (base == 16 && std::towupper(c) >= L'A' && std::towupper(c) <= L'F')
                digit = unsigned(std::towupper(c) - L'A' + 10);
            else
                return false;
            if (digit >= base)
                return false;
            value = value * base + digit;
        }
        *out = value;
        return true;
    }
    std::string plain; // what strtold reads: sign, digits, '.', exponent
    size_t i = 0;
    if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
        plain += char(text[i++]);
    bool digits = false, point = false;
    for (; i < text.size(); ++i) {
        const wchar_t c = text[i];
        if (c >= L'0' && c <= L'9') {
            plain += char(c);
            digits = true;
        } else if (c == L',' && digits && !point) {
            continue; // between groups of the whole part
        } else if (c == L'.' && !point) {
            plain += '.';
            point = true;
        } else {
            break;
        }
    }
    if (!digits)
        return false;
    if (i < text.size() && (text[i] == L'e' || text[i] == L'E')) {
        plain += 'e';
        ++i;
        if (i < text.size() && (text[i] == L'+' || text[i] == L'-'))
            plain += char(text[i++]);
        bool exponent = false;
        for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
            plain += char(text[i]);
            exponent = true;
        }
        if (!exponent)
            return false;
    }
    if (i != text.size())
        return false;
    *out = std::strtold(plain.c_str(), nullptr);
    return true;
}

bool sameWord(std::wstring_view text, std::wstring_view word) {
    if (text.size() != word.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (std::towlower(text[i]) != std::towlower(word[i]))
            return false;
    return true;
}

// The text of a number or VARIANT_BOOL (VARIANT_ALPHABOOL and
// VARIANT_LOCALBOOL: "True" and "False"; otherwise "-1" and "0").
std::wstring textOf(const VARIANT& v, USHORT flags) {
    char buffer[64];
    switch (v.vt) {
    case VT_BOOL:
        if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL))
            return v.boolVal ? L"True" : L"False";
        return v.boolVal ? L"-1" : L"0";
    case VT_R4:
        std::snprintf(buffer, sizeof buffer, "%.7G", double(v.fltVal));
        break;
    case VT_R8:
        std::snprintf(buffer, sizeof buffer, "%.15G", v.dblVal);
        break;
    case VT_UI8:
        std::snprintf(buffer, sizeof buffer, "%llu", static_cast<unsigned long long>(v.ullVal));
        break;
    default:
        std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(numberOf(v)));
        break;
    }
    return std::wstring(buffer, buffer + std::strlen(buffer));
}

HRESULT putText(const std::wstring& text, VARIANT* out) {
    VariantInit(out);
    out->bstrVal = SysAllocStringLen(text.data(), UINT(text.size()));
    if (!out->bstrVal)
        return E_OUTOFMEMORY;
    out->vt = VT_BSTR;
    return S_OK;
}

// Converts `from` (no reference, no array) to `vt` into `out`, which is
// VT_EMPTY on failure.
HRESULT convert(const VARIANT& from, USHORT flags, VARTYPE vt, VARIANT* out, int depth);

// An object's value: its default property (DISPID_VALUE).
HRESULT valueOf(IDispatch* object, USHORT flags, VARTYPE vt, VARIANT* out, int depth) {
    if (!object || (flags & VARIANT_NOVALUEPROP) || depth > 4)
        return DISP_E_TYPEMISMATCH;
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    VARIANT value;
    VariantInit(&value);
    HRESULT hr = object->Invoke(DISPID_VALUE, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_PROPERTYGET,
                                &none, &value, nullptr, nullptr);
    if (FAILED(hr))
        return DISP_E_TYPEMISMATCH;
    hr = convert(value, flags, vt, out, depth + 1);
    VariantClear(&value);
    return hr;
}

// Whether vt is a VARIANT type (not an array or reference).
bool isVariantType(VARTYPE vt) {
    return isNumberType(vt) || vt == VT_EMPTY || vt == VT_NULL || vt == VT_BSTR ||
           vt == VT_DISPATCH || vt == VT_ERROR || vt == VT_BOOL || vt == VT_UNKNOWN || vt == VT_CY;
}

HRESULT convert(const VARIANT& from, USHORT flags, VARTYPE vt, VARIANT* out, int depth) {
    VariantInit(out);
    if (!isVariantType(from.vt) || !isVariantType(vt))
        return DISP_E_BADVARTYPE;
    if (vt == VT_EMPTY)
        return S_OK;
    if (from.vt == vt)
        return VariantCopy(out, &from);
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
        if (from.vt != VT_UNKNOWN && from.vt != VT_DISPATCH)
            return DISP_E_TYPEMISMATCH;
        if (!from.punkVal) {
            out->vt = vt;
            return S_OK;
        }
        void* p = nullptr;
        if (FAILED(from.punkVal->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown,
                                                &p)))
            return DISP_E_TYPEMISMATCH;
        out->vt = vt;
        out->punkVal = static_cast<IUnknown*>(p);
        return S_OK;
    }
    if (from.vt == VT_DISPATCH)
        return valueOf(from.pdispVal, flags, vt, out, depth);
    const bool fromNumber = isNumberType(from.vt) || from.vt == VT_BOOL;
    if (vt == VT_BSTR) {
        if (from.vt == VT_EMPTY)
            return putText(std::wstring(), out);
        if (!fromNumber || from.vt == VT_DATE) // dates as text are not served
            return DISP_E_TYPEMISMATCH;
        return putText(textOf(from, flags), out);
    }
    if (!isNumberType(vt) && vt != VT_BOOL)
        return DISP_E_TYPEMISMATCH; // VT_NULL, VT_ERROR, VT_CY
    if (from.vt == VT_EMPTY)
        return putNumber(0, vt, out);
    if (fromNumber)
        return putNumber(numberOf(from), vt, out);
    if (from.vt == VT_BSTR) {
        const std::wstring_view text(from.bstrVal ? from.bstrVal : L"", SysStringLen(from.bstrVal));
        if (vt == VT_DATE)
            return DISP_E_TYPEMISMATCH; // dates as text are not served
        if (vt == VT_BOOL) {
            const std::wstring_view word = trimmed(text);
            if (sameWord(word, L"True") || sameWord(word, L"False")) {
                VariantInit(out);
                out->vt = VT_BOOL;
                out->boolVal = sameWord(word, L"True") ? VARIANT_TRUE : VARIANT_FALSE;
                return S_OK;
            }
        }
        long double n = 0;
        if (!parseNumber(text, &n))
            return DISP_E_TYPEMISMATCH;
        return putNumber(n, vt, out);
    }
    return DISP_E_TYPEMISMATCH; // VT_NULL, VT_ERROR, VT_UNKNOWN, VT_CY and what is not served
}

} // namespace

WIN32_API HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID,
                                      USHORT wFlags, VARTYPE vt) {
    if (!pvargDest || !pvarSrc)
        return E_INVALIDARG;
    if ((vt & (VT_BYREF | VT_ARRAY)) || (pvarSrc->vt & VT_ARRAY))
        return DISP_E_TYPEMISMATCH;
    // A reference is converted as the value it points to.
    VARIANT value;
    VariantInit(&value);
    const VARIANT* from = pvarSrc;
    if (pvarSrc->vt == (VT_BYREF | VT_VARIANT)) {
        if (!pvarSrc->pvarVal)
            return E_INVALIDARG;
        from = pvarSrc->pvarVal;
        if (from->vt & (VT_BYREF | VT_ARRAY))
            return DISP_E_TYPEMISMATCH;
    } else if (pvarSrc->vt & VT_BYREF) {
        const VARTYPE pointed = pvarSrc->vt & ~VARTYPE(VT_BYREF);
        const ULONG size = win32::com_internal::elementSize(pointed);
        if (!size || pointed == VT_VARIANT)
            return DISP_E_BADVARTYPE;
        if (!pvarSrc->byref)
            return E_INVALIDARG;
        value.vt = pointed;
        std::memcpy(&value.llVal, pvarSrc->byref, size);
        from = &value;
    }
    VARIANT converted;
    HRESULT hr = convert(*from, wFlags, vt, &converted, 0);
    if (FAILED(hr))
        return hr;
    // Only now is the destination given up (it may be the source).
    VariantClear(pvargDest);
    *pvargDest = converted;
    return S_OK;
}

WIN32_API HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc,
                                    USHORT wFlags, VARTYPE vt) {
    return VariantChangeTypeEx(pvargDest, pvarSrc, LOCALE_USER_DEFAULT, wFlags, vt);
}
