// CUnknown: the reference count and the query order that every object of
// the library but the class factory shares.
#pragma once

#include <atomic>

#include "guid_text.h"

namespace mtgxml {

// An object that gives the interface I (and conIUnknown). What it cannot
// give itself it finds through its container and its class factory.
template <class I> class CUnknown : public I {
public:
    CUnknown() = default;
    CUnknown(const CUnknown&) = delete;
    CUnknown& operator=(const CUnknown&) = delete;

    // First match wins: conIUnknown is this object; the container's
    // interface comes from GetContainer when there is one; I is this
    // object; anything else is asked of GetClassFactory.
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (!out)
            return E_POINTER;
        if (iid == Ids().unknown) {
            *out = static_cast<conIUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (iid == Ids().connectionPointContainer) {
            if (conIUnknown* container = GetContainer())
                return container->QueryInterface(iid, out);
        }
        if (iid == InterfaceId<I>()) {
            *out = static_cast<I*>(this);
            AddRef();
            return S_OK;
        }
        if (conIClassFactory* factory = GetClassFactory())
            return factory->QueryInterface(iid, out);
        *out = nullptr;
        return E_NOINTERFACE;
    }

    HRESULT QueryInterfaceByName(const wchar_t* name1, const wchar_t* name2, void** out) override {
        if (conIClassFactory* factory = GetClassFactory())
            return factory->QueryInterfaceByName(name1, name2, out);
        if (out)
            *out = nullptr;
        return E_NOINTERFACE;
    }

    ULONG AddRef() override {
        LONG count = refs_.fetch_add(1) + 1;
        if (count == 1)
            OnFirstAddRef();
        return ULONG(count);
    }

    // The object goes at a count of 0 or below while GetLockCount gives 0 or
    // below.
    ULONG Release() override {
        LONG count = refs_.fetch_sub(1) - 1;
        if (count <= 0 && GetLockCount() <= 0)
            delete this;
        return ULONG(count);
    }

    virtual ~CUnknown() = default;
    virtual void OnFirstAddRef() {}
    virtual LONG GetLockCount() { return 0; }
    virtual conIUnknown* GetContainer() { return nullptr; }
    virtual conIClassFactory* GetClassFactory() = 0;

private:
    std::atomic<LONG> refs_{0};
};

} // namespace mtgxml
