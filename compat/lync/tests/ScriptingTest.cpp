// The simulated client's scripting: interface positions, subscriptions,
// searches, publications, conversations, faults and its event threads.
#include <atlcom.h>
#include <lync/LyncSimulator.h>
#include <lync/OCOM.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

// Tests the simulator loaded in-process: DllGetClassObject supplies the class factory, and the
// lyncsim::Control API both drives the simulator (presence, sign-in, faults, searches, calls,
// windows) and reads back its journals. The Scripting fixture loads JSON state, creates the office
// integration object and caches the client, automation and contact manager. At teardown it waits
// for event delivery, releases those interfaces, resets the simulator and checks that no simulator
// objects remain alive. Recorder sinks attach through connection points and collect dispatched
// events under a mutex, and take() waits for the simulator's event threads before returning them.
extern "C" HRESULT DllGetClassObject(REFCLSID, REFIID, LPVOID*);
extern "C" HRESULT DllRegisterServer();

using lyncsim::CallInfo;
using lyncsim::CallState;
using lyncsim::Control;

namespace {

// The vtable position of a virtual member function (Itanium C++ ABI: the
// pointer holds 1 + the byte offset of its vtable entry).
template <class M> size_t slotOf(M member) {
    // Layout of a member pointer on this ABI: a code pointer or vtable offset, followed by a
    // this-adjustment.
    struct {
        uintptr_t ptr;
        ptrdiff_t adj;
    } raw;
    // Stops the build wherever a member pointer is not exactly these two words.
    static_assert(sizeof(raw) == sizeof(member));
    std::memcpy(&raw, &member, sizeof raw);
    // For example, on a 64-bit build a raw ptr of 73 gives (73 - 1) / 8 = 9.
    return (raw.ptr - 1) / sizeof(void*);
}

// Every interface here derives from IDispatch, whose three IUnknown and four IDispatch entries
// fill slots 0 to 6, so 7 is the first slot an interface declares itself.
TEST(Interfaces, MethodsSitAtThePositionsCallersRelyOn) {
    using namespace OCOM;
    const std::pair<size_t, size_t> slots[] = {
        {slotOf(&IUCOfficeIntegration::GetInterface), 9},
        {slotOf(&ILyncClient::get_State), 8},
        {slotOf(&ILyncClient::get_Self), 10},
        {slotOf(&ILyncClient::get_ContactManager), 11},
        {slotOf(&ILyncClient::get_ConversationManager), 12},
        {slotOf(&IClientStateChangedEventData::get_NewState), 7},
        {slotOf(&IAutomation::StartConversation), 8},
        {slotOf(&IConversationWindow::get_Handle), 20},
        {slotOf(&ISelf::BeginPublishContactInformation), 7},
        {slotOf(&ISelf::get_Contact), 8},
        {slotOf(&ISelf::GetCustomAvailabilityStates), 13},
        {slotOf(&ICustomAvailabilityState::get_Id), 8},
        {slotOf(&ICustomAvailabilityState::get_Activity), 9},
        {slotOf(&IContact::get_Uri), 7},
        {slotOf(&IContact::GetContactInformation), 8},
        {slotOf(&IContactInformationChangedEventData::get_ChangedContactInformation), 7},
        {slotOf(&IContactEndpoint::get_DisplayName), 8},
        {slotOf(&IGroup::get__NewEnum), 7},
        {slotOf(&IGroup::get_Count), 8},
        {slotOf(&IGroupCollection::get__NewEnum), 7},
        {slotOf(&IContactManager::get_Groups), 7},
        {slotOf(&IContactManager::GetContactByUri), 8},
        {slotOf(&IContactManager::CreateSubscription), 10},
        {slotOf(&IContactManager::BeginSearch), 11},
        {slotOf(&IContactManager::GetSelfContact), 22},
        {slotOf(&IAsynchronousOperation::get_AsyncState), 7},
        {slotOf(&IAsynchronousOperation::get_IsCompleted), 9},
        {slotOf(&ISearchResults::get_Contacts), 9},
        {slotOf(&IContactSubscription::Subscribe), 7},
        {slotOf(&IContactSubscription::Unsubscribe), 8},
        {slotOf(&IContactSubscription::AddContact), 9},
        {slotOf(&IContactSubscription::RemoveContact), 10},
        {slotOf(&IContactSubscription::get_Contacts), 13},
        {slotOf(&IContactSubscription::AddContacts), 15},
        {slotOf(&IConversationManager::get_Conversations), 8},
        {slotOf(&IConversationCollection::get__NewEnum), 9},
        {slotOf(&IConversation::get_Participants), 10},
        {slotOf(&IConversation::End), 25},
        {slotOf(&IConversation::get_State), 28},
        {slotOf(&IParticipantCollection::get_Count), 7},
        {slotOf(&IParticipantCollection::get__NewEnum), 9},
        {slotOf(&IParticipant::get_Contact), 9},
    };
    // The row index identifies which entry of the table failed.
    for (size_t i = 0; i < std::size(slots); ++i)
        EXPECT_EQ(slots[i].first, slots[i].second) << "row " << i;
}

// A sink that records the events it receives.
template <class Events>
class Recorder final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                       public ATL::IDispatchWithoutTypeInfo<> {
public:
    // Unadvising here makes the source drop its reference before the sink object goes away.
    ~Recorder() { unadvise(); }

