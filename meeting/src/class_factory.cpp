// The class factory: queries, instances by identifier and by name, the outer
// object, and the library's factory singleton.
#include "class_factory.h"

#include "connection_points.h"

namespace mtgxml {

namespace {

// Set while this thread waits for an outer object's answer.
thread_local bool t_askingOuter = false;

} // namespace

template <class Ask> HRESULT CClassFactory::askOuter(void** out, Ask ask) {
    conIUnknown* outer = outer_.load();
    if (outer && !t_askingOuter) {
        struct Asking {
            Asking() { t_askingOuter = true; }
            ~Asking() { t_askingOuter = false; }
        } asking;
        return ask(outer);
    }
    if (out)
        *out = nullptr;
    return E_NOINTERFACE;
}

CClassFactory::~CClassFactory() {
    if (conIUnknown* outer = outer_.exchange(nullptr))
        outer->Release();
}

HRESULT CClassFactory::QueryInterface(const GUID& iid, void** out) {
    return CreateInstance(nullptr, iid, out);
}

HRESULT CClassFactory::QueryInterfaceByName(const wchar_t* name1, const wchar_t* name2,
                                            void** out) {
    if (out)
        *out = nullptr;
    if (!name1 || !*name1 || !name2 || !*name2)
        return E_INVALIDARG;
    if (!out)
        return E_POINTER;
    for (const NamedClassEntry& entry : namedClasses_) {
        if (entry.name1 == name1 && entry.name2 == name2)
            return CreateInstance(nullptr, entry.iid, out);
    }
    HRESULT result = CreateInstanceByName(name1, name2, out);
    if (result >= 0)
        return result;
    return askOuter(
        out, [&](conIUnknown* outer) { return outer->QueryInterfaceByName(name1, name2, out); });
}

ULONG CClassFactory::AddRef() {
    return ULONG(refs_.fetch_add(1) + 1);
}

ULONG CClassFactory::Release() {
    LONG count = refs_.fetch_sub(1) - 1;
    if (count <= 0)
        delete this;
    return ULONG(count);
}

HRESULT CClassFactory::CreateInstance(conIUnknown* outer, const GUID& iid, void** out) {
    if (!out)
        return E_POINTER;
    if (outer) {
        conIUnknown* none = nullptr;
        if (outer_.compare_exchange_strong(none, outer))
            outer->AddRef();
    }
    if (iid == Ids().unknown || iid == Ids().classFactory) {
        *out = static_cast<conIClassFactory*>(this);
        AddRef();
        return S_OK;
    }
    if (CreateInstanceByIID(iid, out) >= 0)
        return S_OK;
    return askOuter(out, [&](conIUnknown* kept) { return kept->QueryInterface(iid, out); });
}

HRESULT CClassFactory::LockServer(int) {
    return S_OK;
}

HRESULT CClassFactory::CreateInstanceByName(const wchar_t*, const wchar_t*, void** out) {
    if (out)
        *out = nullptr;
    return E_NOINTERFACE;
}

HRESULT CTriClassFactory::CreateInstanceByIID(const GUID& iid, void** out) {
    if (iid == Ids().meetingApi) {
        conIUnknown* api = MeetingApiObject();
        if (!api) {
            *out = nullptr;
            return E_FAIL;
        }
        api->QueryInterface(iid, out);
        return S_OK;
    }
    if (iid == Ids().connectionPointContainer) {
        TriConnectionPointContainer()->QueryInterface(iid, out);
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

CTriClassFactory* TriClassFactory() {
    static CTriClassFactory* const factory = [] {
        auto* made = new CTriClassFactory;
        made->AddRef(); // kept for the life of the process
        return made;
    }();
    return factory;
}

} // namespace mtgxml
