// Connection points: how a COM object hands its events to advised sinks.
#pragma once

#include <win32/com_automation.h>

#include <mutex>
#include <utility>
#include <vector>

typedef struct tagCONNECTDATA {
    IUnknown* pUnk;
    DWORD dwCookie;
} CONNECTDATA, *LPCONNECTDATA;

struct IConnectionPoint;
struct IConnectionPointContainer;

struct IEnumConnections : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cConnections, CONNECTDATA* rgcd,
                                           ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cConnections) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnections** ppEnum) = 0;
};
OSTWICK_COM_UUID(IEnumConnections, "B196B287-BAB4-101A-B69C-00AA00341D07");

struct IEnumConnectionPoints : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE Next(ULONG cConnections, IConnectionPoint** ppCP,
                                           ULONG* pcFetched) = 0;
    virtual HRESULT STDMETHODCALLTYPE Skip(ULONG cConnections) = 0;
    virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
    virtual HRESULT STDMETHODCALLTYPE Clone(IEnumConnectionPoints** ppEnum) = 0;
};
OSTWICK_COM_UUID(IEnumConnectionPoints, "B196B285-BAB4-101A-B69C-00AA00341D07");

struct IConnectionPoint : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) = 0;
    virtual HRESULT STDMETHODCALLTYPE
    GetConnectionPointContainer(IConnectionPointContainer** ppCPC) = 0;
    virtual HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) = 0;
    virtual HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) = 0;
};
OSTWICK_COM_UUID(IConnectionPoint, "B196B286-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IConnectionPoint = __uuidof(IConnectionPoint);

struct IConnectionPointContainer : IUnknown {
    virtual HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints** ppEnum) = 0;
    virtual HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) = 0;
};
OSTWICK_COM_UUID(IConnectionPointContainer, "B196B284-BAB4-101A-B69C-00AA00341D07");
inline constexpr IID IID_IConnectionPointContainer = __uuidof(IConnectionPointContainer);

namespace win32 {

// A ready-made IConnectionPoint for servers: one per event interface,
// embedded in (and kept alive by) its container. Advise asks the sink for
// the event interface and keeps that reference until Unadvise. Fire-side
// callers take a snapshot of the sinks, each with a reference added, so a
// sink that unadvises or releases itself during its event stays valid until
// the call returns.
class WIN32_CXX_API ConnectionPoint final : public IConnectionPoint {
public:
    // `container` is not referenced by the point; it owns the point.
    ConnectionPoint(IConnectionPointContainer* container, REFIID eventsIid);
    ~ConnectionPoint();
    ConnectionPoint(const ConnectionPoint&) = delete;
    ConnectionPoint& operator=(const ConnectionPoint&) = delete;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;  // forwarded to the container
    ULONG STDMETHODCALLTYPE Release() override; // forwarded to the container
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID* pIID) override;
    HRESULT STDMETHODCALLTYPE
    GetConnectionPointContainer(IConnectionPointContainer** ppCPC) override;
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* pUnkSink, DWORD* pdwCookie) override;
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD dwCookie) override;
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections** ppEnum) override;

    const IID& eventsIid() const { return iid_; }
    // The advised sinks as IDispatch, each with a reference the caller
    // releases (ReleaseSinks).
    std::vector<IDispatch*> SnapshotSinks() const;
    static void ReleaseSinks(std::vector<IDispatch*>& sinks);
    size_t SinkCount() const;
    // Calls Invoke(dispid) with the arguments on every advised sink.
    void Fire(DISPID dispid, DISPPARAMS* params) const;
    // Drops every sink (the server going away).
    void DisconnectAll();

private:
    IConnectionPointContainer* container_;
    IID iid_;
    mutable std::mutex mutex_;
    std::vector<std::pair<DWORD, IDispatch*>> sinks_;
    DWORD nextCookie_ = 1;
};

} // namespace win32
