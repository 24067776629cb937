// The class library's COM object support: an object root with the
// reference count and QueryInterface over an interface map, the class
// factory and the co-class that makes objects for it.
//
//   class Thing : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
//                 public ATL::IDispatchWithoutTypeInfo<IThing> {
//   public:
//       BEGIN_COM_MAP(Thing)
//           COM_INTERFACE_ENTRY(IThing)
//           COM_INTERFACE_ENTRY(IDispatch)
//       END_COM_MAP()
//       ...
//   };
//
// A class with a COM map is a complete object: `new Thing(...)` holds one
// reference (the creator's); QueryInterface answers IUnknown and IDispatch
// with the first entry and every listed interface; when the last reference
// goes the object's FinalRelease runs (a class may declare its own) and
// the object is deleted.
#pragma once

#include <windows.h>

#include <new>
#include <utility>

namespace ATL {

// One interface of the map: its IID and where it lies in the object. A
// null IID ends the map.
struct _ATL_INTMAP_ENTRY {
    const IID* piid;
    DWORD_PTR dw;
};

// Reference counts shared between threads, or used by one thread only.
class CComMultiThreadModel {
public:
    static ULONG WINAPI Increment(LONG* p) { return ULONG(InterlockedIncrement(p)); }
    static ULONG WINAPI Decrement(LONG* p) { return ULONG(InterlockedDecrement(p)); }
};
class CComSingleThreadModel {
public:
    static ULONG WINAPI Increment(LONG* p) { return ULONG(++*p); }
    static ULONG WINAPI Decrement(LONG* p) { return ULONG(--*p); }
};

// The interface `iid` of the object at pThis described by `entries`.
inline HRESULT WINAPI AtlInternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* entries,
                                                REFIID iid, void** ppvObject) {
    if (!ppvObject)
        return E_POINTER;
    *ppvObject = nullptr;
    if (!entries || !entries->piid)
        return E_NOINTERFACE;
    const _ATL_INTMAP_ENTRY* found = nullptr;
    if (iid == IID_IUnknown) {
        found = entries;
    } else {
        for (const _ATL_INTMAP_ENTRY* e = entries; e->piid && !found; ++e) {
            if (*e->piid == iid)
                found = e;
        }
    }
    if (!found)
        return E_NOINTERFACE;
    IUnknown* unknown = reinterpret_cast<IUnknown*>(static_cast<char*>(pThis) + found->dw);
    unknown->AddRef();
    *ppvObject = unknown;
    return S_OK;
}

// The object root: the reference count (1 once constructed) and the hook
// that runs when the last reference goes.
template <class ThreadModel> class CComObjectRootEx {
public:
    typedef ThreadModel _ThreadModel;

    ULONG InternalAddRef() { return ThreadModel::Increment(&m_dwRef); }
    ULONG InternalRelease() { return ThreadModel::Decrement(&m_dwRef); }
    void FinalRelease() {}
    static HRESULT WINAPI InternalQueryInterface(void* pThis, const _ATL_INTMAP_ENTRY* entries,
                                                 REFIID iid, void** ppvObject) {
        return AtlInternalQueryInterface(pThis, entries, iid, ppvObject);
    }

protected:
    CComObjectRootEx() = default;
    CComObjectRootEx(const CComObjectRootEx&) = delete;
    CComObjectRootEx& operator=(const CComObjectRootEx&) = delete;

    LONG m_dwRef = 1;
};

// IDispatch's type-information methods for objects without type
// information: each answers E_NOTIMPL and does nothing else.
template <class I = IDispatch> class IDispatchWithoutTypeInfo : public I {
public:
    HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override {
        return E_NOTIMPL;
    }
};

typedef HRESULT(WINAPI _ATL_CREATORFUNC)(void* pv, REFIID riid, LPVOID* ppv);

} // namespace ATL

