// The Lync model's operations through the handler, against the simulated
// Lync client and its journals: contacts and numbers, own presence, presence
// watching and conversations. Each case runs in a process of its own.
#include "BridgeFixture.h"

#include <comdef.h>

namespace {

using namespace LyncBridge;
using bridgetest::eventually;
using bridgetest::kAnna;
using bridgetest::PresenceLog;
using lyncsim::Control;
namespace Presence = FennicUnified::PresenceStateEnum;
namespace Own = LyncPresenceStateEnum;

// Adds nothing to bridgetest::LyncLifecycle. The handler, capture, lines(), signOut and
// startSignedIn used unqualified below come from it.
class Operations : public bridgetest::LyncLifecycle {};

// --- Contacts and numbers ------------------------------------------------------

TEST_F(Operations, ContactsAndNumbers) {
    // Bob's phones are stored formatted. The cases below expect them back with spaces, brackets
    // and dashes dropped: '+44 (20) 7946-0000' becomes '+442079460000' and '555 0100' becomes
    // '5550100'.
    lyncsim::ContactSpec bob;
    bob.uri = L"sip:bob@example.com";
    // The third item has empty text, for the check further down that empty text leaves its item
    // out of the map.
    bob.info = {{10, L"Bob Example"}, {12, L"bob@example.com"}, {14, L""}};
    bob.phones = {{40, L"+44 (20) 7946-0000"}, {43, L"555 0100"}};
    Control::AddContact(bob);
    startSignedIn();

    const struct {
        const wchar_t* address;
        const wchar_t* key; // key -1, null: empty contact
        std::vector<std::pair<LyncInfoType, std::wstring>> numbers;
    } cases[] = {
        {L"anna@example.com", L"anna@example.com", {{LyncInfoType_MobilePhone, L"+15551234567"}}},
        {L"sip:anna@example.com",
         L"anna@example.com",
         {{LyncInfoType_MobilePhone, L"+15551234567"}}},
        {L"SIP:Anna@example.com",
         L"anna@example.com",
         {{LyncInfoType_MobilePhone, L"+15551234567"}}},
        {L"bob@example.com",
         L"bob@example.com",
         {{LyncInfoType_WorkPhone, L"+442079460000"}, {LyncInfoType_OtherPhone, L"5550100"}}},
        {L"nobody@example.com", nullptr, {}},
    };
    // For an unknown address GetContactNumber still returns a non-null vector, just empty.
    // GetContact returns the failure form with null numbers.
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.address));
        const LyncContact contact = handler->GetContact(c.address);
        const auto numbers = handler->GetContactNumber(c.address);
        ASSERT_NE(numbers, nullptr);
        EXPECT_EQ(*numbers, c.numbers);
        if (!c.key) {
            EXPECT_TRUE(contact.information.empty());
            EXPECT_EQ(contact.numbers, nullptr);
            continue;
        }
        EXPECT_EQ(contact.information.at(LyncInfoType_Uri), c.key);
        ASSERT_NE(contact.numbers, nullptr);
        EXPECT_EQ(*contact.numbers, c.numbers);
    }
    const LyncContact b = handler->GetContact(L"bob@example.com");
    EXPECT_EQ(b.information.at(LyncInfoType_DisplayName), L"Bob Example");
    EXPECT_EQ(b.information.count(LyncInfoType_Title), 0u); // empty text: absent
    // The self URI keeps its 'sip:' prefix, unlike the Uri keys of listed contacts.
    EXPECT_EQ(handler->GetSelfContactUri(), L"sip:me@example.com");

    // A contact in two groups is listed twice; the list is appended to.
    Control::AddGroup(L"Friends", {L"sip:bob@example.com", kAnna});
    Control::AddGroup(L"Empty", {});
    // The list starts with one default element, and GetContactList appends after it. Index 0 stays
    // empty. Next come Anna from the Team group, then Bob and Anna again from Friends. The Empty
    // group adds nothing, so 1 + 1 + 2 = 4.
    auto list = std::make_shared<std::vector<LyncContact>>(1);
    ASSERT_EQ(handler->GetContactList(list), 0);
    ASSERT_EQ(list->size(), 4u);
    EXPECT_EQ((*list)[1].information.at(LyncInfoType_Uri), L"anna@example.com");
    EXPECT_EQ((*list)[2].information.at(LyncInfoType_Uri), L"bob@example.com");
    EXPECT_EQ((*list)[3].information.at(LyncInfoType_Uri), L"anna@example.com");

    // A group collection that cannot be walked is a failure, not an empty list.
    for (const char* call : {"IContactManager::get_Groups", "IGroupCollection::get__NewEnum"}) {
        SCOPED_TRACE(call);
        Control::FailCall(call, 1, E_FAIL);
        auto none = std::make_shared<std::vector<LyncContact>>();
        EXPECT_NE(handler->GetContactList(none), 0);
        EXPECT_TRUE(none->empty());
    }
}

