// OLE Automation: BSTR, VARIANT, SAFEARRAY, IDispatch and IEnumVARIANT.
#pragma once

#include <win32/com.h>
#include <win32/text.h> // locales

typedef OLECHAR* BSTR;
typedef BSTR* LPBSTR;
typedef SHORT VARIANT_BOOL;
typedef WORD VARTYPE;
typedef LONG DISPID;
typedef DISPID MEMBERID;
typedef double DATE;
typedef LONG SCODE;

#define VARIANT_TRUE ((VARIANT_BOOL)-1)
#define VARIANT_FALSE ((VARIANT_BOOL)0)

// ---------------------------------------------------------------------------
// BSTR: length-prefixed, zero-terminated; a null BSTR is the empty text.
// ---------------------------------------------------------------------------

WIN32_API BSTR SysAllocString(const OLECHAR* psz);
WIN32_API BSTR SysAllocStringLen(const OLECHAR* strIn, UINT ui);
WIN32_API INT SysReAllocString(BSTR* pbstr, const OLECHAR* psz);
WIN32_API void SysFreeString(BSTR bstrString);
WIN32_API UINT SysStringLen(BSTR pbstr);
WIN32_API UINT SysStringByteLen(BSTR bstr);

// ---------------------------------------------------------------------------
// VARIANT
// ---------------------------------------------------------------------------

enum VARENUM {
    VT_EMPTY = 0,
    VT_NULL = 1,
    VT_I2 = 2,
    VT_I4 = 3,
    VT_R4 = 4,
    VT_R8 = 5,
    VT_CY = 6,
    VT_DATE = 7,
    VT_BSTR = 8,
    VT_DISPATCH = 9,
    VT_ERROR = 10,
    VT_BOOL = 11,
    VT_VARIANT = 12,
    VT_UNKNOWN = 13,
    VT_I1 = 16,
    VT_UI1 = 17,
    VT_UI2 = 18,
    VT_UI4 = 19,
    VT_I8 = 20,
    VT_UI8 = 21,
    VT_INT = 22,
    VT_UINT = 23,
    VT_ARRAY = 0x2000,
    VT_BYREF = 0x4000,
    VT_TYPEMASK = 0xfff,
};

struct IDispatch;
struct tagSAFEARRAY;

typedef struct tagVARIANT {
    VARTYPE vt;
    WORD wReserved1;
    WORD wReserved2;
    WORD wReserved3;
    union {
        LONGLONG llVal;
        LONG lVal;
        BYTE bVal;
        SHORT iVal;
        FLOAT fltVal;
        double dblVal;
        VARIANT_BOOL boolVal;
        SCODE scode;
        DATE date;
        BSTR bstrVal;
        IUnknown* punkVal;
        IDispatch* pdispVal;
        tagSAFEARRAY* parray;
        CHAR cVal;
        USHORT uiVal;
        ULONG ulVal;
        ULONGLONG ullVal;
        INT intVal;
        UINT uintVal;
        LONG* plVal;
        SHORT* piVal;
        BSTR* pbstrVal;
        IUnknown** ppunkVal;
        IDispatch** ppdispVal;
        tagSAFEARRAY** pparray;
        tagVARIANT* pvarVal;
        PVOID byref;
        struct {
            PVOID pvRecord;
            PVOID pRecInfo;
        } brecVal;
    };
} VARIANT, VARIANTARG, *LPVARIANT, *LPVARIANTARG;

WIN32_API void VariantInit(VARIANTARG* pvarg);
// Frees what the variant owns (BSTR, interface reference, array) and makes it
// VT_EMPTY.
WIN32_API HRESULT VariantClear(VARIANTARG* pvarg);
// Clears the destination, then deep-copies: BSTRs and arrays are copied,
// interface references added. DISP_E_BADVARTYPE for unknown types.
WIN32_API HRESULT VariantCopy(VARIANTARG* pvargDest, const VARIANTARG* pvargSrc);