    // Both IDispatch and the event interface's IID resolve to the same IDispatch, so a source that
    // queries the sink for its events IID gets this Invoke.
    BEGIN_COM_MAP(Recorder)
    COM_INTERFACE_ENTRY(IDispatch)
    COM_INTERFACE_ENTRY_IID(__uuidof(Events), IDispatch)
    END_COM_MAP()

    HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* p, VARIANT*,
                                     EXCEPINFO*, UINT*) override {
        // Invoke can arrive from the simulator's event threads while take() runs, so the event
        // list is guarded.
        std::lock_guard lock(mutex);
        Event e{id, p->cArgs, {}, {}};
        // DISPPARAMS stores arguments last-first, so types[0] and rgvarg[0] belong to the event's
        // last argument, which carries the event data.
        for (UINT i = 0; i < p->cArgs; ++i)
            e.types.push_back(p->rgvarg[i].vt);
        // For contact events: the changed types of the event data.
        OCOM::IContactInformationChangedEventData* data = nullptr;
        // A two-argument event whose last argument yields IContactInformationChangedEventData is a
        // contact change; its changed types are copied into the event.
        if (p->cArgs == 2 && p->rgvarg[0].vt == VT_DISPATCH && p->rgvarg[0].pdispVal &&
            SUCCEEDED(p->rgvarg[0].pdispVal->QueryInterface(&data))) {
            VARIANT changed;
            data->get_ChangedContactInformation(&changed);
            // Starting at -1 keeps the loop from running if the bound cannot be read.
            LONG ub = -1;
            SafeArrayGetUBound(changed.parray, 1, &ub);
            for (LONG i = 0; i <= ub; ++i) {
                LONG t;
                SafeArrayGetElement(changed.parray, &i, &t);
                e.changed.push_back(t);
            }
            VariantClear(&changed);
            data->Release();
        }
        // For state changes: the new state.
        OCOM::IClientStateChangedEventData* state = nullptr;
        // A one-argument event whose argument yields IClientStateChangedEventData is a client
        // state change; its new state is stored as the single entry of changed.
        if (p->cArgs == 1 && p->rgvarg[0].vt == VT_DISPATCH && p->rgvarg[0].pdispVal &&
            SUCCEEDED(p->rgvarg[0].pdispVal->QueryInterface(&state))) {
            LONG s = 0;
            state->get_NewState(&s);
            e.changed.push_back(s);
            state->Release();
        }
        events.push_back(e);
        return S_OK;
    }
    // Stores the connection point and cookie so that unadvise can later detach the sink.
    DWORD advise(IUnknown* source) {
        IConnectionPointContainer* container = nullptr;
        EXPECT_EQ(source->QueryInterface(&container), S_OK);
        EXPECT_EQ(container->FindConnectionPoint(__uuidof(Events), &point), S_OK);
        container->Release();
        EXPECT_EQ(point->Advise(this, &cookie), S_OK);
        return cookie;
    }
    // The null check makes this safe to call twice, once from a test and again from the
    // destructor.
    void unadvise() {
        if (!point)
            return;
        point->Unadvise(cookie);
        point->Release();
        point = nullptr;
    }
    // changed holds either the changed contact information types or the new client state,
    // depending on the event kind.
    struct Event {
        DISPID dispid;
        UINT args;
        std::vector<VARTYPE> types;
        std::vector<LONG> changed;
    };
    // Waits for the simulator's pending deliveries before locking, then empties the list, so each
    // event is returned once.
    std::vector<Event> take() {
        Control::WaitForEvents();
        std::lock_guard lock(mutex);
        return std::exchange(events, {});
    }

