// Shared by the Lync model's source units: its logger, log macros and small
// helpers over Automation values.
#pragma once

#include "BridgeLog.h"
#include "ComRef.h"

#include <lync/OCOM.h>

#include <string>
#include <vector>

namespace LyncBridge {

inline const char* const kModelSource = "src\\LyncModel";

#define MODEL_LOG(level, function, text)                                                           \
    FENNIC_LOG(bridgeLogger(), level, kModelSource, "LyncBridge::LyncModel::" function, text)
#define MODEL_WLOG(level, function, text)                                                          \
    FENNIC_WLOG(bridgeLogger(), level, kModelSource, "LyncBridge::LyncModel::" function, text)
#define MODEL_DEBUG(function, text) MODEL_LOG(FennicLogLevel_Debug, function, text)
#define MODEL_WDEBUG(function, text) MODEL_WLOG(FennicLogLevel_Debug, function, text)

// The elements of the array a VARIANT holds. A VARIANT that holds no array
// (Lync answering something else) gives no elements.
inline std::vector<VARIANT> variantArrayElements(const VARIANT& value) {
    std::vector<VARIANT> elements;
    if (!(value.vt & VT_ARRAY))
        return elements;
    SAFEARRAY* array =
        (value.vt & VT_BYREF) ? (value.pparray ? *value.pparray : nullptr) : value.parray;
    LONG lower = 0, upper = -1;
    if (!array || SafeArrayGetDim(array) != 1 || FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
        FAILED(SafeArrayGetUBound(array, 1, &upper)))
        return elements;
    const VARTYPE type = value.vt & VT_TYPEMASK;
    for (LONG i = lower; i <= upper; ++i) {
        VARIANT element;
        VariantInit(&element);
        if (type == VT_VARIANT) {
            if (FAILED(SafeArrayGetElement(array, &i, &element)))
                continue;
        } else if (type == VT_DISPATCH || type == VT_UNKNOWN || type == VT_I4) {
            // Interface elements come out with a reference of their own.
            void* slot = type == VT_I4 ? static_cast<void*>(&element.lVal)
                                       : static_cast<void*>(&element.punkVal);
            if (FAILED(SafeArrayGetElement(array, &i, slot)))
                continue;
            element.vt = type;
        } else {
            continue;
        }
        elements.push_back(element);
    }
    return elements;
}

// An integer VARIANT as Lync gives it (VT_I4 or VT_I2); 0 otherwise.
inline LONG integerOf(const VARIANT& value) {
    return value.vt == VT_I4 ? value.lVal : value.vt == VT_I2 ? value.iVal : 0;
}

// The text of a BSTR VARIANT; empty for anything else.
inline std::wstring textOf(const VARIANT& value) {
    return value.vt == VT_BSTR && value.bstrVal
               ? std::wstring(value.bstrVal, SysStringLen(value.bstrVal))
               : std::wstring();
}

// Clears every element of a list from variantArrayElements.
inline void clearElements(std::vector<VARIANT>& elements) {
    for (VARIANT& v : elements)
        VariantClear(&v);
    elements.clear();
}

// An object element (VT_DISPATCH or VT_UNKNOWN) queried for Q; empty
// otherwise.
template <class Q> ComRef<Q> elementAs(const VARIANT& element) {
    if (element.vt == VT_DISPATCH && element.pdispVal)
        return ComRef<IDispatch>(element.pdispVal, true).query<Q>();
    if (element.vt == VT_UNKNOWN && element.punkVal)
        return ComRef<IUnknown>(element.punkVal, true).query<Q>();
    return ComRef<Q>();
}

} // namespace LyncBridge
