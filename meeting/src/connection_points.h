// The event source: the connection-point container, its points (one per
// sink interface, made on demand) with their ordered registrations, and the
// library's process-wide event container that delivers the answers.
#pragma once

#include <windows.h>

#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "class_factory.h"
#include "unknown.h"

namespace mtgxml {

// A lock that owns one critical section (recursive).
class aplock {
public:
    aplock() { InitializeCriticalSection(&section_); }
    aplock(const aplock&) = delete;
    aplock& operator=(const aplock&) = delete;
    virtual ~aplock() { DeleteCriticalSection(&section_); }

    void enter() { EnterCriticalSection(&section_); }
    void leave() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

class aplock_guard {
public:
    explicit aplock_guard(aplock& lock) : lock_(lock) { lock_.enter(); }
    aplock_guard(const aplock_guard&) = delete;
    aplock_guard& operator=(const aplock_guard&) = delete;
    ~aplock_guard() { lock_.leave(); }

private:
    aplock& lock_;
};

// Interface identifiers in the order of their 16 bytes.
struct GuidBytesLess {
    bool operator()(const GUID& a, const GUID& b) const {
        return std::memcmp(&a, &b, sizeof(GUID)) < 0;
    }
};

// Registered sinks, each with a reference of its own, released when the
// snapshot goes.
class SinkSnapshot {
public:
    SinkSnapshot() = default;
    SinkSnapshot(const SinkSnapshot&) = delete;
    SinkSnapshot& operator=(const SinkSnapshot&) = delete;
    SinkSnapshot(SinkSnapshot&& other) noexcept : sinks_(std::move(other.sinks_)) {}
    ~SinkSnapshot();

    void add(conConnectData connection);
    const std::vector<conConnectData>& sinks() const { return sinks_; }

private:
    std::vector<conConnectData> sinks_;
};

class CConConnectionPoint : public CUnknown<conIConnectionPoint> {
public:
    // The container is not referenced: it holds the point.
    CConConnectionPoint(const GUID& iid, conIConnectionPointContainer* container);
    ~CConConnectionPoint() override;

    HRESULT GetConnectionInterface(GUID* out) override;
    HRESULT GetConnectionPointContainer(conIConnectionPointContainer** out) override;
    HRESULT Advise(conIUnknown* sink, ULONG* cookie) override;
    HRESULT AdviseEx(conIUnknown* sink, ULONG order, ULONG* cookie) override;
    HRESULT Unadvise(ULONG cookie) override;
    HRESULT EnumConnections(conIEnumConnections** out) override;
    conIClassFactory* GetClassFactory() override { return nullptr; }

    // The registered sinks in delivery order: ascending order value, then
    // ascending cookie.
    SinkSnapshot Snapshot();
    // Whether the cookie is still registered.
    bool IsAdvised(ULONG cookie);

    static constexpr ULONG kDefaultOrder = 5;

private:
    GUID iid_;
    ULONG nextCookie_ = 0;
    conIConnectionPointContainer* container_;
    // The sink of each registration is the point's interface of the sink,
    // with the reference that its query gave.
    std::map<ULONG, conConnectData> sinksByCookie_;
    std::map<ULONG, std::set<ULONG>> cookiesByOrder_;
    std::map<ULONG, ULONG> orderByCookie_;
    aplock lock_;
};

class CConnectionPointContainer : public CUnknown<conIConnectionPointContainer> {
public:
    // The container starts with one reference.
    CConnectionPointContainer();
    ~CConnectionPointContainer() override;

    HRESULT EnumConnectionPoints(conIEnumConnectionPoints** out) override;
    HRESULT FindConnectionPoint(const GUID& iid, conIConnectionPoint** out) override;
    conIClassFactory* GetClassFactory() override { return nullptr; }

protected:
    // The point for iid with a reference for the caller, or null.
    CConConnectionPoint* PointFor(const GUID& iid);

private:
    std::mutex lock_;
    std::map<GUID, CConConnectionPoint*, GuidBytesLess> pointsByIID_; // one reference each
};

// The library's event container; its class factory is the library's.
class CTriConnectionPointContainer : public CConnectionPointContainer {
public:
    conIClassFactory* GetClassFactory() override;

    // Calls OnResponse on every sink registered for IMeetingApiEvents, in
    // delivery order, on this thread. A sink unregistered meanwhile (also by
    // an earlier sink of this delivery) is skipped; one registered meanwhile
    // waits for the next delivery.
    void FireOnResponse(LONG callType, const std::wstring* text);
};

} // namespace mtgxml