    // m_dwRef comes from CComObjectRootEx; the tests read it to see whether the simulator still
    // holds the sink.
    LONG refs() const { return m_dwRef; }
    std::mutex mutex;
    std::vector<Event> events;

private:
    IConnectionPoint* point = nullptr;
    DWORD cookie = 0;
};

// Builds a zero-based VT_I4 vector that the caller must destroy, e.g. ints({0, 7}) holds 0 at
// index 0 and 7 at index 1.
SAFEARRAY* ints(std::initializer_list<LONG> values) {
    SAFEARRAY* psa = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(values.size()));
    LONG i = 0;
    for (LONG v : values) {
        SafeArrayPutElement(psa, &i, &v);
        ++i;
    }
    return psa;
}

class Scripting : public ::testing::Test {
protected:
    // Resets before loading, so nothing left by an earlier test carries over into this state.
    void SetUp() override {
        Control::Reset();
        Control::LoadStateJson(R"({ "clientState": 3, "self": "sip:me@example.com",
            "contacts": [ { "uri": "sip:anna@example.com", "availability": 3500, "activity": "Available",
                            "phones": { "40": "+1 555 0100" } },
                          { "uri": "sip:bob@example.com", "availability": 15500 } ],
            "customStates": [ { "id": 1, "activity": "On a Call" }, { "id": 2, "activity": "In a conference" } ] })");
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(
            DllGetClassObject(OCOM::CLSID_UCOfficeIntegration, IID_IClassFactory, (void**)&factory),
            S_OK);
        ASSERT_EQ(factory->CreateInstance(nullptr, OCOM::IID_IUCOfficeIntegration, (void**)&office),
                  S_OK);
        factory->Release();
        // Needs office to be set first, because get asks it for each interface.
        client = get<OCOM::ILyncClient>(OCOM::oiInterfaceILyncClient);
        automation = get<OCOM::IAutomation>(OCOM::oiInterfaceIAutomation);
        ASSERT_EQ(client->get_ContactManager(&manager), S_OK);
    }
    // Waits for events first, so no delivery is still running while the interfaces are released.
    void TearDown() override {
        Control::WaitForEvents();
        // The null checks cover a SetUp that stopped early on a failed ASSERT and left some
        // pointers unset.
        for (IUnknown* u : std::initializer_list<IUnknown*>{manager, automation, client, office})
            if (u)
                u->Release();
        Control::Reset();
        // An empty map means every simulator object was freed once the test's references were
        // dropped and the simulator was reset.
        EXPECT_EQ(Control::LiveObjects(), (std::map<std::string, int>{})) << "objects leaked";
        CoUninitialize();
    }
    template <class I> I* get(LONG kind) {
        BSTR version = SysAllocString(L"14.0.0.0");
        IUnknown* object = nullptr;
        EXPECT_EQ(office->GetInterface(version, kind, &object), S_OK);
        SysFreeString(version);
        I* out = nullptr;
        EXPECT_EQ(object->QueryInterface(&out), S_OK);
        object->Release();
        return out;
    }
    // Returns null when the lookup fails, e.g. for a URI that is not in the state.
    OCOM::IContact* contact(const wchar_t* uri) {
        BSTR b = SysAllocString(uri);
        OCOM::IContact* c = nullptr;
        HRESULT hr = manager->GetContactByUri(b, &c);
        SysFreeString(b);
        return SUCCEEDED(hr) ? c : nullptr;
    }

    OCOM::IUCOfficeIntegration* office = nullptr;
    OCOM::ILyncClient* client = nullptr;
    OCOM::IAutomation* automation = nullptr;
    OCOM::IContactManager* manager = nullptr;
};

