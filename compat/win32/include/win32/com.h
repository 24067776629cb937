// COM's base: GUIDs, IUnknown, IClassFactory, apartments and activation.
#pragma once

#include <win32/guid.h>
#include <win32/types.h>
#include <win32/winerror.h>

#include <type_traits>

typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;
typedef const OLECHAR* LPCOLESTR;

typedef GUID IID;
typedef GUID CLSID;
typedef GUID* LPGUID;
typedef IID* LPIID;
typedef CLSID* LPCLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool operator==(const GUID& a, const GUID& b) {
    return __builtin_memcmp(&a, &b, sizeof(GUID)) == 0;
}
inline bool operator!=(const GUID& a, const GUID& b) {
    return !(a == b);
}
inline bool operator<(const GUID& a, const GUID& b) {
    return __builtin_memcmp(&a, &b, sizeof(GUID)) < 0;
}
inline BOOL IsEqualGUID(REFGUID a, REFGUID b) {
    return a == b;
}
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

namespace win32::com_detail {
constexpr int hexValue(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : throw "not a hexadecimal digit";
}
constexpr uint32_t hexField(const char* s, int digits) {
    uint32_t v = 0;
    for (int i = 0; i < digits; ++i)
        v = (v << 4) | hexValue(s[i]);
    return v;
}
// Parses "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" at compile time.
constexpr GUID parseGuid(const char (&s)[37]) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-')
        throw "malformed GUID";
    GUID g{hexField(s, 8),
           static_cast<WORD>(hexField(s + 9, 4)),
           static_cast<WORD>(hexField(s + 14, 4)),
           {}};
    g.Data4[0] = static_cast<BYTE>(hexField(s + 19, 2));
    g.Data4[1] = static_cast<BYTE>(hexField(s + 21, 2));
    for (int i = 0; i < 6; ++i)
        g.Data4[2 + i] = static_cast<BYTE>(hexField(s + 24 + 2 * i, 2));
    return g;
}
} // namespace win32::com_detail

// The interface-to-IID association that Windows compilers keep through
// __declspec(uuid); here a trait specialised by OSTWICK_COM_UUID.
template <class T> struct win32_com_uuid;

#define OSTWICK_COM_UUID(type, text)                                                               \
    template <> struct win32_com_uuid<type> {                                                      \
        static constexpr GUID value = ::win32::com_detail::parseGuid(text);                        \
    }

#define __uuidof(type) (::win32_com_uuid<std::remove_cv_t<type>>::value)

// The forms of the headers Windows' IDL compilers write, as GCC's Windows
// headers give them: MIDL_INTERFACE("<IID>") opens an interface's
// declaration (the IID is a compiler attribute there, unused by GCC), and
// __CRT_UUID_DECL(<interface>, <the GUID's fields>) ties the interface to
// its IID for __uuidof; at namespace scope, without a semicolon.
#define MIDL_INTERFACE(x) struct
#define __CRT_UUID_DECL(type, l, w1, w2, b1, b2, b3, b4, b5, b6, b7, b8)                           \
    template <> struct win32_com_uuid<type> {                                                      \
        static constexpr GUID value = {l, w1, w2, {b1, b2, b3, b4, b5, b6, b7, b8}};               \
    };

// A named GUID constant from its text form.
#define DEFINE_GUID_CONSTANT(name, text)                                                           \
    inline constexpr GUID name = ::win32::com_detail::parseGuid(text)

// ---------------------------------------------------------------------------
// IUnknown and IClassFactory
// ---------------------------------------------------------------------------

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;

    template <class Q> HRESULT QueryInterface(Q** pp) {
        return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));
    }
};
typedef IUnknown* LPUNKNOWN;
OSTWICK_COM_UUID(IUnknown, "00000000-0000-0000-C000-000000000046");
inline constexpr IID IID_IUnknown = __uuidof(IUnknown);

struct IClassFactory : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid,
                                                     void** ppvObject) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};
OSTWICK_COM_UUID(IClassFactory, "00000001-0000-0000-C000-000000000046");
inline constexpr IID IID_IClassFactory = __uuidof(IClassFactory);

inline constexpr GUID GUID_NULL = {};
#define IID_NULL GUID_NULL
#define CLSID_NULL GUID_NULL

#define STDMETHOD(method) virtual HRESULT STDMETHODCALLTYPE method
#define STDMETHOD_(type, method) virtual type STDMETHODCALLTYPE method
#define STDMETHODIMP HRESULT STDMETHODCALLTYPE
#define STDMETHODIMP_(type) type STDMETHODCALLTYPE
#define STDAPI EXTERN_C HRESULT STDAPICALLTYPE
#define STDAPI_(type) EXTERN_C type STDAPICALLTYPE
#define IID_PPV_ARGS(pp)                                                                           \
    __uuidof(std::remove_pointer_t<std::remove_reference_t<decltype(*(pp))>>),                     \
        reinterpret_cast<void**>(pp)

