// The on-the-phone presence handler against the framework's telephony and
// configuration services and a scripted Lync bridge: presence published for
// call sequences, Do not disturb hand-over, Lync sign-in, and the sign-in
// that runs on the bridge's thread while the UI thread waits for it.
#include "OnThePhoneHandler.h"
#include "ScriptedBridge.h"
#include "UpdateOstwickDND.h"

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <FennicUnified/UnifiedFactory.h>
#include <torvicoreutils/WindowsMessageQueueHelper.h>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <typeinfo>
#include <utility>
#include <vector>

using namespace FennicUnified;
using State = ScriptedBridge::State;
namespace P = LyncBridge::LyncPresenceStateEnum;

namespace {

enum { Missed = 1, Placed = 2, Received = 3 };
enum { RingOut = 2, RingIn = 3, Connected = 5 };

// The configuration service, recording what is written under "LyncDND".
class RecordingConfig : public ConfigService {
public:
    void setConfigValue(std::wstring key, std::wstring value) override {
        if (key == L"LyncDND") {
            std::lock_guard lock(mutex_);
            written_.push_back(value);
        }
        ConfigService::setConfigValue(std::move(key), std::move(value));
    }
    std::vector<std::wstring> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(written_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::wstring> written_;
};

// The process's framework, a fresh handler started as a client sign-in
// starts it, and the scripted bridge. Do not disturb tasks stay queued until
// `handOvers` runs them.
struct Rig {
    ScriptedBridge& lync = ScriptedBridge::instance();
    ServiceFactory* factory = ServiceFactory::getInstance();
    std::shared_ptr<TelephonyService> telephony = factory->getServiceByType<TelephonyService>();
    std::shared_ptr<UnifiedFactory> unified =
        static_cast<ServiceFactoryImpl*>(factory)->getUnifiedFactory();
    std::shared_ptr<RecordingConfig> config = std::make_shared<RecordingConfig>();
    std::shared_ptr<ServicesDispatcher> dispatcher = unified->getServicesDispatcher();
    std::shared_ptr<OnThePhoneHandler> handler = std::make_shared<OnThePhoneHandler>();