TEST_F(Scripting, SubscribeReplacesTheTypeListAndGatesContactEvents) {
    // The scheme and user part are in upper case, so this lookup only succeeds if matching ignores
    // their case.
    OCOM::IContact* anna = contact(L"SIP:ANNA@example.com");
    ASSERT_NE(anna, nullptr);
    EXPECT_EQ(contact(L"sip:nobody@example.com"), nullptr);
    Recorder<OCOM::_IContactEvents> annaSink;
    annaSink.advise(anna);

    // Not subscribed: changes are not reported.
    Control::SetPresence(L"sip:anna@example.com", 6500, L"In a call");
    EXPECT_TRUE(annaSink.take().empty());

    OCOM::IContactSubscription* subscription = nullptr;
    ASSERT_EQ(manager->CreateSubscription(&subscription), S_OK);
    ASSERT_EQ(subscription->AddContact(anna), S_OK);
    SAFEARRAY* presence = ints({0, 7});
    // Subscribing for types 0 and 7 makes the following presence change report exactly those two
    // types in the event data.
    ASSERT_EQ(subscription->Subscribe(2, presence), S_OK);
    Control::SetPresence(L"sip:anna@example.com", 3500, L"Available");
    auto events = annaSink.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dispid, OCOM::DISPID_OnContactInformationChanged);
    EXPECT_EQ(events[0].types, (std::vector<VARTYPE>{VT_DISPATCH, VT_DISPATCH}));
    EXPECT_EQ(events[0].changed, (std::vector<LONG>{0, 7}));

    // A subscribe for the phone types replaces availability and activity.
    SAFEARRAY* phones = ints({40, 41, 42, 43});
    // A second Subscribe replaces the type list rather than adding to it, so the presence change
    // that follows is not reported and the journal shows only the phone types.
    ASSERT_EQ(subscription->Subscribe(1, phones), S_OK);
    Control::SetPresence(L"sip:anna@example.com", 9500, L"Presenting");
    EXPECT_TRUE(annaSink.take().empty());
    auto info = Control::Subscriptions();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].types, (std::vector<LONG>{40, 41, 42, 43}));
    EXPECT_EQ(info[0].contacts, (std::vector<std::wstring>{L"sip:anna@example.com"}));
    EXPECT_EQ(info[0].subscribeCalls, 2);

    ASSERT_EQ(subscription->Subscribe(2, presence), S_OK);
    // The text change is not reported, because type 10 is not among the subscribed types.
    Control::SetContactText(L"sip:anna@example.com", 10, L"Anna"); // not a subscribed type
    EXPECT_TRUE(annaSink.take().empty());
    // Once the contact is removed, even a subscribed type no longer produces events.
    ASSERT_EQ(subscription->RemoveContact(anna), S_OK);
    Control::SetPresence(L"sip:anna@example.com", 3500, L"Available");
    EXPECT_TRUE(annaSink.take().empty());

    SafeArrayDestroy(presence);
    SafeArrayDestroy(phones);
    annaSink.unadvise();
    subscription->Release();
    anna->Release();
    // With the sink unadvised and the contact released, the count is back to 1, so the simulator
    // keeps no reference to the sink.
    EXPECT_EQ(annaSink.refs(), 1);
    EXPECT_EQ(Control::LiveObjects().count("Subscription"), 0u);
}

TEST_F(Scripting, SearchesCompleteAtOnceOrWhenReleased) {
    Recorder<OCOM::_IContactsAndGroupsCallback> callback;
    // done starts as VARIANT_TRUE, so the check fails unless get_IsCompleted reports the operation
    // as still open; completion is reported only through the callback, even in the immediate mode.
    auto search = [&](const wchar_t* query) {
        BSTR q = SysAllocString(query);
        VARIANT state;
        VariantInit(&state);
        state.vt = VT_BSTR;
        state.bstrVal = SysAllocString(query);
        OCOM::IAsynchronousOperation* op = nullptr;
        EXPECT_EQ(manager->BeginSearch(q, 0, -1, 0, 300, &callback, state, &op), S_OK);
        VARIANT_BOOL done = VARIANT_TRUE;
        op->get_IsCompleted(&done);
        EXPECT_EQ(done, VARIANT_FALSE);
        op->Release();
        VariantClear(&state);
        SysFreeString(q);
    };
    search(L"sip:anna@example.com");
    auto events = callback.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dispid, OCOM::DISPID_OnSearchCompleted);
    EXPECT_EQ(events[0].args, 2u);

    // In the deferred mode, completion waits for CompletePendingSearches, and the pending search
    // holds its own reference to the callback.
    Control::SetSearchCompletion(lyncsim::SearchCompletion::Deferred);
    search(L"tel:+15550100");
    EXPECT_TRUE(callback.take().empty());
    EXPECT_EQ(callback.refs(), 2); // held by the pending search
    auto journal = Control::Searches();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[1].query, L"tel:+15550100");
    // maxResults records the fifth BeginSearch argument, 300, and state.text records the BSTR
    // passed as the async state.
    EXPECT_EQ(journal[1].maxResults, 300);
    EXPECT_EQ(journal[1].state.text, L"tel:+15550100");
    EXPECT_FALSE(journal[1].completed);
    Control::CompletePendingSearches();
    EXPECT_EQ(callback.take().size(), 1u);
    EXPECT_TRUE(Control::Searches()[1].completed);
    // Completing the search releases its reference to the callback, which brings the count back to
    // 1.
    EXPECT_EQ(callback.refs(), 1);
}

