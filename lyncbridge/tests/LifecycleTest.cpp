// The bridge against the simulated Lync client, found through COM
// activation: the lifecycle watcher, the staged initialisation, sign-in,
// sign-out and shut-down with their observers, and the answers callers get
// when the dispatcher's work fails. Each case runs in a process of its own,
// with simulated time running fast.
#include "BridgeFixture.h"
#include "LyncModel.h"

#include <win32/control.h>

namespace {

using namespace LyncBridge;
using bridgetest::CountingObserver;
using bridgetest::eventually;
using bridgetest::kAnna;
using bridgetest::LyncLifecycle;
using bridgetest::PresenceLog;
using lyncsim::Control;

// --- Lifecycle scenarios ------------------------------------------------------

struct Scenario {
    const char* name;
    long upAndRunning;       // Lync's value when the watcher starts
    LONG clientState;        // when the watcher first finds Lync
    const char* failingCall; // fails once, or null
    void (*script)(LyncLifecycle& test, ILyncModelHandler* handler);
};

void PrintTo(const Scenario& scenario, std::ostream* os) {
    *os << scenario.name;
}

class LifecycleScenario : public LyncLifecycle, public ::testing::WithParamInterface<Scenario> {};

void alreadySignedIn(LyncLifecycle& s, ILyncModelHandler* handler) {
    ASSERT_TRUE(eventually([&] { return s.signIn.calls == 1; }));
    ASSERT_TRUE(eventually([] { return LyncModel::lifecycleWatchers() == 0; }));
    EXPECT_TRUE(handler->IsSignedIn());
    EXPECT_EQ(s.lines("LyncModel first start. Call signin observers."), 1u);
    EXPECT_EQ(Control::CallCount("UCOfficeIntegration::CreateInstance"), 1);
}

void signedOutThenSignIn(LyncLifecycle& s, ILyncModelHandler* handler) {
    ASSERT_TRUE(eventually([] { return LyncModel::lifecycleWatchers() == 0; }));
    EXPECT_FALSE(handler->IsSignedIn());
    handler->EnqueueForPresenceWatching(L"anna@example.com");
    handler->EnqueueForPresenceWatching(L"anna@example.com");
    Control::SignIn();
    ASSERT_TRUE(eventually([&] { return s.signIn.calls == 1; }));
    EXPECT_TRUE(handler->IsSignedIn());
    EXPECT_EQ(s.lines("User has signed into Lync but LyncModel is not fully initialized."), 1u);
    EXPECT_EQ(s.lines("LyncModel first start."), 0u);
    const auto searches = Control::Searches();
    ASSERT_EQ(searches.size(), 1u); // the address enqueued twice is searched once
    EXPECT_EQ(searches[0].query, kAnna);
}

void signOutThenSignIn(LyncLifecycle& s, ILyncModelHandler* handler) {
    ASSERT_TRUE(eventually([&] { return s.signIn.calls == 1; }));
    Control::SignOut();
    ASSERT_TRUE(eventually([&] { return s.signOut.calls == 1; }));
    EXPECT_FALSE(handler->IsSignedIn());
    EXPECT_EQ(handler->GetSelfContactUri(), L"");
    Control::SignIn();
    ASSERT_TRUE(eventually([&] { return s.signIn.calls == 2; }));
    EXPECT_TRUE(handler->IsSignedIn());
    EXPECT_EQ(handler->GetSelfContactUri(), L"sip:me@example.com");
    EXPECT_EQ(s.signOut.calls, 1);
}

void shutDownAndComeBack(LyncLifecycle& s, ILyncModelHandler* handler) {
    ASSERT_TRUE(eventually([&] { return s.signIn.calls == 1; }));
    PresenceLog presence;
    handler->RegisterForPresenceEvents(presence.function);
    handler->StartWatching(L"anna@example.com");
    ASSERT_TRUE(eventually([&] { return presence.count(kAnna, 0) == 1; }));

    Control::ShutDown();
    ASSERT_TRUE(eventually([&] { return s.shutDown.calls == 1; }));
    EXPECT_EQ(presence.count(kAnna, FennicUnified::PresenceStateEnum::Unknown), 1);
    EXPECT_FALSE(handler->IsSignedIn());
    // A new watcher waits for Lync.
    EXPECT_TRUE(eventually([] { return LyncModel::lifecycleWatchers() == 1; }));

    Control::Start();
    ASSERT_TRUE(eventually([&] { return s.signIn.calls == 2; }));
    EXPECT_TRUE(handler->IsSignedIn());
    EXPECT_EQ(s.lines("LyncModel first start. Call signin observers."), 2u);
    EXPECT_EQ(Control::CallCount("UCOfficeIntegration::CreateInstance"), 2);
    EXPECT_EQ(presence.count(kAnna, FennicUnified::PresenceStateEnum::Unknown), 1);
    EXPECT_EQ(s.signOut.calls, 0);
}

void clientStateUnreadable(LyncLifecycle& s, ILyncModelHandler* handler) {
    ASSERT_TRUE(eventually([] { return LyncModel::lifecycleWatchers() == 0; }));
    EXPECT_FALSE(handler->IsSignedIn());
    ASSERT_EQ(s.lines("Failed to obtain Lync client state."), 1u);
    EXPECT_EQ(s.capture.find("Failed to obtain Lync client state.")[0].level, FennicLogLevel_Info);
    EXPECT_EQ(s.lines("LyncModel first start."), 0u);
    // The next sign-in event completes the initialisation.
    Control::SignIn();
    ASSERT_TRUE(eventually([&] { return s.signIn.calls == 1; }));
    EXPECT_TRUE(handler->IsSignedIn());
}

// A failed second stage is tried again at the next poll.
void clientRetriedAfterAFailure(LyncLifecycle& s, ILyncModelHandler* handler) {
    ASSERT_TRUE(eventually([&] { return s.signIn.calls == 1; }));
    EXPECT_TRUE(handler->IsSignedIn());
    EXPECT_EQ(s.lines("Failed to obtain 'oiInterfaceILyncClient' interface."), 1u);
    EXPECT_EQ(Control::CallCount("UCOfficeIntegration::CreateInstance"), 1);
    ASSERT_TRUE(eventually([] { return LyncModel::lifecycleWatchers() == 0; }));
}

// While Lync does not report itself up the watcher never activates it.
void lyncComesUpLater(LyncLifecycle& s, ILyncModelHandler* handler) {
    Sleep(50000); // ten polls
    EXPECT_EQ(Control::CallCount("UCOfficeIntegration::CreateInstance"), 0);
    EXPECT_EQ(LyncModel::lifecycleWatchers(), 1);
    EXPECT_FALSE(handler->IsSignedIn());
    bridgetest::setUpAndRunning(2);
    ASSERT_TRUE(eventually([&] { return s.signIn.calls == 1; }));
}

const Scenario kScenarios[] = {
    {"AlreadySignedIn", 2, 3, nullptr, alreadySignedIn},
    {"SignedOutThenSignIn", 2, 1, nullptr, signedOutThenSignIn},
    {"SignOutThenSignIn", 2, 3, nullptr, signOutThenSignIn},
    {"ShutDownAndComeBack", 2, 3, nullptr, shutDownAndComeBack},
    {"ClientStateUnreadable", 2, 3, "ILyncClient::get_State", clientStateUnreadable},
    {"ClientRetriedAfterAFailure", 2, 3, "IUCOfficeIntegration::GetInterface",
     clientRetriedAfterAFailure},
    {"LyncComesUpLater", 1, 3, nullptr, lyncComesUpLater},
};

TEST_P(LifecycleScenario, Runs) {
    const Scenario& scenario = GetParam();
    bridgetest::setUpAndRunning(scenario.upAndRunning);
    if (scenario.failingCall)
        Control::FailCall(scenario.failingCall, 1, E_FAIL);
    start(scenario.clientState);
    scenario.script(*this, handler);
}

INSTANTIATE_TEST_SUITE_P(Lync, LifecycleScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

// --- Observers ---------------------------------------------------------------

TEST_F(LyncLifecycle, SignInObserversRunOnTheDispatcherAndMayCallTheBridge) {
    start(3);
    ASSERT_TRUE(eventually([&] { return signIn.calls == 1; }));

    // Registered while signed in: called before the registration returns,
    // nested on the dispatcher, where its own request is answered at once.
    int nestedResult = -1;
    size_t nestedContacts = 0;
    auto nested = std::make_shared<LyncEventObserver>([&] {
        auto list = std::make_shared<std::vector<LyncContact>>();
        nestedResult = handler->GetContactList(list);
        nestedContacts = list->size();
    });
    handler->SetSignInHandler(nested);
    EXPECT_EQ(nestedResult, 0);
    EXPECT_EQ(nestedContacts, 1u);

    // The same owner twice is one entry, though each registration calls it.
    CountingObserver twice;
    handler->SetSignInHandler(twice.function);
    handler->SetSignInHandler(twice.function);
    EXPECT_EQ(twice.calls, 2);

    // An observer that throws neither stops the others nor the dispatcher.
    auto throwing = std::make_shared<LyncEventObserver>([] { throw std::runtime_error("x"); });
    handler->SetSignInHandler(throwing);
    EXPECT_EQ(lines("Failed to set login handler."), 1u);
    auto expired = std::make_shared<LyncEventObserver>([] { ADD_FAILURE() << "expired observer"; });
    Control::SignOut();
    ASSERT_TRUE(eventually([&] { return signOut.calls == 1; }));
    handler->SetSignInHandler(expired);
    expired.reset();
    Control::SignIn();
    ASSERT_TRUE(eventually([&] { return signIn.calls == 2 && twice.calls >= 3; }));
    // A request waits until the dispatcher has finished the walk.
    EXPECT_TRUE(handler->IsSignedIn());
    EXPECT_EQ(twice.calls, 3);
    EXPECT_EQ(lines("Failed to call login observer."), 1u);
}

// --- Failure results -------------------------------------------------------------

TEST_F(LyncLifecycle, FailedWorkAnswersTheInitialResults) {
    start(3);
    ASSERT_TRUE(eventually([&] { return signIn.calls == 1; }));
    const struct {
        const char* operation;
        bool (*initialResult)(ILyncModelHandler*);
    } cases[] = {
        {"GetContactList",
         [](ILyncModelHandler* h) {
             return h->GetContactList(std::make_shared<std::vector<LyncContact>>()) == 1;
         }},
        {"GetContact",
         [](ILyncModelHandler* h) {
             const LyncContact contact = h->GetContact(L"anna@example.com");
             return contact.information.empty() && !contact.numbers;
         }},
        {"GetContactNumber", [](ILyncModelHandler* h) { return !h->GetContactNumber(kAnna); }},
        {"GetSelfContactUri", [](ILyncModelHandler* h) { return h->GetSelfContactUri().empty(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        CompatWin32_FailNextBstrAllocations(1000);
        EXPECT_TRUE(c.initialResult(handler));
        CompatWin32_FailNextBstrAllocations(0);
    }
    // The dispatcher goes on answering.
    EXPECT_EQ(handler->GetSelfContactUri(), L"sip:me@example.com");
    EXPECT_EQ(handler->GetContactNumber(kAnna)->size(), 1u);
}

} // namespace
