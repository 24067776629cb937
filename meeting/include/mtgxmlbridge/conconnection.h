// Connection points: the event source of the library. A host finds the
// point for its sink interface on the container and registers its sink
// there; the enumerators list points and registrations.
#pragma once

#include <mtgxmlbridge/conunknown.h>

struct conIConnectionPoint;
struct conIConnectionPointContainer;

// A registration as an enumerator hands it out: the sink and its cookie.
// The sink carries no added reference.
struct conConnectData {
    conIUnknown* sink;
    ULONG cookie;
};

// Next gives 0 when it gave `count` items, 1 when fewer; Skip gives 1 when
// it ends at the end; Clone starts again from the first item.
struct conIEnumConnectionPoints : conIUnknown {
    // Each point comes with a reference for the caller.
    virtual HRESULT Next(ULONG count, conIConnectionPoint** points, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(conIEnumConnectionPoints** out) = 0;

protected:
    ~conIEnumConnectionPoints() = default;
};

struct conIEnumConnections : conIUnknown {
    virtual HRESULT Next(ULONG count, conConnectData* connections, ULONG* fetched) = 0;
    virtual HRESULT Skip(ULONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Clone(conIEnumConnections** out) = 0;

protected:
    ~conIEnumConnections() = default;
};

struct conIConnectionPointContainer : conIUnknown {
    virtual HRESULT EnumConnectionPoints(conIEnumConnectionPoints** out) = 0;
    // Any interface identifier gets a point, made on first request.
    virtual HRESULT FindConnectionPoint(const GUID& iid, conIConnectionPoint** out) = 0;

protected:
    ~conIConnectionPointContainer() = default;
};

struct conIConnectionPoint : conIUnknown {
    virtual HRESULT GetConnectionInterface(GUID* out) = 0;
    virtual HRESULT GetConnectionPointContainer(conIConnectionPointContainer** out) = 0;
    // Advise registers with the order 5. Sinks are called in ascending
    // order, and in the order of registration within one order. The sink
    // must give the point's interface; that interface is the one called.
    virtual HRESULT Advise(conIUnknown* sink, ULONG* cookie) = 0;
    virtual HRESULT AdviseEx(conIUnknown* sink, ULONG order, ULONG* cookie) = 0;
    // Gives 0, also for a cookie that is not registered.
    virtual HRESULT Unadvise(ULONG cookie) = 0;
    virtual HRESULT EnumConnections(conIEnumConnections** out) = 0;

protected:
    ~conIConnectionPoint() = default;
};