TEST_F(Scripting, PublishingACustomStateChangesTheSelfContact) {
    OCOM::ISelf* self = nullptr;
    ASSERT_EQ(client->get_Self(&self), S_OK);
    OCOM::IContact* me = nullptr;
    ASSERT_EQ(self->get_Contact(&me), S_OK);
    Recorder<OCOM::_IContactEvents> meSink;
    meSink.advise(me);

    VARIANT states;
    ASSERT_EQ(self->GetCustomAvailabilityStates(0, &states), S_OK);
    ASSERT_EQ(states.vt, VT_ARRAY | VT_DISPATCH);
    // Index 1 is the second custom state from SetUp, whose id is 2.
    LONG i = 1;
    IDispatch* second = nullptr;
    ASSERT_EQ(SafeArrayGetElement(states.parray, &i, &second), S_OK);
    OCOM::ICustomAvailabilityState* custom = nullptr;
    ASSERT_EQ(second->QueryInterface(&custom), S_OK);
    LONG id = 0;
    custom->get_Id(&id);
    EXPECT_EQ(id, 2);
    custom->Release();
    second->Release();
    VariantClear(&states);

    // Publishes type 2 with value 1; SetUp's custom state with id 1 has the activity "On a Call",
    // which the self contact then reports.
    SAFEARRAY* types = ints({2});
    SAFEARRAY* values = SafeArrayCreateVector(VT_VARIANT, 0, 1);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = 1;
    i = 0;
    SafeArrayPutElement(values, &i, &v);
    VARIANT state;
    VariantInit(&state);
    state.vt = VT_BSTR;
    state.bstrVal = SysAllocString(L"Updating my status");
    OCOM::IAsynchronousOperation* op = nullptr;
    ASSERT_EQ(self->BeginPublishContactInformation(types, values, nullptr, state, &op), S_OK);
    op->Release();

    auto events = meSink.take();
    ASSERT_EQ(events.size(), 1u); // the user's own contact reports without a subscription
    VARIANT activity;
    me->GetContactInformation(OCOM::ucActivity, &activity);
    EXPECT_STREQ(activity.bstrVal, L"On a Call");
    VariantClear(&activity);
    auto publications = Control::Publications();
    ASSERT_EQ(publications.size(), 1u);
    EXPECT_EQ(publications[0].types, (std::vector<LONG>{2}));
    EXPECT_EQ(publications[0].values[0].integer, 1);
    EXPECT_EQ(publications[0].state.text, L"Updating my status");

    VariantClear(&state);
    SafeArrayDestroy(types);
    SafeArrayDestroy(values);
    meSink.unadvise();
    me->Release();
    self->Release();
}

TEST_F(Scripting, FaultsAndMalformedEvents) {
    // Fails only the second call, so the first and third calls succeed and all three calls are
    // counted.
    Control::FailCall("ILyncClient::get_State", 2, E_FAIL);
    LONG s = 0;
    EXPECT_EQ(client->get_State(&s), S_OK);
    EXPECT_EQ(client->get_State(&s), E_FAIL);
    EXPECT_EQ(client->get_State(&s), S_OK);
    EXPECT_EQ(Control::CallCount("ILyncClient::get_State"), 3);
    // With the final true, the fault persists after its first hit, so both calls fail.
    Control::FailCall("IContactManager::CreateSubscription", 1, E_OUTOFMEMORY, true);
    OCOM::IContactSubscription* sub = nullptr;
    EXPECT_EQ(manager->CreateSubscription(&sub), E_OUTOFMEMORY);
    EXPECT_EQ(manager->CreateSubscription(&sub), E_OUTOFMEMORY);
    Control::ClearFaults();

    Recorder<OCOM::_ILyncClientEvents> stateSink;
    stateSink.advise(client);
    // Three state changes: a normal one, one delivered with no arguments, and one whose argument
    // has the wrong type.
    Control::SignOut();
    Control::SetNextEventFault(lyncsim::EventFault::NoArguments);
    Control::SignIn();
    Control::SetNextEventFault(lyncsim::EventFault::WrongType);
    Control::SignOut();
    // The event threads may deliver the three in any order.
    auto events = stateSink.take();
    ASSERT_EQ(events.size(), 3u);
    int proper = 0, empty = 0, wrongType = 0;
    for (const auto& e : events) {
        // Only the normal event yields change data; the malformed ones are counted by their
        // argument count and by their argument type.
        proper += e.changed == std::vector<LONG>{1};
        empty += e.args == 0;
        wrongType += e.types == std::vector<VARTYPE>{VT_I4};
    }
    EXPECT_EQ(proper, 1);
    EXPECT_EQ(empty, 1);
    EXPECT_EQ(wrongType, 1);
    stateSink.unadvise();

    // A single injected failure of CreateInstance, so the second CreateInstance call succeeds.
    Control::FailCall("UCOfficeIntegration::CreateInstance", 1, CO_E_SERVER_EXEC_FAILURE);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(
        DllGetClassObject(OCOM::CLSID_UCOfficeIntegration, IID_IClassFactory, (void**)&factory),
        S_OK);
    IUnknown* again = nullptr;
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, (void**)&again),
              CO_E_SERVER_EXEC_FAILURE);
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, (void**)&again), S_OK);
    again->Release();
    factory->Release();
}

