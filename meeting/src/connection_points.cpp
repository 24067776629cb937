// Connection points: registrations and their order, the container and its
// points, and delivery of answers to the registered sinks.
#include "connection_points.h"

#include "enumerators.h"

namespace mtgxml {

SinkSnapshot::~SinkSnapshot() {
    for (conConnectData& connection : sinks_)
        connection.sink->Release();
}

void SinkSnapshot::add(conConnectData connection) {
    connection.sink->AddRef();
    sinks_.push_back(connection);
}

// --- The point -------------------------------------------------------------

CConConnectionPoint::CConConnectionPoint(const GUID& iid, conIConnectionPointContainer* container)
    : iid_(iid), container_(container) {}

CConConnectionPoint::~CConConnectionPoint() {
    for (auto& [cookie, connection] : sinksByCookie_)
        connection.sink->Release();
}

HRESULT CConConnectionPoint::GetConnectionInterface(GUID* out) {
    if (!out)
        return E_POINTER;
    *out = iid_;
    return S_OK;
}

HRESULT CConConnectionPoint::GetConnectionPointContainer(conIConnectionPointContainer** out) {
    if (!out)
        return E_POINTER;
    return container_->QueryInterface(Ids().connectionPointContainer,
                                      reinterpret_cast<void**>(out));
}

HRESULT CConConnectionPoint::Advise(conIUnknown* sink, ULONG* cookie) {
    return AdviseEx(sink, kDefaultOrder, cookie);
}

HRESULT CConConnectionPoint::AdviseEx(conIUnknown* sink, ULONG order, ULONG* cookie) {
    if (!sink || !cookie)
        return E_POINTER;
    // The sink's own answer for the point's interface is what is kept and
    // called; its reference is the point's. The sink is asked before the
    // lock is taken, so no host code runs under it.
    void* events = nullptr;
    if (sink->QueryInterface(iid_, &events) != S_OK || !events)
        return E_FAIL;
    aplock_guard guard(lock_);
    ULONG made = ++nextCookie_;
    sinksByCookie_[made] = conConnectData{static_cast<conIUnknown*>(events), made};
    *cookie = made;
    cookiesByOrder_[order].insert(made);
    orderByCookie_[made] = order;
    return S_OK;
}

HRESULT CConConnectionPoint::Unadvise(ULONG cookie) {
    conIUnknown* sink = nullptr;
    {
        aplock_guard guard(lock_);
        auto connection = sinksByCookie_.find(cookie);
        if (connection != sinksByCookie_.end()) {
            sink = connection->second.sink;
            sinksByCookie_.erase(connection);
        }
        ULONG order = 0;
        auto ordered = orderByCookie_.find(cookie);
        if (ordered != orderByCookie_.end()) {
            order = ordered->second;
            orderByCookie_.erase(ordered);
        }
        auto cookies = cookiesByOrder_.find(order);
        if (cookies != cookiesByOrder_.end()) {
            cookies->second.erase(cookie);
            if (cookies->second.empty())
                cookiesByOrder_.erase(cookies);
        }
    }
    // Released outside the lock: the sink may go and run code of its own.
    if (sink)
        sink->Release();
    return S_OK;
}

HRESULT CConConnectionPoint::EnumConnections(conIEnumConnections** out) {
    if (!out)
        return E_POINTER;
    std::vector<conConnectData> copy;
    {
        aplock_guard guard(lock_);
        copy.reserve(sinksByCookie_.size());
        for (const auto& [cookie, connection] : sinksByCookie_)
            copy.push_back(connection);
    }
    return CEnumConnections::Make(std::move(copy), out);
}

SinkSnapshot CConConnectionPoint::Snapshot() {
    SinkSnapshot snapshot;
    aplock_guard guard(lock_);
    for (const auto& [order, cookies] : cookiesByOrder_) {
        for (ULONG cookie : cookies) {
            auto connection = sinksByCookie_.find(cookie);
            if (connection != sinksByCookie_.end() && connection->second.sink)
                snapshot.add(connection->second);
        }
    }
    return snapshot;
}

bool CConConnectionPoint::IsAdvised(ULONG cookie) {
    aplock_guard guard(lock_);
    return sinksByCookie_.count(cookie) != 0;
}

// --- The container ---------------------------------------------------------

CConnectionPointContainer::CConnectionPointContainer() {
    AddRef();
}

CConnectionPointContainer::~CConnectionPointContainer() {
    for (auto& [iid, point] : pointsByIID_)
        point->Release();
    pointsByIID_.clear();
}

HRESULT CConnectionPointContainer::EnumConnectionPoints(conIEnumConnectionPoints** out) {
    if (!out)
        return E_POINTER;
    std::vector<conIConnectionPoint*> copy;
    {
        std::lock_guard<std::mutex> guard(lock_);
        copy.reserve(pointsByIID_.size());
        for (const auto& [iid, point] : pointsByIID_)
            copy.push_back(point);
    }
    return CEnumConnectionPoints::Make(std::move(copy), out);
}

HRESULT CConnectionPointContainer::FindConnectionPoint(const GUID& iid, conIConnectionPoint** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    std::lock_guard<std::mutex> guard(lock_);
    auto found = pointsByIID_.find(iid);
    CConConnectionPoint* point;
    if (found == pointsByIID_.end()) {
        point = new CConConnectionPoint(iid, this);
        point->AddRef(); // the map's reference
        pointsByIID_.emplace(iid, point);
    } else {
        point = found->second;
    }
    point->AddRef();
    *out = point;
    return S_OK;
}

CConConnectionPoint* CConnectionPointContainer::PointFor(const GUID& iid) {
    std::lock_guard<std::mutex> guard(lock_);
    auto found = pointsByIID_.find(iid);
    if (found == pointsByIID_.end())
        return nullptr;
    found->second->AddRef();
    return found->second;
}

conIClassFactory* CTriConnectionPointContainer::GetClassFactory() {
    return TriClassFactory();
}

void CTriConnectionPointContainer::FireOnResponse(LONG callType, const std::wstring* text) {
    CConConnectionPoint* point = PointFor(Ids().meetingApiEvents);
    if (!point)
        return;
    {
        SinkSnapshot snapshot = point->Snapshot();
        for (const conConnectData& connection : snapshot.sinks()) {
            if (point->IsAdvised(connection.cookie))
                static_cast<IMeetingApiEvents*>(connection.sink)->OnResponse(callType, text);
        }
    }
    point->Release();
}

CTriConnectionPointContainer* TriConnectionPointContainer() {
    // The constructor's reference is kept for the life of the process.
    static CTriConnectionPointContainer* const container = new CTriConnectionPointContainer;
    return container;
}

} // namespace mtgxml