// Where the base `base` lies in an object of class `derived`.
#define offsetofclass(base, derived)                                                               \
    (reinterpret_cast<DWORD_PTR>(static_cast<base*>(reinterpret_cast<derived*>(8))) - 8)

// The IUnknown methods of a class whose map _GetEntries() gives, for
// classes that build their map without the macros below.
#define DECLARE_COM_UNKNOWN()                                                                      \
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** ppvObject) override {              \
        return this->InternalQueryInterface(this, _GetEntries(), iid, ppvObject);                  \
    }                                                                                              \
    template <class Q> HRESULT QueryInterface(Q** pp) {                                            \
        return QueryInterface(__uuidof(Q), reinterpret_cast<void**>(pp));                          \
    }                                                                                              \
    ULONG STDMETHODCALLTYPE AddRef() override {                                                    \
        return this->InternalAddRef();                                                             \
    }                                                                                              \
    ULONG STDMETHODCALLTYPE Release() override {                                                   \
        ULONG left = this->InternalRelease();                                                      \
        if (left == 0) {                                                                           \
            this->FinalRelease();                                                                  \
            delete static_cast<_ComMapClass*>(this);                                               \
        }                                                                                          \
        return left;                                                                               \
    }

#define BEGIN_COM_MAP(x)                                                                           \
public:                                                                                            \
    typedef x _ComMapClass;                                                                        \
    static const ::ATL::_ATL_INTMAP_ENTRY* _GetEntries() {                                         \
        static const ::ATL::_ATL_INTMAP_ENTRY _entries[] = {
#define COM_INTERFACE_ENTRY(x) {&__uuidof(x), offsetofclass(x, _ComMapClass)},
#define COM_INTERFACE_ENTRY_IID(iid, x) {&(iid), offsetofclass(x, _ComMapClass)},
// Interface x reached through the base x2 (x is ambiguous otherwise).
#define COM_INTERFACE_ENTRY2(x, x2)                                                                \
    {&__uuidof(x), reinterpret_cast<DWORD_PTR>(                                                    \
                       static_cast<x*>(static_cast<x2*>(reinterpret_cast<_ComMapClass*>(8)))) -    \
                       8},
#define END_COM_MAP()                                                                              \
    { nullptr, 0 }                                                                                 \
    }                                                                                              \
    ;                                                                                              \
    return _entries;                                                                               \
    }                                                                                              \
    DECLARE_COM_UNKNOWN()

namespace ATL {

// A class object that makes objects with a creator function. Class
// objects live as long as their module: a static one is never deleted as
// long as its users release what they took.
class CComClassFactory : public CComObjectRootEx<CComMultiThreadModel>, public IClassFactory {
public:
    explicit CComClassFactory(_ATL_CREATORFUNC* creator) : m_pfnCreateInstance(creator) {}
    virtual ~CComClassFactory() = default;

    BEGIN_COM_MAP(CComClassFactory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        if (outer)
            return CLASS_E_NOAGGREGATION;
        return m_pfnCreateInstance(nullptr, riid, ppv);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }

private:
    _ATL_CREATORFUNC* m_pfnCreateInstance;
};

// A creatable class T (default-constructible, with a COM map) and its
// class object.
template <class T, const CLSID* pclsid> class CComCoClass {
public:
    static const CLSID& WINAPI GetObjectCLSID() { return *pclsid; }
    // A new T asked for riid.
    static HRESULT WINAPI CreateInstance(void*, REFIID riid, LPVOID* ppv) {
        if (!ppv)
            return E_POINTER;
        *ppv = nullptr;
        T* object = new (std::nothrow) T;
        if (!object)
            return E_OUTOFMEMORY;
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    // The class object, as DllGetClassObject hands it out.
    static HRESULT WINAPI GetClassObject(REFIID riid, LPVOID* ppv) {
        static CComClassFactory* factory = new CComClassFactory(&CreateInstance);
        return factory->QueryInterface(riid, ppv);
    }
};

} // namespace ATL
