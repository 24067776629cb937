// The bridge's receivers of Lync's COM events: DispatchEventHandler, a sink
// that advises itself on a connection point of a Lync object, and
// DispatchCallback, the completion callback passed to an asynchronous Lync
// call. Each answers exactly one DISPID and hands the event's DISPPARAMS to
// a function object bound to a member of the Lync model.
//
// Lifetime: the creator holds the first reference; while a sink is advised
// the connection point holds another. To drop or replace a sink, call
// ShutdownSinkAndRelease (unadvise, then release), never a bare Release:
// the connection point's reference would keep an advised sink alive and
// delivering. Invoke holds a reference of its own while the handler runs,
// so a handler may shut down and release the very sink that called it.
#pragma once

#include "BridgeLog.h"

#include <FennicLogger.h>
#include <atlcom.h>
#include <lync/OCOM.h>

#include <boost/function.hpp>

#include <atomic>
#include <string>

namespace LyncBridge {

// The DISPID that each events interface's receiver answers, and the name
// under which its log lines appear.
template <class Events> struct DispatchEventTraits;

template <> struct DispatchEventTraits<OCOM::_IUCOfficeIntegrationEvents> {
    static constexpr DISPID kDispid = OCOM::DISPID_OnShuttingDown;
    static constexpr const char* kName =
        "struct OCOM::IUCOfficeIntegration,struct OCOM::_IUCOfficeIntegrationEvents";
};
template <> struct DispatchEventTraits<OCOM::_ILyncClientEvents> {
    static constexpr DISPID kDispid = OCOM::DISPID_OnStateChanged;
    static constexpr const char* kName = "struct OCOM::ILyncClient,struct OCOM::_ILyncClientEvents";
};
template <> struct DispatchEventTraits<OCOM::_IContactEvents> {
    static constexpr DISPID kDispid = OCOM::DISPID_OnContactInformationChanged;
    static constexpr const char* kName = "struct OCOM::IContact,struct OCOM::_IContactEvents";
};
template <> struct DispatchEventTraits<OCOM::_IContactsAndGroupsCallback> {
    static constexpr DISPID kDispid = OCOM::DISPID_OnSearchCompleted;
    static constexpr const char* kName = "struct OCOM::_IContactsAndGroupsCallback";
};

typedef boost::function<void(DISPPARAMS*)> DispatchHandler;

// The logger "DispatchEventHandler", obtained while the bridge loads.
FennicLogger* dispatchEventHandlerLogger();

// A line of a sink's `operation`, named with the sink's events interface;
// `text` is a stream expression, built only when the logger writes lines of
// `level`. Defined for this header only.
#define DISPATCH_EVENT_LOG(level, operation, text)                                                 \
    BRIDGE_LOG(dispatchEventHandlerLogger(), level, "src\\DispatchEventHandler",                   \
               functionName(operation).c_str(), text)

namespace detail {

// Invoke of a receiver: its own DISPID runs the handler, with a reference
// held so that the handler may release the receiver; any other is E_NOTIMPL.
inline HRESULT invokeReceiver(IDispatch* self, DISPID own, DISPID dispid,
                              const DispatchHandler& handler, DISPPARAMS* params) {
    if (dispid != own)
        return E_NOTIMPL;
    self->AddRef();
    handler(params);
    self->Release();
    return S_OK;
}

} // namespace detail

// Both receivers: IUnknown, IDispatch and their own events or callback
// interface are all the receiver itself; the count starts at 1, the
// creator's reference.
template <class I, class Events>
class DispatchEventHandler final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                                   public ATL::IDispatchWithoutTypeInfo<> {
public:
    // Advises itself on `source` at once; a sink that cannot advise exists
    // all the same and never receives an event.
    DispatchEventHandler(I* source, const DispatchHandler& handler)
        : m_connectionPoint(nullptr), m_cookie(0), m_dispid(DispatchEventTraits<Events>::kDispid),
          m_handler(handler) {
        SetupSink(source);
    }

    BEGIN_COM_MAP(DispatchEventHandler)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY_IID(__uuidof(Events), IDispatch)
    END_COM_MAP()