TEST_F(Scripting, ShutDownDisconnectsAndStartBringsANewClient) {
    Recorder<OCOM::_IUCOfficeIntegrationEvents> shutdownSink;
    shutdownSink.advise(office);
    EXPECT_EQ(Control::AdvisedSinks(), 1u);
    // Shutting down sends OnShuttingDown, drops every advised sink and disconnects the existing
    // proxies, so the old client returns RPC_E_DISCONNECTED.
    Control::ShutDown();
    auto events = shutdownSink.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].dispid, OCOM::DISPID_OnShuttingDown);
    EXPECT_EQ(Control::AdvisedSinks(), 0u);
    EXPECT_EQ(shutdownSink.refs(), 1); // the simulator dropped its reference
    LONG s = 0;
    EXPECT_EQ(client->get_State(&s), RPC_E_DISCONNECTED);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(
        DllGetClassObject(OCOM::CLSID_UCOfficeIntegration, IID_IClassFactory, (void**)&factory),
        S_OK);
    IUnknown* fresh = nullptr;
    // Until Start is called, the factory refuses to create an instance.
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, (void**)&fresh),
              CO_E_SERVER_EXEC_FAILURE);
    Control::Start();
    ASSERT_EQ(factory->CreateInstance(nullptr, OCOM::IID_IUCOfficeIntegration, (void**)&fresh),
              S_OK);
    // After Start, the factory hands out a new object, not the one that was shut down.
    EXPECT_NE(fresh, static_cast<IUnknown*>(office));
    factory->Release();
    fresh->Release();
}

TEST_F(Scripting, ConversationsAreStartedListedAndEnded) {
    // A conversation that already exists, so that the enumeration below sees two conversations.
    const int id = Control::AddConversation({L"sip:me@example.com", L"sip:bob@example.com"});
    SAFEARRAY* participants = SafeArrayCreateVector(VT_BSTR, 0, 1);
    BSTR anna = SysAllocString(L"sip:anna@example.com");
    LONG i = 0;
    SafeArrayPutElement(participants, &i, anna);
    SysFreeString(anna);
    SAFEARRAY* types = ints({6, 7});
    SAFEARRAY* values = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = SysAllocString(L"hello");
    SafeArrayPutElement(values, &i, &v);
    // VariantClear frees the BSTR and sets the type to VT_EMPTY, so v can be reused for the VT_I2
    // value.
    VariantClear(&v);
    v.vt = VT_I2;
    v.iVal = -1;
    i = 1;
    SafeArrayPutElement(values, &i, &v);
    OCOM::IConversationWindow* window = nullptr;
    ASSERT_EQ(automation->StartConversation(1, participants, types, values, &window), S_OK);
    ASSERT_NE(window, nullptr);
    window->Release();
    auto started = Control::StartedConversations();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].participants, (std::vector<std::wstring>{L"sip:anna@example.com"}));
    EXPECT_EQ(started[0].contextTypes, (std::vector<LONG>{6, 7}));
    EXPECT_EQ(started[0].contextValues[0].text, L"hello");
    // The journal stores the VT_I2 value of -1 as the integer -1.
    EXPECT_EQ(started[0].contextValues[1].integer, -1);

    OCOM::IConversationManager* conversations = nullptr;
    ASSERT_EQ(client->get_ConversationManager(&conversations), S_OK);
    OCOM::IConversationCollection* list = nullptr;
    ASSERT_EQ(conversations->get_Conversations(&list), S_OK);
    IUnknown* unknown = nullptr;
    ASSERT_EQ(list->get__NewEnum(&unknown), S_OK);
    IEnumVARIANT* e = nullptr;
    ASSERT_EQ(unknown->QueryInterface(&e), S_OK);
    unknown->Release();
    int seen = 0;
    VARIANT item;
    while (e->Next(1, &item, nullptr) == S_OK) {
        ++seen;
        OCOM::IConversation* c = nullptr;
        ASSERT_EQ(item.pdispVal->QueryInterface(&c), S_OK);
        OCOM::IParticipantCollection* people = nullptr;
        ASSERT_EQ(c->get_Participants(&people), S_OK);
        LONG count = 0;
        people->get_Count(&count);
        EXPECT_EQ(count, 2);
        if (seen == 1) {
            // The conversation ended here is all[0], the one added through Control, so enumeration
            // and the journal list conversations in the same order.
            EXPECT_EQ(c->End(), S_OK);
        }
        people->Release();
        c->Release();
        VariantClear(&item);
    }
    EXPECT_EQ(seen, 2);
    auto all = Control::Conversations();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0].id, id);
    EXPECT_TRUE(all[0].ended);
    EXPECT_FALSE(all[1].ended);
    EXPECT_EQ(all[1].participants.front(), L"sip:me@example.com");

    e->Release();
    list->Release();
    conversations->Release();
    SafeArrayDestroy(participants);
    SafeArrayDestroy(types);
    SafeArrayDestroy(values);
}