// The value of pvarSrc as type vt into pvargDest (which may be pvarSrc: it is
// cleared, and takes the new value, only once the conversion succeeded),
// as Automation coerces arguments:
// - numbers (VT_I1 to VT_UI8, VT_INT, VT_UINT, VT_R4, VT_R8, VT_DATE as its
//   number of days) and VT_BOOL (-1 or 0) into each other: rounded half to
//   even into integers, DISP_E_OVERFLOW out of the target's range, VT_BOOL
//   VARIANT_TRUE from every value but 0;
// - text into numbers and VT_BOOL: blanks around the number, a sign, ','
//   between groups of digits, '.', an exponent, "&H" hex or "&O" octal
//   digits; "True" or "False" in any letter case for VT_BOOL; anything else
//   is DISP_E_TYPEMISMATCH;
// - numbers into text as the US English locale writes them (VT_R8 with 15
//   significant digits, VT_R4 with 7); VT_BOOL as "-1" or "0", or "True" or
//   "False" with VARIANT_ALPHABOOL or VARIANT_LOCALBOOL;
// - VT_EMPTY into 0, FALSE or empty text; anything into VT_EMPTY;
// - VT_UNKNOWN and VT_DISPATCH into each other through QueryInterface; an
//   object into anything else through its value (DISPID_VALUE), unless
//   VARIANT_NOVALUEPROP;
// - a reference (VT_BYREF) as the value it points to.
// VT_NULL, VT_ERROR, VT_CY, arrays and dates as text are not converted
// (DISP_E_TYPEMISMATCH); DISP_E_BADVARTYPE for a type that is no VARIANT
// type. The locale of the Ex form is not used.
#define VARIANT_NOVALUEPROP 0x01
#define VARIANT_ALPHABOOL 0x02
#define VARIANT_NOUSEROVERRIDE 0x04
#define VARIANT_LOCALBOOL 0x10
WIN32_API HRESULT VariantChangeType(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc,
                                    USHORT wFlags, VARTYPE vt);
WIN32_API HRESULT VariantChangeTypeEx(VARIANTARG* pvargDest, const VARIANTARG* pvarSrc, LCID lcid,
                                      USHORT wFlags, VARTYPE vt);

// Text comparison under a locale: VARCMP_LT, VARCMP_EQ or VARCMP_GT. A null
// BSTR compares equal to the empty text. NORM_IGNORECASE compares without
// letter case.
#define VARCMP_LT 0
#define VARCMP_EQ 1
#define VARCMP_GT 2
#define VARCMP_NULL 3
#ifndef NORM_IGNORECASE
#define NORM_IGNORECASE 0x00000001
#endif
WIN32_API HRESULT VarBstrCmp(BSTR bstrLeft, BSTR bstrRight, LCID lcid, ULONG dwFlags);

// ---------------------------------------------------------------------------
// SAFEARRAY (elements of VT_BSTR, VT_I2, VT_I4, VT_BOOL, VT_VARIANT,
// VT_DISPATCH, VT_UNKNOWN and the other fixed-size scalar types)
// ---------------------------------------------------------------------------

typedef struct tagSAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
} SAFEARRAYBOUND, *LPSAFEARRAYBOUND;

typedef struct tagSAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    PVOID pvData;
    SAFEARRAYBOUND rgsabound[1];
} SAFEARRAY, *LPSAFEARRAY;

#define FADF_AUTO 0x0001
#define FADF_STATIC 0x0002
#define FADF_EMBEDDED 0x0004
#define FADF_FIXEDSIZE 0x0010
#define FADF_BSTR 0x0100
#define FADF_UNKNOWN 0x0200
#define FADF_DISPATCH 0x0400
#define FADF_VARIANT 0x0800
#define FADF_HAVEVARTYPE 0x0080

