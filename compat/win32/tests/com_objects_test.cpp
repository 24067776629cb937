// Apartments, class objects registered in the process, and connection points.
#include <atlcom.h>
#include <objbase.h>
#include <ocidl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr GUID kEventsIid = win32::com_detail::parseGuid("0F5C3A10-7E21-4B8C-9A55-3D1E2B6C7A01");
constexpr CLSID kClassId = win32::com_detail::parseGuid("0F5C3A10-7E21-4B8C-9A55-3D1E2B6C7A02");

// An event source with one connection point.
class Source final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                     public IConnectionPointContainer {
public:
    BEGIN_COM_MAP(Source)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** ppCP) override {
        *ppCP = nullptr;
        if (riid != kEventsIid)
            return CONNECT_E_NOCONNECTION;
        point.AddRef();
        *ppCP = &point;
        return S_OK;
    }
    LONG refs() const { return m_dwRef; }
    win32::ConnectionPoint point{this, kEventsIid};
};

// A sink that counts its events and can unadvise itself from inside one.
class Sink final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                   public ATL::IDispatchWithoutTypeInfo<>,
                   public ATL::CComCoClass<Sink, &kClassId> {
public:
    BEGIN_COM_MAP(Sink)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY_IID(kEventsIid, IDispatch)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        lastDispid = id;
        if (params && params->cArgs == 1 && params->rgvarg[0].vt == VT_I4)
            lastArg = params->rgvarg[0].lVal;
        ++events;
        if (IConnectionPoint* cp = unadviseFrom.exchange(nullptr)) {
            // Drops the point's reference and the creator's: only the
            // firing side's reference keeps this object alive now.
            cp->Unadvise(cookie);
            Release();
        }
        return S_OK;
    }
    LONG refs() const { return m_dwRef; }
    std::atomic<int> events{0};
    std::atomic<DISPID> lastDispid{0};
    std::atomic<LONG> lastArg{0};
    DWORD cookie = 0;
    std::atomic<IConnectionPoint*> unadviseFrom{nullptr};
};

// An object of two interfaces that records its last release.
class TwoFaces final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                       public IConnectionPointContainer,
                       public ATL::IDispatchWithoutTypeInfo<> {
public:
    explicit TwoFaces(std::vector<std::string>* log) : log_(log) {}
    ~TwoFaces() { log_->push_back("deleted"); }

    BEGIN_COM_MAP(TwoFaces)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY(IConnectionPointContainer)
    COM_INTERFACE_ENTRY_IID(kEventsIid, IDispatch)
    END_COM_MAP()

    void FinalRelease() { log_->push_back("final release"); }

    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID, IConnectionPoint**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return S_OK;
    }

private:
    std::vector<std::string>* log_;
};

