// A ready-made connection point that servers embed for each event interface.
#include <win32/com_connection.h>

#include <algorithm>

namespace win32 {

ConnectionPoint::ConnectionPoint(IConnectionPointContainer* container, REFIID eventsIid)
    : container_(container), iid_(eventsIid) {}

ConnectionPoint::~ConnectionPoint() {
    DisconnectAll();
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::QueryInterface(REFIID riid, void** ppv) {
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IConnectionPoint) {
        *ppv = static_cast<IConnectionPoint*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE ConnectionPoint::AddRef() {
    return container_->AddRef();
}

ULONG STDMETHODCALLTYPE ConnectionPoint::Release() {
    return container_->Release();
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::GetConnectionInterface(IID* pIID) {
    if (!pIID)
        return E_POINTER;
    *pIID = iid_;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE
ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** ppCPC) {
    if (!ppCPC)
        return E_POINTER;
    container_->AddRef();
    *ppCPC = container_;
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Advise(IUnknown* pUnkSink, DWORD* pdwCookie) {
    if (!pUnkSink || !pdwCookie)
        return E_POINTER;
    *pdwCookie = 0;
    IDispatch* sink = nullptr;
    if (FAILED(pUnkSink->QueryInterface(iid_, reinterpret_cast<void**>(&sink))) || !sink)
        return CONNECT_E_CANNOTCONNECT;
    std::lock_guard lock(mutex_);
    *pdwCookie = nextCookie_++;
    sinks_.emplace_back(*pdwCookie, sink);
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::Unadvise(DWORD dwCookie) {
    IDispatch* sink = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find_if(sinks_.begin(), sinks_.end(),
                               [&](const auto& s) { return s.first == dwCookie; });
        if (it == sinks_.end())
            return CONNECT_E_NOCONNECTION;
        sink = it->second;
        sinks_.erase(it);
    }
    sink->Release(); // outside the lock: the sink may go away now
    return S_OK;
}

HRESULT STDMETHODCALLTYPE ConnectionPoint::EnumConnections(IEnumConnections** ppEnum) {
    if (ppEnum)
        *ppEnum = nullptr;
    return E_NOTIMPL;
}

std::vector<IDispatch*> ConnectionPoint::SnapshotSinks() const {
    std::lock_guard lock(mutex_);
    std::vector<IDispatch*> out;
    out.reserve(sinks_.size());
    for (const auto& s : sinks_) {
        s.second->AddRef();
        out.push_back(s.second);
    }
    return out;
}

void ConnectionPoint::ReleaseSinks(std::vector<IDispatch*>& sinks) {
    for (IDispatch* s : sinks)
        s->Release();
    sinks.clear();
}

size_t ConnectionPoint::SinkCount() const {
    std::lock_guard lock(mutex_);
    return sinks_.size();
}

void ConnectionPoint::Fire(DISPID dispid, DISPPARAMS* params) const {
    std::vector<IDispatch*> sinks = SnapshotSinks();
    DISPPARAMS none{nullptr, nullptr, 0, 0};
    for (IDispatch* s : sinks)
        s->Invoke(dispid, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, params ? params : &none,
                  nullptr, nullptr, nullptr);
    ReleaseSinks(sinks);
}

void ConnectionPoint::DisconnectAll() {
    std::vector<std::pair<DWORD, IDispatch*>> gone;
    {
        std::lock_guard lock(mutex_);
        gone.swap(sinks_);
    }
    for (auto& s : gone)
        s.second->Release();
}

} // namespace win32
