// The bridge's COM event sinks: advising, DISPID and IID filtering,
// shutting down, and sinks released from inside their own events.
#include "DispatchEventHandler.h"

#include <FennicLogControl.h>
#include <lync/LyncSimulator.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

// The simulated client's class object (liblyncsim is linked here; the
// registry path is covered by the simulator's own tests).
extern "C" HRESULT DllGetClassObject(REFCLSID, REFIID, LPVOID*);

using LyncBridge::DispatchCallback;
using LyncBridge::DispatchEventHandler;

namespace {

typedef DispatchEventHandler<OCOM::IContact, OCOM::_IContactEvents> ContactSink;
typedef DispatchEventHandler<OCOM::ILyncClient, OCOM::_ILyncClientEvents> ClientSink;
typedef DispatchEventHandler<OCOM::IUCOfficeIntegration, OCOM::_IUCOfficeIntegrationEvents>
    ShutdownSink;
typedef DispatchCallback<OCOM::_IContactsAndGroupsCallback> SearchCallback;

// A contact-like event source whose connection point records what happens
// to it and can be told to misbehave.
class FakeSource final : public ATL::IDispatchWithoutTypeInfo<OCOM::IContact>,
                         public IConnectionPointContainer,
                         public IConnectionPoint {
public:
    bool hasContainer = true, hasPoint = true, adviseFails = false;
    int advises = 0, unadvises = 0, failedUnadvises = 0;
    IDispatch* sink = nullptr; // the advised sink, with the point's reference
    DWORD cookie = 0;

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
        *ppv = nullptr;
        if (riid == IID_IUnknown || riid == __uuidof(OCOM::IContact))
            *ppv = static_cast<OCOM::IContact*>(this);
        else if (riid == IID_IConnectionPointContainer && hasContainer)
            *ppv = static_cast<IConnectionPointContainer*>(this);
        if (!*ppv)
            return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*,
                                     UINT*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE get_Uri(BSTR*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetContactInformation(LONG, VARIANT*) override { return E_NOTIMPL; }

    HRESULT STDMETHODCALLTYPE EnumConnectionPoints(IEnumConnectionPoints**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE FindConnectionPoint(REFIID riid, IConnectionPoint** cp) override {
        *cp = nullptr;
        if (!hasPoint || riid != __uuidof(OCOM::_IContactEvents))
            return CONNECT_E_NOCONNECTION;
        *cp = this;
        AddRef();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectionInterface(IID*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetConnectionPointContainer(IConnectionPointContainer**) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Advise(IUnknown* unk, DWORD* c) override {
        ++advises;
        if (adviseFails)
            return CONNECT_E_CANNOTCONNECT;
        unk->QueryInterface(__uuidof(OCOM::_IContactEvents), reinterpret_cast<void**>(&sink));
        *c = cookie = 77;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE Unadvise(DWORD c) override {
        if (!sink || c != cookie) {
            ++failedUnadvises;
            return CONNECT_E_NOCONNECTION;
        }
        ++unadvises;
        IDispatch* s = sink;
        sink = nullptr;
        s->Release();
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }

    // The server going away without unadvising: its reference goes.
    void dropSink() {
        IDispatch* s = sink;
        sink = nullptr;
        s->Release();
    }
    HRESULT fire(DISPID dispid, DISPPARAMS* params) {
        return sink->Invoke(dispid, IID_NULL, 0, DISPATCH_METHOD, params, nullptr, nullptr,
                            nullptr);
    }

    std::atomic<ULONG> refs{1};
};

class Sinks : public ::testing::Test {
protected:
    fenniclogger::FennicLogCapture capture;
    int calls = 0;
    DISPPARAMS* lastParams = nullptr;
    LyncBridge::DispatchHandler counting() {
        return [this](DISPPARAMS* p) {
            ++calls;
            lastParams = p;
        };
    }
    size_t linesWith(const char* text) { return capture.find(text).size(); }
};

TEST_F(Sinks, AnswersItsInterfacesAndItsDispidOnly) {
    FakeSource source;
    ContactSink* sink = new ContactSink(&source, counting());
    for (const IID& iid : {IID_IUnknown, IID_IDispatch, __uuidof(OCOM::_IContactEvents)}) {
        void* p = nullptr;
        ASSERT_EQ(sink->QueryInterface(iid, &p), S_OK);
        EXPECT_EQ(p, static_cast<IDispatch*>(sink));
        sink->Release();
    }
    void* p = reinterpret_cast<void*>(1);
    EXPECT_EQ(sink->QueryInterface(__uuidof(OCOM::_ILyncClientEvents), &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(sink->QueryInterface(IID_IConnectionPointContainer, &p), E_NOINTERFACE);

    UINT count = 1;
    EXPECT_EQ(sink->GetTypeInfoCount(&count), E_NOTIMPL);
    DISPPARAMS params{nullptr, nullptr, 0, 0};
    EXPECT_EQ(source.fire(100, &params), E_NOTIMPL);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(source.fire(400, &params), S_OK);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(lastParams, &params);

    SearchCallback* callback = new SearchCallback(counting());
    EXPECT_EQ(
        callback->Invoke(400, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
        E_NOTIMPL);
    EXPECT_EQ(
        callback->Invoke(250, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
        S_OK);
    EXPECT_EQ(calls, 2);
    ASSERT_EQ(callback->QueryInterface(__uuidof(OCOM::_IContactsAndGroupsCallback), &p), S_OK);
    callback->Release();
    EXPECT_EQ(callback->QueryInterface(__uuidof(OCOM::_IContactEvents), &p), E_NOINTERFACE);
    EXPECT_EQ(callback->Release(), 0u);

    LyncBridge::ShutdownSinkAndRelease(sink);
    EXPECT_EQ(sink, nullptr);
    EXPECT_EQ(source.unadvises, 1);
    EXPECT_EQ(source.refs, 1u);
}

TEST_F(Sinks, SourcesThatCannotBeAdvisedLeaveAQuietUnadvisedSink) {
    const struct {
        bool container, point, adviseFails;
        const char* line;
    } cases[] = {
        {false, true, false, "Failed to obtain connection point container."},
        {true, false, false, "Unable to find given connection point."},
        {true, true, true, "Failed to advise connection point."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        capture.clear();
        FakeSource source;
        source.hasContainer = c.container;
        source.hasPoint = c.point;
        source.adviseFails = c.adviseFails;
        ContactSink* sink = new ContactSink(&source, counting());
        auto lines = capture.find(c.line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].logger, "DispatchEventHandler");
        EXPECT_EQ(lines[0].level, FennicLogLevel_Error);
        EXPECT_EQ(lines[0].function, "LyncBridge::DispatchEventHandler<struct "
                                     "OCOM::IContact,struct OCOM::_IContactEvents>::SetupSink");
        EXPECT_EQ(source.sink, nullptr);
        sink->ShutdownSink();
        EXPECT_EQ(linesWith("Releasing connection point."), 0u);
        EXPECT_EQ(source.unadvises + source.failedUnadvises, 0);
        EXPECT_EQ(sink->Release(), 0u);
        EXPECT_EQ(source.refs, 1u); // no reference of the source is kept
    }
}

TEST_F(Sinks, ShutdownTwiceUnadvisesOnce) {
    FakeSource source;
    ContactSink* sink = new ContactSink(&source, counting());
    ASSERT_NE(source.sink, nullptr);
    sink->ShutdownSink();
    sink->ShutdownSink();
    EXPECT_EQ(source.unadvises, 1);
    EXPECT_EQ(source.failedUnadvises, 0);
    auto lines = capture.find("Releasing connection point.");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, FennicLogLevel_Info);
    EXPECT_EQ(sink->Release(), 0u);
    EXPECT_EQ(source.refs, 1u);
}

TEST_F(Sinks, LastReleaseOfAnAdvisedSinkUnadvisesFirst) {
    FakeSource source;
    ContactSink* sink = new ContactSink(&source, counting());
    IDispatch* held = source.sink;
    held->AddRef();
    source.dropSink(); // the source forgets the sink without unadvising
    EXPECT_EQ(sink->Release(), 1u);
    EXPECT_EQ(source.failedUnadvises, 0);
    // The last reference: the sink unadvises (the source no longer knows it,
    // so nothing is logged) and lets go of the connection point.
    EXPECT_EQ(held->Release(), 0u);
    EXPECT_EQ(source.failedUnadvises, 1);
    EXPECT_EQ(linesWith("Releasing connection point."), 0u);
    EXPECT_EQ(source.refs, 1u);
}

TEST_F(Sinks, HandlerMayShutDownAndReleaseItsOwnSinkDuringInvoke) {
    FakeSource source;
    ContactSink* sink = nullptr;
    sink = new ContactSink(&source, [&](DISPPARAMS*) {
        ++calls;
        LyncBridge::ShutdownSinkAndRelease(sink); // the last references go here
    });
    // Fire the way a careless server would: without a reference of its own.
    IDispatch* raw = source.sink;
    DISPPARAMS params{nullptr, nullptr, 0, 0};
    EXPECT_EQ(raw->Invoke(400, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(sink, nullptr);
    EXPECT_EQ(source.unadvises, 1);
    EXPECT_EQ(source.refs, 1u);

    SearchCallback* callback = nullptr;
    callback = new SearchCallback([&](DISPPARAMS*) {
        callback->Release();
        callback = nullptr;
    });
    IDispatch* rawCallback = callback;
    EXPECT_EQ(
        rawCallback->Invoke(250, IID_NULL, 0, DISPATCH_METHOD, &params, nullptr, nullptr, nullptr),
        S_OK);
    EXPECT_EQ(callback, nullptr);
}

// With the simulated client: events on its own threads, several at once.
class SinksOnSimulatedLync : public ::testing::Test {
protected:
    void SetUp() override {
        lyncsim::Control::Reset();
        lyncsim::Control::SetEventThreads(4);
        lyncsim::Control::SetSelf(L"sip:me@example.com");
        lyncsim::ContactSpec anna;
        anna.uri = L"sip:anna@example.com";
        anna.availability = 3500;
        lyncsim::Control::AddContact(anna);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(
            DllGetClassObject(OCOM::CLSID_UCOfficeIntegration, IID_IClassFactory, (void**)&factory),
            S_OK);
        ASSERT_EQ(
            factory->CreateInstance(nullptr, __uuidof(OCOM::IUCOfficeIntegration), (void**)&office),
            S_OK);
        factory->Release();
        BSTR version = SysAllocString(L"14.0.0.0");
        IUnknown* object = nullptr;
        ASSERT_EQ(office->GetInterface(version, OCOM::oiInterfaceILyncClient, &object), S_OK);
        SysFreeString(version);
        ASSERT_EQ(object->QueryInterface(&client), S_OK);
        object->Release();
        ASSERT_EQ(client->get_ContactManager(&manager), S_OK);
    }
    void TearDown() override {
        lyncsim::Control::WaitForEvents();
        manager->Release();
        client->Release();
        office->Release();
        lyncsim::Control::Reset();
        lyncsim::Control::SetEventThreads(2);
        CoUninitialize();
    }
    OCOM::IUCOfficeIntegration* office = nullptr;
    OCOM::ILyncClient* client = nullptr;
    OCOM::IContactManager* manager = nullptr;
};

TEST_F(SinksOnSimulatedLync, ContactEventsFromSeveralThreadsReachOneSink) {
    OCOM::IContact* anna = nullptr;
    BSTR uri = SysAllocString(L"sip:anna@example.com");
    ASSERT_EQ(manager->GetContactByUri(uri, &anna), S_OK);
    OCOM::IContactSubscription* subscription = nullptr;
    ASSERT_EQ(manager->CreateSubscription(&subscription), S_OK);
    subscription->AddContact(anna);
    SAFEARRAY* types = SafeArrayCreateVector(VT_I4, 0, 2);
    for (LONG i = 0; i < 2; ++i) {
        LONG t = i == 0 ? 0 : 7;
        SafeArrayPutElement(types, &i, &t);
    }
    subscription->Subscribe(2, types);
    SafeArrayDestroy(types);

    std::mutex mutex;
    std::set<std::thread::id> threads;
    std::atomic<int> events{0}, wellFormed{0};
    auto* sink = new ContactSink(anna, [&](DISPPARAMS* p) {
        ++events;
        if (p && p->cArgs == 2 && p->rgvarg[0].vt == VT_DISPATCH && p->rgvarg[1].vt == VT_DISPATCH)
            ++wellFormed;
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
    });
    EXPECT_EQ(lyncsim::Control::AdvisedSinks(), 1u);
    constexpr int kEvents = 200;
    for (int i = 0; i < kEvents; ++i)
        lyncsim::Control::SetPresence(L"sip:anna@example.com", i % 2 ? 3500 : 6500, L"");
    lyncsim::Control::WaitForEvents();
    EXPECT_EQ(events, kEvents);
    EXPECT_EQ(wellFormed, kEvents);
    EXPECT_FALSE(threads.count(std::this_thread::get_id()));

    LyncBridge::ShutdownSinkAndRelease(sink);
    EXPECT_EQ(lyncsim::Control::AdvisedSinks(), 0u);
    subscription->Release();
    anna->Release();
    SysFreeString(uri);
}

TEST_F(SinksOnSimulatedLync, ShutdownHandlerReleasesItsOwnSinkAndSearchCallbackSeesResults) {
    ShutdownSink* shutdown = nullptr;
    std::atomic<int> shutdowns{0};
    shutdown = new ShutdownSink(office, [&](DISPPARAMS*) {
        ++shutdowns;
        LyncBridge::ShutdownSinkAndRelease(shutdown); // as the model's shut-down handler does
    });
    ClientSink* state = new ClientSink(client, [](DISPPARAMS*) {});
    EXPECT_EQ(lyncsim::Control::AdvisedSinks(), 2u);

    std::atomic<int> found{-1};
    auto* callback = new SearchCallback([&](DISPPARAMS* p) {
        OCOM::ISearchResults* results = nullptr;
        if (p->cArgs != 2 || FAILED(p->rgvarg[1].pdispVal->QueryInterface(&results)))
            return;
        VARIANT contacts;
        results->get_Contacts(&contacts);
        LONG ub = -1;
        SafeArrayGetUBound(contacts.parray, 1, &ub);
        found = ub + 1;
        VariantClear(&contacts);
        results->Release();
    });
    BSTR query = SysAllocString(L"SIP:Anna@example.com");
    VARIANT stateArg;
    VariantInit(&stateArg);
    OCOM::IAsynchronousOperation* operation = nullptr;
    ASSERT_EQ(manager->BeginSearch(query, 0, -1, 0, 300, callback, stateArg, &operation), S_OK);
    operation->Release();
    callback->Release(); // the simulator holds the callback until it completes
    SysFreeString(query);

    // The search completes on the simulator's thread; the client goes away
    // only once its callback has read the results.
    lyncsim::Control::WaitForEvents();
    for (int i = 0; i < 10000 && found == -1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(found, 1);
    lyncsim::Control::ShutDown();
    lyncsim::Control::WaitForEvents();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(shutdown, nullptr);
    LyncBridge::ShutdownSinkAndRelease(state); // unadvising a gone client fails quietly
    EXPECT_EQ(lyncsim::Control::AdvisedSinks(), 0u);
    LONG s = 0;
    EXPECT_EQ(client->get_State(&s), RPC_E_DISCONNECTED);
}

} // namespace