    Rig(bool custom, State before) {
        TorviCoreUtils::WindowsMessageQueueHelper::initialize();
        dispatcher->setManualDrain(true);
        dispatcher->runPending();
        unified->registerService(typeid(ConfigService).name(), config);
        lync.reset();
        lync.setCustomPresence(custom);
        lync.setSelfPresence(before);
        handler->initialize(factory);
    }
    ~Rig() {
        for (const auto& call : telephony->getConversations())
            telephony->endConversation(call);
        handler->dropBridgeObservers();
        dispatcher->runPending();
        dispatcher->setManualDrain(false);
    }
    void clientSignIn() {
        handler->registerForTelephonyEvents();
        handler->InitSigninListener();
        handler->InitSignoutListener();
        handler->InitSelfPresenceChangedListener();
    }
    // The values the queued hand-overs write, in order.
    std::vector<std::wstring> handOvers() {
        dispatcher->runPending();
        return config->take();
    }
};

// --- Calls to presence ----------------------------------------------------------

using Script = std::function<void(Rig&)>;

std::shared_ptr<TelephonyConversation> ring(Rig& rig, int type, int state) {
    auto call = rig.telephony->addConversation(
        type, {std::make_shared<Contact>("", "+15550100", "+15550100")});
    call->setCallState(state);
    return call;
}

Script connectedCall(int type) {
    return [type](Rig& rig) {
        auto call = ring(rig, type, Connected);
        rig.telephony->endConversation(call);
    };
}

struct CallRow {
    const char* name;
    bool custom;
    State before;
    Script script;
    std::vector<int> published;
};

TEST(OnThePhoneHandler, CallSequencesPublishPresence) {
    const std::vector<CallRow> rows = {
        {"received, custom", true, P::Available, connectedCall(Received), {10, 1}},
        {"received, no custom", false, P::Available, connectedCall(Received), {3, 1}},
        {"busy before, no custom", false, P::Busy, connectedCall(Received), {3, 1}},
        {"desk phone", true, P::Available, connectedCall(Missed), {10, 1}},
        {"away stays", true, P::Away, connectedCall(Received), {}},
        {"be right back stays", true, P::BeRightBack, connectedCall(Received), {}},
        {"do not disturb stays", true, P::DoNotDisturb, connectedCall(Received), {}},
        {"offline stays", true, P::Offline, connectedCall(Received), {}},
        {"offline stays, no custom", false, P::Offline, connectedCall(Received), {}},
        {"busy idle", true, P::BusyIdle, connectedCall(Received), {2}},
        {"busy chosen during the call, custom",
         true,
         P::Available,
         [](Rig& rig) {
             auto call = ring(rig, Received, Connected);
             rig.lync.setSelfPresence(P::Busy);
             rig.telephony->endConversation(call);
         },
         {10, 1}},
        {"placed: ring out, then connected once",
         true,
         P::Available,
         [](Rig& rig) {
             auto call = ring(rig, Placed, RingOut);
             call->setCallState(Connected);
             rig.telephony->endConversation(call);
         },
         {10, 1}},
        {"placed, connected only", true, P::Available, connectedCall(Placed), {10, 1}},
        {"ringing only",
         true,
         P::Available,
         [](Rig& rig) { rig.telephony->endConversation(ring(rig, Received, RingIn)); },
         {1}},
        {"overlapping calls",
         true,
         P::Available,
         [](Rig& rig) {
             auto first = ring(rig, Received, Connected);
             auto second = ring(rig, Received, Connected);
             rig.telephony->endConversation(first);
             EXPECT_EQ(rig.lync.published(), (std::vector<int>{10, 10}));
             rig.telephony->endConversation(second);
         },
         {10, 10, 1}},
        {"signed out",
         true,
         P::Available,
         [](Rig& rig) {
             rig.lync.setSignedIn(false);
             connectedCall(Received)(rig);
             EXPECT_TRUE(rig.lync.published().empty());
             EXPECT_FALSE(rig.handler->isOnThePhone());
         },
         {}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(row.custom, row.before);
        rig.clientSignIn();
        rig.lync.clearPublished();
        row.script(rig);
        EXPECT_EQ(rig.lync.published(), row.published);
        EXPECT_FALSE(rig.handler->isOnThePhone());
        EXPECT_FALSE(rig.handler->isBusyStandingForCall());
    }
}

TEST(OnThePhoneHandler, BusyStandsForTheCallUntilItEnds) {
    Rig rig(false, P::Available);
    rig.clientSignIn();
    auto call = ring(rig, Received, Connected);
    EXPECT_TRUE(rig.handler->isBusyStandingForCall());
    EXPECT_TRUE(rig.handler->isOnThePhone());
    EXPECT_EQ(rig.handler->getRememberedPresence(), P::Available);
    rig.telephony->endConversation(call);
    EXPECT_FALSE(rig.handler->isBusyStandingForCall());
}

TEST(OnThePhoneHandler, RememberedIdleIsPublishedBeforeAvailable) {
    Rig rig(true, P::AvailableIdle);
    rig.lync.setEcho(false);
    rig.clientSignIn(); // Lync is signed in: the sign-in remembers AvailableIdle
    EXPECT_EQ(rig.handler->getRememberedPresence(), P::AvailableIdle);
    rig.lync.reportSelfPresence(P::Available); // differs from remembered while idle: ignored
    rig.lync.setSelfPresence(P::Available);
    auto call = ring(rig, Received, Connected);
    rig.lync.reportSelfPresence(P::AvailableIdle); // the user comes back to the idle state
    rig.lync.reportSelfPresence(P::OnACall);       // not the remembered one: ignored
    rig.lync.clearPublished();
    // Only the last report counts: OnACall was ignored, so last is idle.
    rig.telephony->endConversation(call);
    EXPECT_EQ(rig.lync.published(), (std::vector<int>{2, 1}));
}

// --- Lync presence to "LyncDND" ------------------------------------------------

struct DndRow {
    const char* name;
    bool custom;
    std::vector<State> reports;
    std::vector<std::wstring> handOvers;
    State remembered;
    bool idle;
};

TEST(OnThePhoneHandler, SelfPresenceIsHandedOverAndRemembered) {
    const std::vector<DndRow> rows = {
        {"idle, away ignored, back",
         true,
         {P::AvailableIdle, P::Away, P::Available},
         {L"false"},
         P::Available,
         false},
        {"idle stays idle", true, {P::BusyIdle}, {}, P::Available, true},
        {"do not disturb", true, {P::DoNotDisturb}, {L"true"}, P::Available, false},
        {"offline", true, {P::Offline}, {}, P::Available, false},
        {"on a call, custom", true, {P::OnACall}, {L"false"}, P::Available, false},
        {"busy, no custom", false, {P::Busy}, {L"false"}, P::Available, false},
        {"busy, custom", true, {P::Busy}, {L"false"}, P::Busy, false},
        {"away then do not disturb then available",
         true,
         {P::Away, P::DoNotDisturb, P::Available},
         {L"false", L"true", L"false"},
         P::Available,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig(row.custom, P::Available);
        rig.lync.setEcho(false);
        rig.clientSignIn();
        rig.handOvers(); // the sign-in's and the first reading's
        for (State state : row.reports)
            rig.lync.reportSelfPresence(state);
        EXPECT_EQ(rig.handOvers(), row.handOvers);
        EXPECT_EQ(rig.handler->getRememberedPresence(), row.remembered);
        EXPECT_EQ(rig.handler->isClientIdle(), row.idle);
    }
}

TEST(OnThePhoneHandler, TheTaskWritesTheStateAndNothingWithoutAService) {
    auto config = std::make_shared<ConfigService>();
    for (bool dnd : {true, false, false}) {
        UpdateOstwickDND(dnd, config).execute();
        EXPECT_EQ(config->getConfigValue(L"LyncDND")->getValue(), dnd ? L"true" : L"false");
    }
    UpdateOstwickDND(true, nullptr).execute(); // no service: nothing to write, no fault
    auto empty = std::make_shared<ConfigService>();
    UpdateOstwickDND task(true, nullptr);
    task.execute();
    EXPECT_FALSE(empty->getConfigValue(L"LyncDND")->isSet());
    EXPECT_NE(task.toString().find("UpdateOstwickDND ["), std::string::npos);
}

// --- Lync sign-in ----------------------------------------------------------------

TEST(OnThePhoneHandler, LyncSignInHandsOverAndPublishesTheCallAgain) {
    Rig rig(true, P::Available);
    rig.lync.setSignedIn(false);
    rig.clientSignIn();
    auto call = ring(rig, Received, Connected);
    EXPECT_TRUE(rig.lync.published().empty());
    rig.handOvers();

    rig.lync.setSelfPresence(P::DoNotDisturb);
    rig.lync.signIn();
    EXPECT_EQ(rig.handOvers(), (std::vector<std::wstring>{L"true"}));
    EXPECT_TRUE(rig.lync.published().empty()); // Do not disturb stays through the call

    rig.lync.setSelfPresence(P::Available);
    rig.lync.signIn();
    // The sign-in's, then Lync's report of the published 'On a Call'.
    EXPECT_EQ(rig.handOvers(), (std::vector<std::wstring>{L"false", L"false"}));
    EXPECT_EQ(rig.lync.published(), (std::vector<int>{10}));
    EXPECT_EQ(rig.handler->getConversationCount(), 1);
    rig.telephony->endConversation(call);
}

TEST(OnThePhoneHandler, LyncSignInAfterTheCallSetsThePresenceBack) {
    for (bool custom : {true, false}) {
        SCOPED_TRACE(custom ? "custom" : "no custom");
        Rig rig(custom, P::Available);
        rig.lync.setEcho(false);
        rig.clientSignIn();
        auto call = ring(rig, Received, Connected);
        rig.lync.signOut();
        rig.lync.setSignedIn(false);
        rig.telephony->endConversation(call); // signed out: only the count and flags
        const State shown = custom ? P::OnACall : P::Busy;
        rig.lync.setSelfPresence(shown);
        rig.lync.clearPublished();
        if (!custom) {
            // Without custom presence Busy is set back only while it stands
            // for a call; the recovery while signed out cleared that.
            rig.lync.signIn();
            EXPECT_TRUE(rig.lync.published().empty());
            continue;
        }
        rig.lync.signIn();
        EXPECT_EQ(rig.lync.published(), (std::vector<int>{1}));
        EXPECT_EQ(rig.handler->getRememberedPresence(), P::Available);
    }
}

TEST(OnThePhoneHandler, ASecondClientSignInRegistersNoBridgeObserverAgain) {
    Rig rig(true, P::Available);
    rig.clientSignIn();
    rig.handOvers();
    rig.lync.setSelfPresence(P::DoNotDisturb); // not read again at the second sign-in
    const std::size_t listObservers =
        rig.telephony->getNotifiers()->getConversationsNotifier()->observerCount();
    rig.clientSignIn();
    EXPECT_EQ(rig.telephony->getNotifiers()->getConversationsNotifier()->observerCount(),
              listObservers);
    EXPECT_EQ(rig.lync.signInObservers(), 1u);
    EXPECT_EQ(rig.lync.signOutObservers(), 1u);
    EXPECT_EQ(rig.lync.selfPresenceObservers(), 1u);
    EXPECT_TRUE(rig.handOvers().empty());
    // The call list is followed once, not once per sign-in.
    rig.lync.setSelfPresence(P::Available);
    rig.lync.clearPublished();
    connectedCall(Received)(rig);
    EXPECT_EQ(rig.lync.published(), (std::vector<int>{10, 1}));
}

TEST(OnThePhoneHandler, TheHandlerLivesOnThroughItsBridgeObserversOnly) {
    ScriptedBridge& lync = ScriptedBridge::instance();
    lync.reset();
    std::weak_ptr<OnThePhoneHandler> weak;
    {
        auto handler = std::make_shared<OnThePhoneHandler>();
        handler->initialize(nullptr); // no framework: the bridge side still works
        handler->InitSelfPresenceChangedListener();
        weak = handler;
    }
    ASSERT_FALSE(weak.expired());
    lync.reportSelfPresence(P::Away);
    EXPECT_EQ(weak.lock()->getRememberedPresence(), P::Away);
    weak.lock()->dropBridgeObservers();
    EXPECT_TRUE(weak.expired());
}

// --- Threads ---------------------------------------------------------------------

// Ends the process when the scenario does not finish: a deadlock would
// otherwise hang the test run.
class Watchdog {
public:
    explicit Watchdog(std::chrono::seconds limit)
        : thread_([this, limit] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, limit, [this] { return finished_; })) {
                  std::fprintf(stderr, "deadlock: the scenario did not finish\n");
                  std::abort();
              }
          }) {}
    ~Watchdog() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_one();
        thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    std::thread thread_;
};

TEST(OnThePhoneHandlerThreads, SignedInAtTheFirstClientSignInCountsOnTheUiThread) {
    Rig rig(true, P::Available);
    auto call = ring(rig, Received, Connected); // running before the client signs in
    rig.lync.startDispatcher();
    {
        Watchdog watchdog(std::chrono::seconds(5));
        // The bridge runs the sign-in observer on its thread during
        // SetSignInHandler; the observer waits for the UI thread to count.
        rig.clientSignIn();
    }
    EXPECT_EQ(rig.handler->getConversationCount(), 1);
    EXPECT_EQ(rig.lync.published(), (std::vector<int>{10}));
    // The sign-in's and the first reading of the presence.
    EXPECT_EQ(rig.handOvers(), (std::vector<std::wstring>{L"false", L"false"}));
    rig.lync.stopDispatcher();
    rig.telephony->endConversation(call);
}

TEST(OnThePhoneHandlerThreads, NotificationsFromManyThreadsKeepTheStateWhole) {
    Rig rig(true, P::Available);
    rig.lync.setEcho(false);
    rig.clientSignIn();
    rig.lync.startDispatcher();
    {
        Watchdog watchdog(std::chrono::seconds(60));
        std::thread presence([&] {
            for (int i = 0; i < 50; ++i)
                rig.lync.reportSelfPresence(i % 2 ? P::Available : P::Away);
        });
        std::thread signIns([&] {
            for (int i = 0; i < 10; ++i)
                rig.lync.signIn();
        });
        std::atomic<bool> done{false};
        std::thread calls([&] {
            for (int i = 0; i < 10; ++i) {
                auto call = ring(rig, Received, Connected);
                rig.telephony->endConversation(call);
            }
            done = true;
            TorviCoreUtils::WindowsMessageQueueHelper::runOnMainThread([] {});
        });
        // The UI thread serves the counts the other threads ask for.
        MSG msg;
        while (!done && GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
        presence.join();
        // Sign-ins may still wait for the UI thread.
        std::atomic<bool> signedIn{false};
        std::thread waiter([&] {
            signIns.join();
            signedIn = true;
            TorviCoreUtils::WindowsMessageQueueHelper::runOnMainThread([] {});
        });
        while (!signedIn && GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
        waiter.join();
        calls.join();
    }
    rig.lync.stopDispatcher();
    EXPECT_EQ(rig.handler->getConversationCount(), 0);
    EXPECT_FALSE(rig.handler->isOnThePhone());
}

} // namespace
