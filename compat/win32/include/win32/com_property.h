// Property values and stores: PROPVARIANT, PROPERTYKEY and IPropertyStore.
// C++. A PROPVARIANT owns what it points to; PropVariantClear frees it.
#pragma once

#include <win32/com.h>
#include <win32/com_automation.h>

// Variant types of property values beyond the Automation ones.
#define VT_LPSTR 30
#define VT_LPWSTR 31
#define VT_FILETIME 64
#define VT_CLSID 72

typedef struct tagPROPVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        CHAR cVal;
        UCHAR bVal;
        SHORT iVal;
        USHORT uiVal;
        LONG lVal;
        ULONG ulVal;
        INT intVal;
        UINT uintVal;
        LARGE_INTEGER hVal;
        FLOAT fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        FILETIME filetime;
        CLSID* puuid;
        BSTR bstrVal;
        IUnknown* punkVal;
        LPSTR pszVal;   // CoTaskMemAlloc'd
        LPWSTR pwszVal; // CoTaskMemAlloc'd
    };
} PROPVARIANT, *LPPROPVARIANT;
typedef const PROPVARIANT* REFPROPVARIANT;

inline void PropVariantInit(PROPVARIANT* pv) {
    __builtin_memset(pv, 0, sizeof(PROPVARIANT));
}
// Frees what the value holds (texts and CLSIDs with CoTaskMemFree, BSTRs,
// interface references) and leaves it VT_EMPTY.
WIN32_API HRESULT PropVariantClear(PROPVARIANT* pvar);

typedef struct _tagpropertykey {
    GUID fmtid;
    DWORD pid;
} PROPERTYKEY;
typedef const PROPERTYKEY& REFPROPERTYKEY;

inline bool operator==(const PROPERTYKEY& a, const PROPERTYKEY& b) {
    return a.fmtid == b.fmtid && a.pid == b.pid;
}

// A named property key from its format identifier text and property id.
#define DEFINE_PROPERTYKEY_CONSTANT(name, text, id)                                                \
    inline constexpr PROPERTYKEY name = {::win32::com_detail::parseGuid(text), id}

// Storage access modes (the ones a property store takes).
#define STGM_READ 0x00000000L
#define STGM_WRITE 0x00000001L
#define STGM_READWRITE 0x00000002L

struct IPropertyStore : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetCount(DWORD* cProps) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetAt(DWORD iProp, PROPERTYKEY* pkey) = 0;
    // A copy the caller clears with PropVariantClear; VT_EMPTY for a key
    // the store does not hold.
    virtual HRESULT STDMETHODCALLTYPE GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar) = 0;
    virtual HRESULT STDMETHODCALLTYPE Commit() = 0;
};
OSTWICK_COM_UUID(IPropertyStore, "886D8EEB-8CF2-4446-8D02-CDBA1DBDCF99");
inline constexpr IID IID_IPropertyStore = __uuidof(IPropertyStore);