// A group or contact that cannot be read makes the whole read a failure, so
// that a caller that loads the list once reads it again; the contacts that
// could be read are still listed.
TEST_F(Operations, ContactListWithAnUnreadableGroupIsAFailure) {
    lyncsim::ContactSpec bob;
    bob.uri = L"sip:bob@example.com";
    Control::AddContact(bob);
    Control::AddGroup(L"Friends", {L"sip:bob@example.com"});
    startSignedIn();
    // nth counts matching calls from the start of this read. Failing the first
    // IGroup::get__NewEnum loses Team (Anna) but still lists Bob from Friends. Failing the second
    // loses Friends instead.
    const struct {
        const char* call;
        int nth; // 0: no failure
        std::vector<std::wstring> listed;
        const wchar_t* logged; // the group named in the log, or null
    } cases[] = {
        {nullptr, 0, {L"anna@example.com", L"bob@example.com"}, nullptr},
        {"IGroup::get__NewEnum", 1, {L"bob@example.com"}, L"group 0 'Team'"},
        {"IGroup::get__NewEnum", 2, {L"anna@example.com"}, L"group 1 'Friends'"},
        {"IGroup::get_Count", 1, {L"bob@example.com"}, L"group 0 'Team'"},
        // The group collection's first item, then Team's contacts.
        {"IEnumVARIANT::Next", 2, {L"bob@example.com"}, L"group 0 'Team'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << (c.call ? c.call : "no failure") << " #" << c.nth);
        // Clearing the capture makes the lines() count below see only this case's read.
        capture.clear();
        if (c.call)
            Control::FailCall(c.call, c.nth, E_FAIL);
        auto list = std::make_shared<std::vector<LyncContact>>();
        const int result = handler->GetContactList(list);
        std::vector<std::wstring> listed;
        for (const LyncContact& contact : *list)
            listed.push_back(contact.information.at(LyncInfoType_Uri));
        EXPECT_EQ(listed, c.listed);
        if (!c.call) {
            EXPECT_EQ(result, 0);
            continue;
        }
        EXPECT_NE(result, 0);
        // The wide group name is narrowed by copying each wchar_t into a char, which keeps these
        // ASCII names intact.
        const std::string line = std::string("Contacts of ") +
                                 std::string(c.logged, c.logged + std::wcslen(c.logged)) +
                                 " could not all be read.";
        EXPECT_EQ(lines(line.c_str()), 1u) << line;
        // Drops any fault still armed, so the next case starts from a simulator that fails
        // nothing.
        Control::ClearFaults();
    }
}

// --- Own presence --------------------------------------------------------------

TEST_F(Operations, OwnPresenceIsReadThroughTheCustomStates) {
    // The custom states are matched by name against the activity text. 'Elsewhere' matches no case
    // below.
    Control::AddCustomState(1, L"On a Call");
    Control::AddCustomState(2, L"In a conference");
    Control::AddCustomState(5, L"Elsewhere");
    startSignedIn();
    EXPECT_TRUE(handler->IsCustomPresenceEnabled());
    // Availability picks the base state. Only at 6500 does the activity decide further, compared
    // case-sensitively with the custom state names. 'On a Call' gives OnACall, but 'on a call' and
    // 'In a call' stay Busy. 6000 fits no row and gives Unknown.
    const struct {
        LONG availability;
        const wchar_t* activity;
        Own::LyncPresenceState state;
    } cases[] = {
        {3500, L"Available", Own::Available},
        {5000, L"", Own::AvailableIdle},
        {6500, L"In a call", Own::Busy},
        {6500, L"On a Call", Own::OnACall},
        {6500, L"In a conference", Own::InAConference},
        {6500, L"on a call", Own::Busy},
        {7500, L"", Own::BusyIdle},
        {9500, L"", Own::DoNotDisturb},
        {12500, L"", Own::BeRightBack},
        {15500, L"", Own::Away},
        {18500, L"", Own::Offline},
        {6000, L"", Own::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.availability);
        Control::SetPresence(L"sip:me@example.com", c.availability, c.activity);
        EXPECT_EQ(handler->GetSelfPresence(), c.state);
    }
    // The custom states end with the sign-out.
    Control::SignOut();
    // The sign-out reaches the handler asynchronously, so this waits for its callback before
    // checking the cleared state.
    ASSERT_TRUE(eventually([&] { return signOut.calls == 1; }));
    EXPECT_FALSE(handler->IsCustomPresenceEnabled());
    EXPECT_EQ(handler->GetSelfPresence(), Own::Offline);
}

// With no custom states added, the activity text is not consulted and 6500 stays Busy, even with a
// matching name.
TEST_F(Operations, WithoutCustomStatesBusyStaysBusy) {
    startSignedIn();
    EXPECT_FALSE(handler->IsCustomPresenceEnabled());
    Control::SetPresence(L"sip:me@example.com", 6500, L"On a Call");
    EXPECT_EQ(handler->GetSelfPresence(), Own::Busy);
}

TEST_F(Operations, SetPresencePublishesTheTable) {
    Control::AddCustomState(1, L"On a Call");
    startSignedIn();
    // The state is the int given to SetPresence. States 1, 2, 4 and 6 publish 0 under type 0, and
    // 3, 5, 7 and 8 publish an availability under type 0. 10 (OnACall) publishes 1 under type 2,
    // the id given to 'On a Call' above. 9 publishes nothing because no 'In a conference' state
    // exists. 0, 11 and -1 publish nothing.
    const struct {
        int state;
        std::vector<LONG> types; // empty: nothing published
        LONG value;
    } cases[] = {
        {1, {0}, 0},     {2, {0}, 0},     {4, {0}, 0},  {6, {0}, 0}, {3, {0}, 6500}, {5, {0}, 9500},
        {7, {0}, 15500}, {8, {0}, 18500}, {10, {2}, 1}, {9, {}, 0}, // no 'In a conference' state
        {0, {}, 0},      {11, {}, 0},     {-1, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        // Comparing against the count before the call checks only this call's publication,
        // whatever earlier cases published.
        const size_t before = Control::Publications().size();
        handler->SetPresence(c.state);
        const auto publications = Control::Publications();
        if (c.types.empty()) {
            EXPECT_EQ(publications.size(), before);
            continue;
        }
        ASSERT_EQ(publications.size(), before + 1);
        EXPECT_EQ(publications.back().types, c.types);
        ASSERT_EQ(publications.back().values.size(), 1u);
        EXPECT_EQ(publications.back().values[0].integer, c.value);
        EXPECT_EQ(publications.back().state.text, L"Updating my status");
    }
    // Of the rejected states, only 11 is checked for this log line.
    EXPECT_EQ(lines("Invalid presence state: '11'. Presence won't be changed."), 1u);
}

TEST_F(Operations, SelfPresenceObserversHearEveryChange) {
    startSignedIn();
    // Atomics, because the observer runs on the handler's event thread while the test thread
    // reads.
    std::atomic<int> calls{0}, last{-1};
    auto observer = std::make_shared<SelfPresenceObserver>([&](Own::LyncPresenceState s) {
        last = s;
        ++calls;
    });
    // After gone.reset() the test expects this observer never to be called. Registration must
    // therefore not keep it alive beyond the caller's pointer.
    auto gone = std::make_shared<SelfPresenceObserver>(
        [](Own::LyncPresenceState) { ADD_FAILURE() << "expired observer called"; });
    handler->RegisterForSelfpresenceEvents(observer);
    // Registering the same observer twice still yields one call per change; the check at the end
    // expects calls to be exactly 1.
    handler->RegisterForSelfpresenceEvents(observer); // one owner, one entry
    handler->RegisterForSelfpresenceEvents(gone);
    gone.reset();
    Control::SetPresence(L"sip:me@example.com", 9500, L"Do not disturb");
    // Draining the simulator's events first makes the exact count below meaningful, not merely "at
    // least one".
    Control::WaitForEvents();
    ASSERT_TRUE(eventually([&] { return calls >= 1; }));
    EXPECT_EQ(last, Own::DoNotDisturb);
    EXPECT_EQ(calls, 1);
}

// --- Presence watching ---------------------------------------------------------

TEST_F(Operations, WatchedContactsReportTheirPresence) {
    startSignedIn();
    PresenceLog first, second;
    // An observer that throws keeps neither the others nor later events away.
    auto throwing = std::make_shared<PresenceObserver>(
        [](const std::wstring&, Presence::PresenceState, const std::wstring&, unsigned int) {
            throw std::runtime_error("observer");
        });
    handler->RegisterForPresenceEvents(first.function);
    handler->RegisterForPresenceEvents(throwing);
    handler->RegisterForPresenceEvents(second.function);
    handler->StartWatching(L"anna@example.com");
    // Starting to watch reports the contact's current presence once, before any change.
    ASSERT_TRUE(eventually([&] { return first.count(kAnna, Presence::Available) == 1; }));
    Control::WaitForEvents(); // the search's completion has subscribed the contact

    // Watched contacts map to the smaller unified set. 6500, 7500, 12500 and 15500 all become
    // Away, 5000 is plain Available, and 4000 fits no row and gives Unknown.
    const struct {
        LONG availability;
        Presence::PresenceState state;
    } cases[] = {
        {5000, Presence::Available},    {6500, Presence::Away},    {7500, Presence::Away},
        {9500, Presence::DoNotDisturb}, {12500, Presence::Away},   {15500, Presence::Away},
        {18500, Presence::Unavailable}, {4000, Presence::Unknown}, {3500, Presence::Available},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.availability);
        const size_t before = first.size();
        Control::SetPresence(kAnna, c.availability, L"Activity");
        // Each SetPresence must produce exactly one report; the size check would fail on a
        // duplicate.
        ASSERT_TRUE(eventually([&] { return first.size() == before + 1; }));
        EXPECT_EQ(std::get<1>(first.calls.back()), c.state);
        EXPECT_EQ(std::get<2>(first.calls.back()), L"Activity");
    }
    // Reading numbers shares the subscription and keeps presence current.
    EXPECT_EQ(handler->GetContactNumber(kAnna)->size(), 1u);
    // A change after the numbers read still arrives exactly once, so the read neither dropped nor
    // doubled the subscription.
    size_t before = first.size();
    Control::SetPresence(kAnna, 9500, L"Busy");
    ASSERT_TRUE(eventually([&] { return first.size() == before + 1; }));

    // Only availability and activity changes are reported.
    before = first.size();
    // The set with only 10 yields no report. The set naming 7 alongside 10 yields the single
    // report counted below.
    Control::FireContactChanged(kAnna, {10});
    Control::FireContactChanged(kAnna, {7, 10});
    Control::WaitForEvents();
    EXPECT_EQ(first.size(), before + 1);
    EXPECT_EQ(second.size(), first.size());
    // The throwing observer logs one failure per event it was given. Every event since
    // registration reached it, so the count equals first.size(), and second heard the same number.
    EXPECT_EQ(lines("Failed to notify presence observer."), first.size());

    // A sign-out reports the contact unknown once; it is watched no more.
    const int unknown = first.count(kAnna, Presence::Unknown);
    Control::SignOut();
    ASSERT_TRUE(eventually([&] { return signOut.calls == 1; }));
    EXPECT_EQ(first.count(kAnna, Presence::Unknown), unknown + 1);
    handler->StopWatching(kAnna);
    // After the sign-out nothing is subscribed, so this StopWatching finds no entry and logs this
    // once.
    EXPECT_EQ(lines("' is not in subscribed list."), 1u);
}

TEST_F(Operations, WatchingSearchesTheAddressForm) {
    lyncsim::ContactSpec phone;
    phone.uri = L"sip:desk@example.com";
    phone.phones[40] = L"5551234";
    Control::AddContact(phone);
    startSignedIn();
    PresenceLog log;
    handler->RegisterForPresenceEvents(log.function);
    // A bare address gets 'sip:' prefixed, and a bare number like 5551234 gets 'tel:'. An address
    // already carrying 'SIP:' is searched as given, case kept. Every search asks for at most 300
    // results.
    const struct {
        const wchar_t* given;
        const wchar_t* query;
        const wchar_t* found; // null: nothing found
    } cases[] = {
        {L"anna@example.com", L"sip:anna@example.com", kAnna},
        {L"SIP:anna@example.com", L"SIP:anna@example.com", kAnna},
        {L"5551234", L"tel:5551234", L"sip:desk@example.com"},
        {L"nobody@example.com", L"sip:nobody@example.com", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::wstring(c.given));
        const size_t before = log.size();
        handler->StartWatching(c.given);
        Control::WaitForEvents();
        EXPECT_EQ(Control::Searches().back().query, c.query);
        EXPECT_EQ(Control::Searches().back().maxResults, 300);
        // A found contact is reported once, under the URI the search returned rather than the
        // address given.
        if (c.found) {
            ASSERT_TRUE(eventually([&] { return log.size() == before + 1; }));
            EXPECT_EQ(std::get<0>(log.calls.back()), c.found);
        } else {
            EXPECT_EQ(log.size(), before);
        }
    }
    // Only the nobody case searched without a result, so this line appears once.
    EXPECT_EQ(lines("There is no Contacts in search result, presence is unknown "), 1u);
    // Anna was found twice: her second sink replaced the first, so a change
    // is heard once.
    const size_t before = log.size();
    Control::SetPresence(kAnna, 6500, L"In a call");
    ASSERT_TRUE(eventually([&] { return log.size() == before + 1; }));
    Control::WaitForEvents();
    EXPECT_EQ(log.size(), before + 1);
    // Stopping by the bare address finds Anna's 'sip:' entry. The later change at 3500 must then
    // add no report.
    handler->StopWatching(L"anna@example.com");
    EXPECT_EQ(lines("successfully removed from subscription."), 0u); // debug only
    Control::SetPresence(kAnna, 3500, L"Available");
    Control::WaitForEvents();
    EXPECT_EQ(log.size(), before + 1);
}

// --- Conversations ---------------------------------------------------------------

class Conversations : public bridgetest::LyncLifecycle {
protected:
    // The lifecycle's teardown runs first, and the simulator reset comes after it.
    void TearDown() override {
        LyncLifecycle::TearDown();
        Control::Reset(); // ends the conversation windows' threads
    }
};

// Even with a 3 s window delay, the started conversations and sent keys are checked right after
// StartConversation returns, with no waiting. Two conversations start: the first with empty
// context text, the second carrying 'Hello' and -1. Only the second window gets key 13, Enter.
TEST_F(Conversations, ATextIsSentWithEnterOnceTheWindowExists) {
    startSignedIn();
    Control::SetConversationWindowDelayMs(3000);
    handler->StartConversation(L"anna@example.com", L"Hello");
    const auto started = Control::StartedConversations();
    ASSERT_EQ(started.size(), 2u);
    EXPECT_EQ(started[0].participants, std::vector<std::wstring>{kAnna});
    EXPECT_EQ(started[0].contextTypes, (std::vector<LONG>{6, 7}));
    EXPECT_EQ(started[0].contextValues[0].text, L"");
    EXPECT_EQ(started[1].contextValues[0].text, L"Hello");
    EXPECT_EQ(started[1].contextValues[1].integer, -1);
    const auto conversations = Control::Conversations();
    ASSERT_EQ(conversations.size(), 2u);
    EXPECT_EQ(conversations[1].keys, std::vector<WPARAM>{13});
    EXPECT_TRUE(conversations[0].keys.empty());
}

// Bare participants get 'sip:' prefixed, and those already prefixed are kept. With empty text only
// one conversation starts.
TEST_F(Conversations, AnEmptyTextStartsOnceAndSendsNothing) {
    startSignedIn();
    handler->StartConversation(std::vector<std::wstring>{L"sip:anna@example.com", L"bob@x.com"},
                               L"");
    const auto started = Control::StartedConversations();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].participants,
              (std::vector<std::wstring>{L"sip:anna@example.com", L"sip:bob@x.com"}));
    // The window appears asynchronously. Once it exists, no key has been sent, since there is no
    // text.
    ASSERT_TRUE(eventually([] { return Control::Conversations()[0].window != nullptr; }));
    EXPECT_TRUE(Control::Conversations()[0].keys.empty());
    // An empty participant list is rejected with a _com_error thrown out of StartConversation.
    EXPECT_THROW(handler->StartConversation(std::vector<std::wstring>{}, L"x"), _com_error);
}