// ---------------------------------------------------------------------------
// Apartments and activation
// ---------------------------------------------------------------------------

typedef enum tagCOINIT {
    COINIT_APARTMENTTHREADED = 0x2,
    COINIT_MULTITHREADED = 0x0,
    COINIT_DISABLE_OLE1DDE = 0x4,
    COINIT_SPEED_OVER_MEMORY = 0x8,
} COINIT;

typedef enum tagCLSCTX {
    CLSCTX_INPROC_SERVER = 0x1,
    CLSCTX_INPROC_HANDLER = 0x2,
    CLSCTX_LOCAL_SERVER = 0x4,
    CLSCTX_REMOTE_SERVER = 0x10,
} CLSCTX;
#define CLSCTX_INPROC (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER)
#define CLSCTX_SERVER (CLSCTX_INPROC_SERVER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)
#define CLSCTX_ALL                                                                                 \
    (CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER | CLSCTX_REMOTE_SERVER)

typedef enum tagREGCLS {
    REGCLS_SINGLEUSE = 0,
    REGCLS_MULTIPLEUSE = 1,
    REGCLS_MULTI_SEPARATE = 2,
    REGCLS_SUSPENDED = 4,
    REGCLS_SURROGATE = 8,
} REGCLS;

// The entry point an in-process server exports.
typedef HRESULT(STDAPICALLTYPE* LPFNGETCLASSOBJECT)(REFCLSID, REFIID, LPVOID*);
typedef HRESULT(STDAPICALLTYPE* LPFNCANUNLOADNOW)();

// The first initialisation of a thread answers S_OK, further ones S_FALSE,
// one of the other model RPC_E_CHANGED_MODE. A thread that never initialised
// COM uses it as a member of the multithreaded apartment while one exists.
WIN32_API HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
WIN32_API HRESULT CoInitialize(LPVOID pvReserved);
WIN32_API void CoUninitialize();
WIN32_API HRESULT OleInitialize(LPVOID pvReserved);
WIN32_API void OleUninitialize();

// Class objects registered in the process come first. Then, for an
// in-process request, HKCR\CLSID\{clsid}\InprocServer32 names a shared
// library whose exported DllGetClassObject is asked (loaded servers stay
// loaded for the life of the process). A local-server request then takes
// the class object that another process of the user registered with
// CLSCTX_LOCAL_SERVER; when none does, the program of LocalServer32 (path
// quoted or not, with its arguments) is started with "-Embedding" and
// waited for, up to 30 seconds, until it registers the class
// (CO_E_SERVER_EXEC_FAILURE when it ends or times out first). A class with
// only an in-process server is served in the process for a local-server
// request too (as a surrogate would host it). Objects of other processes
// are reached through proxies: calls travel over the per-user runtime
// folder's sockets, between processes of the same user only.
WIN32_API HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved,
                                   REFIID riid, LPVOID* ppv);
WIN32_API HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext,
                                   REFIID riid, LPVOID* ppv);
WIN32_API HRESULT CoRegisterClassObject(REFCLSID rclsid, LPUNKNOWN pUnk, DWORD dwClsContext,
                                        DWORD flags, LPDWORD lpdwRegister);
WIN32_API HRESULT CoRevokeClassObject(DWORD dwRegister);
// Class objects registered with REGCLS_SUSPENDED are offered to other
// processes from here on.
WIN32_API HRESULT CoResumeClassObjects(void);
WIN32_API HRESULT CoSuspendClassObjects(void);
// The server process's reference count; when CoReleaseServerProcess brings
// it to 0 the process's class objects are no longer offered to others.
WIN32_API ULONG CoAddRefServerProcess(void);
WIN32_API ULONG CoReleaseServerProcess(void);

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case; returns the number of
// characters written including the terminator, 0 when cchMax is too small.
WIN32_API int StringFromGUID2(REFGUID rguid, LPOLESTR lpsz, int cchMax);
// The braced form, or a ProgID looked up as CLSIDFromProgID does.
WIN32_API HRESULT CLSIDFromString(LPCOLESTR lpsz, LPCLSID pclsid);
WIN32_API HRESULT IIDFromString(LPCOLESTR lpsz, LPIID lpiid);
// HKCR\<ProgID>\CLSID (default value).
WIN32_API HRESULT CLSIDFromProgID(LPCOLESTR lpszProgID, LPCLSID lpclsid);

WIN32_API LPVOID CoTaskMemAlloc(SIZE_T cb);
WIN32_API void CoTaskMemFree(LPVOID pv);
