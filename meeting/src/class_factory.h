// The class factory that hands out the library's objects, and the accessors
// of the process-wide objects, each made on first use and never destroyed.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "guid_text.h"

namespace mtgxml {

// A query by name that the factory answers with the object for an IID.
struct NamedClassEntry {
    std::wstring name1;
    std::wstring name2;
    GUID iid;
};

// A factory is its own conIUnknown; a query for any interface is a
// CreateInstance without an outer object. An outer object, once given, is
// kept and asked for what the factory cannot make.
class CClassFactory : public conIClassFactory {
public:
    CClassFactory() = default;
    CClassFactory(const CClassFactory&) = delete;
    CClassFactory& operator=(const CClassFactory&) = delete;

    HRESULT QueryInterface(const GUID& iid, void** out) override;
    HRESULT QueryInterfaceByName(const wchar_t* name1, const wchar_t* name2, void** out) override;
    ULONG AddRef() override;
    ULONG Release() override;
    HRESULT CreateInstance(conIUnknown* outer, const GUID& iid, void** out) override;
    HRESULT LockServer(int lock) override;

    virtual ~CClassFactory();
    // The object for iid; a negative result when there is none.
    virtual HRESULT CreateInstanceByIID(const GUID& iid, void** out) = 0;
    // No object is made by name: E_NOINTERFACE.
    virtual HRESULT CreateInstanceByName(const wchar_t* name1, const wchar_t* name2, void** out);

protected:
    std::vector<NamedClassEntry> namedClasses_; // nothing adds to it

private:
    // The outer object's answer, or E_NOINTERFACE with out null. An outer
    // object that is itself one of the library's objects asks this factory
    // again; that second question is not passed on.
    template <class Ask> HRESULT askOuter(void** out, Ask ask);

    std::atomic<LONG> refs_{0};
    std::atomic<conIUnknown*> outer_{nullptr};
};

// The library's factory: the meeting API object and the event container.
class CTriClassFactory : public CClassFactory {
public:
    HRESULT CreateInstanceByIID(const GUID& iid, void** out) override;
};

class CTriConnectionPointContainer;

CTriClassFactory* TriClassFactory();
CTriConnectionPointContainer* TriConnectionPointContainer();
// The meeting API object, made on first use; null when it cannot be made.
conIUnknown* MeetingApiObject();

} // namespace mtgxml