WIN32_API SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, SAFEARRAYBOUND* rgsabound);
WIN32_API SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lLbound, ULONG cElements);
// Frees the elements (BSTRs, references, variants) and the array;
// DISP_E_ARRAYISLOCKED while it is locked.
WIN32_API HRESULT SafeArrayDestroy(SAFEARRAY* psa);
WIN32_API UINT SafeArrayGetDim(SAFEARRAY* psa);
WIN32_API UINT SafeArrayGetElemsize(SAFEARRAY* psa);
WIN32_API HRESULT SafeArrayGetVartype(SAFEARRAY* psa, VARTYPE* pvt);
WIN32_API HRESULT SafeArrayGetLBound(SAFEARRAY* psa, UINT nDim, LONG* plLbound);
WIN32_API HRESULT SafeArrayGetUBound(SAFEARRAY* psa, UINT nDim, LONG* plUbound);
// Put copies a BSTR or VARIANT and adds a reference to an interface; Get
// hands out such a copy or reference, which the caller frees.
WIN32_API HRESULT SafeArrayPutElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
WIN32_API HRESULT SafeArrayGetElement(SAFEARRAY* psa, LONG* rgIndices, void* pv);
WIN32_API HRESULT SafeArrayLock(SAFEARRAY* psa);
WIN32_API HRESULT SafeArrayUnlock(SAFEARRAY* psa);
WIN32_API HRESULT SafeArrayAccessData(SAFEARRAY* psa, void** ppvData);
WIN32_API HRESULT SafeArrayUnaccessData(SAFEARRAY* psa);
WIN32_API HRESULT SafeArrayCopy(SAFEARRAY* psa, SAFEARRAY** ppsaOut);

// ---------------------------------------------------------------------------
// IDispatch
// ---------------------------------------------------------------------------

typedef struct tagDISPPARAMS {
    VARIANTARG* rgvarg; // arguments in reverse order: rgvarg[0] is the last
    DISPID* rgdispidNamedArgs;
    UINT cArgs;
    UINT cNamedArgs;
} DISPPARAMS;

typedef struct tagEXCEPINFO {
    WORD wCode;
    WORD wReserved;
    BSTR bstrSource;
    BSTR bstrDescription;
    BSTR bstrHelpFile;
    DWORD dwHelpContext;
    PVOID pvReserved;
    HRESULT(STDAPICALLTYPE* pfnDeferredFillIn)(struct tagEXCEPINFO*);
    SCODE scode;
} EXCEPINFO, *LPEXCEPINFO;

#define DISPATCH_METHOD 0x1
#define DISPATCH_PROPERTYGET 0x2
#define DISPATCH_PROPERTYPUT 0x4
#define DISPATCH_PROPERTYPUTREF 0x8
#define DISPID_UNKNOWN (-1)
#define DISPID_VALUE 0
#define DISPID_PROPERTYPUT (-3)
#define DISPID_NEWENUM (-4)

// Type information: <win32/com_typeinfo.h>.
struct ITypeInfo;

struct IDispatch : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* pctinfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT iTInfo, LCID lcid, ITypeInfo** ppTInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID riid, LPOLESTR* rgszNames, UINT cNames,
                                                    LCID lcid, DISPID* rgDispId) = 0;
    virtual HRESULT STDMETHODCALLTYPE Invoke(DISPID dispIdMember, REFIID riid, LCID lcid,
                                             WORD wFlags, DISPPARAMS* pDispParams,
                                             VARIANT* pVarResult, EXCEPINFO* pExcepInfo,
                                             UINT* puArgErr) = 0;
};
typedef IDispatch* LPDISPATCH;
OSTWICK_COM_UUID(IDispatch, "00020400-0000-0000-C000-000000000046");
inline constexpr IID IID_IDispatch = __uuidof(IDispatch);

struct IEnumVARIANT : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG celt, VARIANT* rgVar, ULONG* pCeltFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG celt) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumVARIANT** ppEnum) = 0;
};
OSTWICK_COM_UUID(IEnumVARIANT, "00020404-0000-0000-C000-000000000046");
inline constexpr IID IID_IEnumVARIANT = __uuidof(IEnumVARIANT);