TEST_F(Scripting, ConversationWindowAppearsLateAndTakesKeys) {
    // With a 300 ms delay, get_Handle first returns 0, and the loop below polls for up to 500
    // tries of 10 ms each.
    Control::SetConversationWindowDelayMs(300);
    SAFEARRAY* participants = SafeArrayCreateVector(VT_BSTR, 0, 1);
    BSTR anna = SysAllocString(L"sip:anna@example.com");
    LONG i = 0;
    SafeArrayPutElement(participants, &i, anna);
    SysFreeString(anna);
    OCOM::IConversationWindow* window = nullptr;
    ASSERT_EQ(automation->StartConversation(1, participants, nullptr, nullptr, &window), S_OK);
    SafeArrayDestroy(participants);
    LONG_PTR handle = 0;
    ASSERT_EQ(window->get_Handle(&handle), S_OK);
    EXPECT_EQ(handle, 0); // not there yet
    for (int tries = 0; tries < 500 && !handle; ++tries) {
        Sleep(10);
        window->get_Handle(&handle);
    }
    ASSERT_NE(handle, 0);
    HWND top = reinterpret_cast<HWND>(handle);
    // The conversation window is expected to hold a DirectUIHWND panel, which in turn holds an
    // Internet Explorer_Server input window.
    HWND panel = FindWindowExW(top, nullptr, L"DirectUIHWND", nullptr);
    ASSERT_NE(panel, nullptr);
    HWND input = FindWindowExW(panel, nullptr, L"Internet Explorer_Server", nullptr);
    ASSERT_NE(input, nullptr);
    // The character sent to the input window is recorded in the conversation's keys.
    SendMessageW(input, WM_CHAR, 13, 0);
    auto conversations = Control::Conversations();
    ASSERT_EQ(conversations.size(), 1u);
    EXPECT_EQ(conversations[0].window, top);
    EXPECT_EQ(conversations[0].keys, (std::vector<WPARAM>{13}));
    window->Release();
}