    // The last reference unadvises first.
    void FinalRelease() { ShutdownSink(); }

    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params,
                                     VARIANT*, EXCEPINFO*, UINT*) override {
        return detail::invokeReceiver(this, m_dispid, dispid, m_handler, params);
    }

    void SetupSink(I* source) {
        IUnknown* self = nullptr;
        if (FAILED(QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&self))) || !self) {
            DISPATCH_EVENT_LOG(FennicLogLevel_Error, "SetupSink",
                               "Failed to obtain self IUnknown interface.");
            return;
        }
        IConnectionPointContainer* container = nullptr;
        if (!source ||
            FAILED(source->QueryInterface(IID_IConnectionPointContainer,
                                          reinterpret_cast<void**>(&container))) ||
            !container) {
            DISPATCH_EVENT_LOG(FennicLogLevel_Error, "SetupSink",
                               "Failed to obtain connection point container.");
        } else {
            IConnectionPoint* point = nullptr;
            if (FAILED(container->FindConnectionPoint(__uuidof(Events), &point)) || !point) {
                DISPATCH_EVENT_LOG(FennicLogLevel_Error, "SetupSink",
                                   "Unable to find given connection point.");
                point = nullptr;
            }
            container->Release();
            if (point) {
                DWORD cookie = 0;
                if (FAILED(point->Advise(self, &cookie))) {
                    DISPATCH_EVENT_LOG(FennicLogLevel_Error, "SetupSink",
                                       "Failed to advise connection point.");
                    point->Release();
                } else {
                    m_cookie = cookie;
                    m_connectionPoint.store(point);
                }
            }
        }
        self->Release();
    }

    // Unadvises once; later calls find no connection point and do nothing.
    void ShutdownSink() {
        IConnectionPoint* point = m_connectionPoint.exchange(nullptr);
        if (!point)
            return;
        if (SUCCEEDED(point->Unadvise(m_cookie)))
            DISPATCH_EVENT_LOG(FennicLogLevel_Info, "ShutdownSink", "Releasing connection point.");
        // The reference goes whether or not the source still knew the sink.
        point->Release();
        m_cookie = 0;
    }

    DISPID dispid() const { return m_dispid; }

private:
    ~DispatchEventHandler() = default;

    // Appended piece by piece: GCC 12 takes the joined temporaries for an
    // overrun (-Warray-bounds) where the tests inline it.
    static std::string functionName(const char* operation) {
        std::string name = "LyncBridge::DispatchEventHandler<";
        name += DispatchEventTraits<Events>::kName;
        name += ">::";
        name += operation;
        return name;
    }

    std::atomic<IConnectionPoint*> m_connectionPoint;
    DWORD m_cookie;
    const DISPID m_dispid;
    DispatchHandler m_handler;
};

template <class Callback>
class DispatchCallback final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                               public ATL::IDispatchWithoutTypeInfo<> {
public:
    explicit DispatchCallback(const DispatchHandler& handler)
        : m_dispid(DispatchEventTraits<Callback>::kDispid), m_handler(handler) {}

    BEGIN_COM_MAP(DispatchCallback)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY_IID(__uuidof(Callback), IDispatch)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE Invoke(DISPID dispid, REFIID, LCID, WORD, DISPPARAMS* params,
                                     VARIANT*, EXCEPINFO*, UINT*) override {
        return detail::invokeReceiver(this, m_dispid, dispid, m_handler, params);
    }

private:
    ~DispatchCallback() = default;

    const DISPID m_dispid;
    DispatchHandler m_handler;
};

// Drops the owner's reference of a sink: unadvises it first, then releases
// it and clears the owner's pointer. Null is allowed.
template <class I, class Events>
void ShutdownSinkAndRelease(DispatchEventHandler<I, Events>*& sink) {
    DispatchEventHandler<I, Events>* s = sink;
    sink = nullptr;
    if (!s)
        return;
    s->ShutdownSink();
    s->Release();
}

} // namespace LyncBridge

#undef DISPATCH_EVENT_LOG