TEST(ObjectRoot, InterfaceMapIdentityCountAndFinalRelease) {
    std::vector<std::string> log;
    auto* object = new TwoFaces(&log);
    IUnknown* unknown = nullptr;
    IDispatch* dispatch = nullptr;
    IConnectionPointContainer* container = nullptr;
    void* events = nullptr;
    ASSERT_EQ(object->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    ASSERT_EQ(object->QueryInterface(&dispatch), S_OK);
    ASSERT_EQ(object->QueryInterface(&container), S_OK);
    ASSERT_EQ(object->QueryInterface(kEventsIid, &events), S_OK);
    // IUnknown is the first entry; each interface is the object's own part.
    EXPECT_EQ(unknown, static_cast<IUnknown*>(static_cast<IDispatch*>(object)));
    EXPECT_EQ(dispatch, static_cast<IDispatch*>(object));
    EXPECT_EQ(events, static_cast<void*>(dispatch));
    EXPECT_EQ(container, static_cast<IConnectionPointContainer*>(object));
    IUnknown* again = nullptr;
    ASSERT_EQ(container->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)), S_OK);
    EXPECT_EQ(again, unknown); // the same identity from any interface
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(object->QueryInterface(IID_IConnectionPoint, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(object->QueryInterface(IID_IDispatch, nullptr), E_POINTER);
    EXPECT_EQ(dispatch->GetTypeInfoCount(nullptr), E_NOTIMPL);

    // Five references: the creator's and four taken above.
    for (IUnknown* held : {again, unknown, static_cast<IUnknown*>(dispatch),
                           static_cast<IUnknown*>(container), static_cast<IUnknown*>(events)})
        EXPECT_GT(held->Release(), 0u);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(object->Release(), 0u);
    EXPECT_EQ(log, (std::vector<std::string>{"final release", "deleted"}));
}

TEST(Apartments, InitialisationCountsAndModes) {
    std::thread([] {
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
        CoUninitialize();
        CoUninitialize();
    }).join();

    // Without any multithreaded apartment a thread that never initialised
    // COM cannot use it; while one exists it is a member.
    std::thread([] {
        void* p = nullptr;
        EXPECT_EQ(CoCreateInstance(kClassId, nullptr, CLSCTX_ALL, IID_IUnknown, &p),
                  CO_E_NOTINITIALIZED);
    }).join();
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    std::thread([] {
        void* p = nullptr;
        EXPECT_EQ(CoCreateInstance(kClassId, nullptr, CLSCTX_ALL, IID_IUnknown, &p),
                  REGDB_E_CLASSNOTREG);
        EXPECT_EQ(p, nullptr);
    }).join();
    CoUninitialize();

    std::thread([] {
        EXPECT_EQ(OleInitialize(nullptr), S_OK);
        EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
        OleUninitialize();
    }).join();
}

// A class factory that makes Sinks.
class Factory final : public ATL::CComClassFactory {
public:
    Factory() : CComClassFactory(&Sink::CreateInstance) {}
    LONG refs() const { return m_dwRef; }
};

TEST(Activation, ClassObjectRegisteredInTheProcess) {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    Factory factory;
    DWORD cookie = 0;
    ASSERT_EQ(
        CoRegisterClassObject(kClassId, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie),
        S_OK);
    EXPECT_EQ(factory.refs(), 2);

    IDispatch* object = nullptr;
    ASSERT_EQ(
        CoCreateInstance(kClassId, nullptr, CLSCTX_LOCAL_SERVER, IID_IDispatch, (void**)&object),
        S_OK);
    ASSERT_NE(object, nullptr);
    object->Release();
    IUnknown* outer = object;
    EXPECT_EQ(
        CoCreateInstance(kClassId, outer, CLSCTX_LOCAL_SERVER, IID_IDispatch, (void**)&object),
        CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(CoCreateInstance(kClassId, nullptr, CLSCTX_LOCAL_SERVER, IID_IConnectionPoint,
                               (void**)&object),
              E_NOINTERFACE);
    // An in-process request does not see a local server's class object.
    EXPECT_EQ(
        CoCreateInstance(kClassId, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, (void**)&object),
        REGDB_E_CLASSNOTREG);

    EXPECT_EQ(CoRevokeClassObject(cookie), S_OK);
    EXPECT_EQ(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
    EXPECT_EQ(factory.refs(), 1);
    EXPECT_EQ(CoCreateInstance(kClassId, nullptr, CLSCTX_ALL, IID_IDispatch, (void**)&object),
              REGDB_E_CLASSNOTREG);
    CoUninitialize();
}

TEST(ConnectionPoints, AdviseFireUnadvise) {
    Source source;
    IConnectionPoint* cp = nullptr;
    ASSERT_EQ(source.FindConnectionPoint(IID_IDispatch, &cp), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(source.FindConnectionPoint(kEventsIid, &cp), S_OK);
    IID iid{};
    cp->GetConnectionInterface(&iid);
    EXPECT_EQ(iid, kEventsIid);

    Sink* sink = new Sink;
    DWORD cookie = 0;
    ASSERT_EQ(cp->Advise(sink, &cookie), S_OK);
    EXPECT_NE(cookie, 0u);
    EXPECT_EQ(sink->refs(), 2);
    EXPECT_EQ(source.point.SinkCount(), 1u);

    VARIANT arg;
    VariantInit(&arg);
    arg.vt = VT_I4;
    arg.lVal = 3;
    DISPPARAMS params{&arg, nullptr, 1, 0};
    source.point.Fire(100, &params);
    EXPECT_EQ(sink->events, 1);
    EXPECT_EQ(sink->lastDispid, 100);
    EXPECT_EQ(sink->lastArg, 3);

    EXPECT_EQ(cp->Unadvise(cookie + 1), CONNECT_E_NOCONNECTION);
    ASSERT_EQ(cp->Unadvise(cookie), S_OK);
    EXPECT_EQ(cp->Unadvise(cookie), CONNECT_E_NOCONNECTION);
    EXPECT_EQ(sink->refs(), 1);
    source.point.Fire(100, &params);
    EXPECT_EQ(sink->events, 1);
    sink->Release();

    // A sink that does not speak the event interface cannot connect.
    struct Mute : IUnknown {
        HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void** ppv) override {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
        ULONG STDMETHODCALLTYPE Release() override { return 1; }
    } mute;
    EXPECT_EQ(cp->Advise(&mute, &cookie), CONNECT_E_CANNOTCONNECT);
    EXPECT_EQ(cookie, 0u);
    cp->Release();
    EXPECT_EQ(source.refs(), 1);
}

TEST(ConnectionPoints, SinkMayUnadviseAndReleaseItselfWhileFiredFromManyThreads) {
    Source source;
    constexpr int kSinks = 8;
    std::vector<Sink*> sinks;
    for (int i = 0; i < kSinks; ++i) {
        Sink* s = new Sink;
        ASSERT_EQ(source.point.Advise(s, &s->cookie), S_OK);
        sinks.push_back(s);
    }
    // Half of them leave during their first event.
    for (int i = 0; i < kSinks; i += 2)
        sinks[i]->unadviseFrom = &source.point;
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            for (int n = 0; n < 50; ++n)
                source.point.Fire(7, nullptr);
        });
    go = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(source.point.SinkCount(), size_t(kSinks / 2));
    for (int i = 1; i < kSinks; i += 2) {
        EXPECT_EQ(sinks[i]->events, 200);
        EXPECT_EQ(sinks[i]->refs(), 2);
    }
    source.point.DisconnectAll();
    for (int i = 1; i < kSinks; i += 2)
        sinks[i]->Release();
}

} // namespace