// The phone: calls ring, connect, are held and end, and the observer hears
// every change once, in order; an ended call takes no further change.
TEST_F(Scripting, CallsGoThroughTheirStatesAndTheObserverHearsEachChange) {
    std::vector<std::string> heard;
    // The observer runs for each real state change; a call's initial ringing state is heard as
    // state 0.
    Control::SetCallObserver([&](const CallInfo& call) {
        heard.push_back(std::to_string(call.id) + (call.incoming ? " in " : " out ") +
                        std::to_string(int(call.state)));
    });
    const int in = Control::StartCall({L"sip:anna@example.com"}, true);
    const int out = Control::StartCall({L"tel:+15550100"}, false);
    EXPECT_TRUE(Control::SetCallState(in, CallState::Connected));
    EXPECT_TRUE(Control::SetCallState(in, CallState::Connected)); // no change, nothing heard
    EXPECT_TRUE(Control::SetCallState(in, CallState::Held));
    EXPECT_TRUE(Control::SetCallState(in, CallState::Ended));
    // A call that has ended, and an unknown id such as 99, are both refused with false.
    EXPECT_FALSE(Control::SetCallState(in, CallState::Connected));
    EXPECT_FALSE(Control::SetCallState(99, CallState::Connected));
    const std::string i = std::to_string(in), o = std::to_string(out);
    EXPECT_EQ(heard, (std::vector<std::string>{i + " in 0", o + " out 0", i + " in 1", i + " in 2",
                                               i + " in 3"}));
    auto calls = Control::Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].parties, std::vector<std::wstring>{L"tel:+15550100"});
    EXPECT_EQ(calls[0].state, CallState::Ended);
    Control::SetCallObserver(nullptr);
}

// The same steps as text, as another process asks them through the host.
TEST_F(Scripting, CommandsAsText) {
    // The returned length must equal the length of the text written into the buffer, which is
    // checked to end in a null.
    auto run = [](const std::string& command) {
        char answer[512];
        const int length = LyncSim_Command(command.c_str(), answer, sizeof answer);
        EXPECT_EQ(size_t(length), std::strlen(answer)) << command;
        return std::string(answer);
    };
    struct Case {
        std::string command, answer;
    } const cases[] = {
        {"presence sip:anna@example.com 15500", "OK"},
        {"presence sip:bob@example.com 9500 \"Do not disturb\"", "OK"},
        {"presence sip:nobody@example.com 3500", "ERROR no contact sip:nobody@example.com"},
        {"self", "OK sip:me@example.com 18500 \"\""},
        {"call sip:bob@example.com", "OK 1"},
        {"call tel:+15550100 out", "OK 2"},
        {"answer 1", "OK"},
        {"hold 1", "OK"},
        {"calls", "OK\n1 in held sip:bob@example.com\n2 out ringing tel:+15550100"},
        {"hangup 1", "OK"},
        {"hangup 1", "ERROR no call 1 going on"},
        {"hangup all", "OK 1"},
        {"answer x", "ERROR unknown command \"answer\" or wrong arguments"},
        {"call \"sip:bob", "ERROR malformed command"},
        {"", "ERROR empty command"},
        {"conversations", "OK"},
        {"publications", "OK"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(c.command), c.answer) << c.command;
    // A presence command without an activity text still sets an activity; the test expects the one
    // shown for that availability.
    EXPECT_EQ(Control::Contact(L"sip:anna@example.com").activity, L"Away");
    EXPECT_EQ(Control::Contact(L"sip:bob@example.com").availability, 9500);
    // A long answer is cut, and its length still told.
    char small[4];
    // With a 4-byte buffer, the answer is cut to "OK\n" plus its null, while the return value is
    // still the full answer's length.
    EXPECT_EQ(LyncSim_Command("calls", small, sizeof small),
              int(run("calls").size()));
    EXPECT_EQ(std::string(small), "OK\n");
}

// Returns an empty string if the key cannot be opened. The size leaves one WCHAR unused, so the
// zeroed buffer stays null-terminated.
std::wstring registryText(const wchar_t* path, const wchar_t* name) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return L"";
    WCHAR text[1024] = {};
    DWORD type = 0, size = sizeof(text) - sizeof(WCHAR);
    RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<LPBYTE>(text), &size);
    RegCloseKey(key);
    return text;
}

TEST(Registration, RegistersItselfAndItsStateFile) {
    // The variable is set only around DllRegisterServer, and the registration stores its value as
    // the StateFile value checked below.
    setenv("OSTWICK_LYNC_STATE_FILE", "/tmp/lync-state.json", 1);
    ASSERT_EQ(DllRegisterServer(), S_OK);
    unsetenv("OSTWICK_LYNC_STATE_FILE");
    const std::wstring library =
        registryText(L"CLSID\\{424BE3CD-34AB-4F51-9C57-4341166DC8FA}\\InprocServer32", nullptr);
    EXPECT_NE(library.find(L"liblyncsim.so"), std::wstring::npos)
        << std::string(library.begin(), library.end());
    EXPECT_EQ(registryText(L"CLSID\\{424BE3CD-34AB-4F51-9C57-4341166DC8FA}", L"StateFile"),
              L"/tmp/lync-state.json");
}

} // namespace