// The delay keeps the window from ever appearing. The handler logs one attempt per try, ten in
// all, then logs one give-up line; both texts are matched as the handler writes them.
TEST_F(Conversations, AWindowThatNeverAppearsIsGivenUpAfterTenTries) {
    startSignedIn();
    Control::SetConversationWindowDelayMs(1000000);
    handler->StartConversation(L"anna@example.com", L"Hello");
    EXPECT_EQ(lines("Getting Lync IM window handle..."), 10u);
    EXPECT_EQ(lines("Faild to get handle hwnd"), 1u);
}

// Ids 1 to 5 follow the order the conversations are added. The close lists below omit the self
// URI.
TEST_F(Conversations, CloseEndsTheFirstConversationWithExactlyTheseParticipants) {
    const std::wstring me = L"sip:me@example.com", anna = kAnna, bob = L"sip:bob@example.com";
    startSignedIn();
    Control::AddConversation({me, anna, bob});                          // 1
    Control::AddConversation({me, anna});                               // 2
    Control::AddConversation({me, anna}, OCOM::ucConversationInactive); // 3
    Control::AddConversation({me, bob, anna});                          // 4
    Control::AddConversation({me, anna});                               // 5
    // Matching needs exactly the same participants, in any order and with the same letter case.
    // Each call ends only the first active match. Tracing it: the first {anna} ends 2, the next
    // ends 5, since 2 is gone and 3 is inactive. {anna, bob} ends 1, then {bob, anna} ends 4.
    const struct {
        std::vector<std::wstring> close;
        std::vector<int> ended; // all ended so far
    } steps[] = {
        {{L"sip:Anna@example.com"}, {}}, // letter case differs
        {{bob}, {}},                     // only in three-person conversations
        {{anna}, {2}},
        {{anna}, {2, 5}}, // the inactive one is left alone
        {{anna, bob}, {1, 2, 5}},
        {{bob, anna}, {1, 2, 4, 5}},
    };
    for (const auto& step : steps) {
        handler->CloseConversation(step.close);
        std::vector<int> ended;
        for (const auto& info : Control::Conversations())
            if (info.ended)
                ended.push_back(info.id);
        EXPECT_EQ(ended, step.ended);
    }
}

} // namespace
