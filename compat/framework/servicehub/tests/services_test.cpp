// The services layer: dispatcher order and hand-off, feature-set requests,
// typed lookup, configuration values, notifiers.
#include "RecordTestSupport.h"

#include <FennicUnified/BusinessObjects.h>
#include <FennicUnified/PeopleHub.h>
#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/ServiceRecords.h>
#include <FennicUnified/Services.h>

#include <win32_testing.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

using namespace FennicUnified;

namespace {

class FunctionTask : public fennic::Task {
public:
    explicit FunctionTask(std::function<void()> f) : f_(std::move(f)) {}
    void execute() override { f_(); }

private:
    std::function<void()> f_;
};

// Wraps a lambda as a task for the dispatcher.
std::shared_ptr<fennic::Task> task(std::function<void()> f) {
    return std::make_shared<FunctionTask>(std::move(f));
}

// Asserts that enqueue hands the task off rather than running it inline.
TEST(ServicesDispatcher, RunsTasksInOrderOnItsOwnThreadAfterEnqueueReturned) {
    ServicesDispatcher dispatcher;
    std::promise<void> gate;
    // The first task blocks on this until the caller opens it, which can only happen after every
    // enqueue has returned.
    std::shared_future<void> opened = gate.get_future().share();
    // Not synchronised: waitIdle is what makes the worker's writes visible here.
    std::vector<int> order; // touched by the worker only until waitIdle
    std::thread::id worker;
    dispatcher.enqueue(task([&, opened] {
        opened.wait(); // the caller got control back before this could run
        worker = std::this_thread::get_id();
        order.push_back(1);
    }));
    for (int i = 2; i <= 5; ++i)
        dispatcher.enqueue(task([&order, i] { order.push_back(i); }));
    // A null task queued after the five; the expected order shows it adds nothing and does not
    // keep waitIdle from returning.
    dispatcher.enqueue(nullptr);
    // Opened only after all five tasks are queued, so tasks 2–5 cannot overtake task 1.
    gate.set_value();
    dispatcher.waitIdle();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_NE(worker, std::this_thread::get_id());
}

TEST(ServicesDispatcher, ManualDrainQueuesUntilAskedAndRunsOnTheCaller) {
    ServicesDispatcher dispatcher;
    // With manual drain, enqueue only queues; nothing runs until runPending is called, which
    // returns how many tasks it ran.
    dispatcher.setManualDrain(true);
    std::vector<int> order;
    std::thread::id ranOn;
    dispatcher.enqueue(task([&] { order.push_back(1); }));
    dispatcher.enqueue(task([&] {
        order.push_back(2);
        ranOn = std::this_thread::get_id();
    }));
    EXPECT_EQ(dispatcher.pendingCount(), 2u);
    EXPECT_TRUE(order.empty());
    EXPECT_EQ(dispatcher.runPending(), 2u);
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Ran on the caller's thread, since runPending drains on the thread that calls it.
    EXPECT_EQ(ranOn, std::this_thread::get_id());
}

// A task that tells when it is let go of, run or not.
class WatchedTask : public fennic::Task {
public:
    // released fires from the destructor, so it reports when the last reference goes away, whether
    // or not execute ran. The test's shared_ptr is a temporary, so the dispatcher holds the last
    // copy.
    WatchedTask(std::function<void()> run, std::function<void()> released)
        : run_(std::move(run)), released_(std::move(released)) {}
    ~WatchedTask() override { released_(); }
    void execute() override { run_(); }

private:
    std::function<void()> run_, released_;
};

TEST(ServicesDispatcher, ShutdownDropsWhatIsQueuedAndWaitsForTheRunningTask) {
    ServicesDispatcher dispatcher;
    std::promise<void> started, gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> firstFinished{false};
    std::atomic<int> laterRan{0};
    dispatcher.enqueue(task([&, opened] {
        started.set_value();
        opened.wait();
        firstFinished = true;
    }));
    // Let go of (not run) by the shutdown; that opens the gate the running
    // task waits at, so the shutdown can only return after both.
    dispatcher.enqueue(
        std::make_shared<WatchedTask>([&] { ++laterRan; }, [&] { gate.set_value(); }));
    // Waits until the first task runs, so the shutdown finds one task running and one queued.
    started.get_future().wait();
    // Only the dropping of the queued task opens the gate; a shutdown that waited for the running
    // task before dropping the queue would never return.
    dispatcher.shutdown();
    EXPECT_TRUE(firstFinished);
    EXPECT_EQ(laterRan, 0);
    EXPECT_EQ(dispatcher.pendingCount(), 0u);

    // What comes later is let go of at once, and nothing waits for it.
    bool released = false;
    dispatcher.enqueue(
        std::make_shared<WatchedTask>([&] { ++laterRan; }, [&] { released = true; }));
    // Checked right after enqueue returns: after shutdown the release happens on the caller,
    // before enqueue returns.
    EXPECT_TRUE(released);
    dispatcher.waitIdle();
    // Nothing is queued after the shutdown, so manual draining finds nothing to run.
    EXPECT_EQ(dispatcher.runPending(), 0u);
    EXPECT_EQ(laterRan, 0);
}

TEST(ServicesDispatcher, ATaskMayDestroyItsOwnDispatcherAndWhatIsQueuedStillRuns) {
    auto dispatcher = std::make_unique<ServicesDispatcher>();
    std::promise<void> gate, done;
    std::shared_future<void> opened = gate.get_future().share();
    std::vector<int> order;
    dispatcher->enqueue(task([&, opened] {
        opened.wait();
        order.push_back(1);
        // Destroys the dispatcher from its own worker thread while task 2 is still queued.
        dispatcher.reset();
    }));
    dispatcher->enqueue(task([&] {
        order.push_back(2);
        done.set_value();
    }));
    gate.set_value();
    // Waits on done rather than waitIdle, because the dispatcher no longer exists.
    done.get_future().wait();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(dispatcher);
}

// The process's exit while one task runs and another is queued behind it.
struct ExitRun {
    std::promise<void> started, gate;
    std::shared_future<void> opened = gate.get_future().share();
    std::atomic<bool> finished{false}, laterRan{false};
};

WIN32_TEST_CHILD(exitWhileATaskRuns) {
    auto* run = new ExitRun; // tasks may outlive the static objects
    // Made before the dispatcher, so destroyed after its exit handler ran:
    // by then the running task has finished and the queued one never ran.
    static struct Witness {
        ExitRun* run;
        ~Witness() {
            // Exit codes 3 and 4 tell the parent which rule failed. _exit skips the rest of the
            // process's exit, so the code reaches the parent as given.
            if (!run->finished)
                _exit(3);
            if (run->laterRan)
                _exit(4);
        }
    } witness{run};
    // Never destroyed, as the service factory's dispatcher.
    static auto* dispatcher = new ServicesDispatcher;
    dispatcher->enqueue(task([run] {
        run->started.set_value();
        run->opened.wait();
        run->finished = true;
    }));
    // Same gate trick as the shutdown test: only dropping this task lets the running one finish.
    dispatcher->enqueue(std::make_shared<WatchedTask>([run] { run->laterRan = true; },
                                                      [run] { run->gate.set_value(); }));
    run->started.get_future().wait();
    std::exit(0); // exit handlers and static destructors run
}

TEST(ServicesDispatcher, TheProcessExitDropsQueuedTasksAndWaitsForTheRunningOne) {
    auto child = win32testing::spawnChild("exitWhileATaskRuns");
    // 0 means the witness found the running task finished and the queued one unrun.
    EXPECT_EQ(child.wait(), 0);
}

// A feature set that records its starts and stops.
class TestFeatureSet : public FeatureSet, public FeatureSetAdapter {
public:
    void StartFeatureSet(int type, std::shared_ptr<UnifiedCallback>) override { started = type; }
    void StopFeatureSet(int, std::shared_ptr<UnifiedCallback>) override { started = 0; }
    void Destroy() override {}
    bool IsFeatureSetStarted(int type) override { return started == type; }
    bool IsFeatureSetProvisioned(int) override { return true; }
    std::vector<int> GetFeatureSetDependencies(int) override { return {}; }
    std::atomic<int> started{0};
};

// Each callback fulfils the promise, and a std::promise can be set once only, so one listener
// serves exactly one request.
class Listener : public FeatureSetLifecycleCallback {
public:
    std::string getInterfaceName() override { return "FeatureSetLifecycleCallback"; }
    void OnFeatureSetsStarted(std::shared_ptr<FeatureSetIds> ids) override {
        outcome.set_value({"started", *ids, {}, std::this_thread::get_id()});
    }
    void OnFeatureSetsStartFailed(std::shared_ptr<FeatureSetIds> ids,
                                  std::shared_ptr<FeatureSetIds> failed) override {
        outcome.set_value({"failed", *ids, *failed, std::this_thread::get_id()});
    }
    void OnFeatureSetsStopped(std::shared_ptr<FeatureSetIds> ids) override {
        outcome.set_value({"stopped", *ids, {}, std::this_thread::get_id()});
    }
    struct Outcome {
        std::string what;
        FeatureSetIds ids, failed;
        std::thread::id thread;
    };
    std::promise<Outcome> outcome;
};

TEST(FeatureSets, StartAndStopReachOneControllerAndCallBackOnAnotherThread) {
    auto* factory = ServiceFactory::getInstance();
    auto system = factory->getServiceByType<SystemService>();
    ASSERT_TRUE(system);
    auto unified = dynamic_cast<ServiceFactoryImpl*>(factory)->getUnifiedFactory();
    auto featureSet = std::make_shared<TestFeatureSet>();
    // 4711 is registered and 99 is not, which makes the "unknown id" case fail on 99 alone.
    unified->registerFeatureSet(4711u, featureSet);

    struct Case {
        const char* name;
        FeatureSetIds ids;
        bool throughController;
        bool start;
        std::string outcome;
        FeatureSetIds failed;
    };
    // The cases build on each other. After "registered id", 4711 stays started through "unknown
    // id", whose outcome is "failed" with ids {4711, 99} and failed {99}; "stop" then clears it.
    const Case cases[] = {
        {"empty list", {}, false, true, "started", {}},
        {"registered id", {4711}, true, true, "started", {}},
        {"unknown id", {4711, 99}, false, true, "failed", {99}},
        {"stop", {4711}, true, false, "stopped", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh listener per case, since each promise takes one result.
        auto listener = std::make_shared<Listener>();
        auto result = listener->outcome.get_future();
        auto ids = std::make_shared<FeatureSetIds>(c.ids);
        // Alternates between the controller and the SystemService calls; both must reach the same
        // feature set.
        if (c.throughController)
            c.start ? system->getFeatureSetController()->startFeatureSets(listener, ids)
                    : system->getFeatureSetController()->stopFeatureSets(listener, ids);
        else
            c.start ? system->startFeatureSets(listener, ids)
                    : system->stopFeatureSets(listener, ids);
        auto outcome = result.get();
        EXPECT_EQ(outcome.what, c.outcome);
        EXPECT_EQ(outcome.ids, c.ids);
        EXPECT_EQ(outcome.failed, c.failed);
        EXPECT_NE(outcome.thread, std::this_thread::get_id());
        // For example, "unknown id" gives start true and two ids, so 4711 is expected started;
        // "empty list" expects nothing started.
        bool expectStarted = c.start && !c.ids.empty();
        EXPECT_EQ(featureSet->IsFeatureSetStarted(4711), expectStarted);
        EXPECT_EQ(system->startedFeatureSets(),
                  expectStarted ? FeatureSetIds{4711} : FeatureSetIds{});
    }
    EXPECT_FALSE(
        ServiceRecords::instance().find("SystemService.startFeatureSets ids=4711").empty());
}

TEST(ServiceFactory, ServicePluginsRegisterWithTheFactoryTheyAreHanded) {
    auto unified =
        dynamic_cast<ServiceFactoryImpl*>(ServiceFactory::getInstance())->getUnifiedFactory();
    // A missing DLL and a present DLL with the wrong export both fail before any registration.
    EXPECT_FALSE(unified->loadServicePlugin(L"NoSuchServicePlugin.dll", "InjectTestService"));
    EXPECT_FALSE(unified->loadServicePlugin(L"TestServicePlugin.dll", "InjectSomethingElse"));
    EXPECT_FALSE(unified->getFeatureSet(4242u));
    EXPECT_TRUE(unified->loadServicePlugin(L"TestServicePlugin.dll", "InjectTestService"));
    // The plug-in's InjectTestService registers a feature set under 4242 with the factory it is
    // handed.
    EXPECT_TRUE(unified->getFeatureSet(4242u));
}

TEST(ServiceFactory, TypedLookupFindsEachServiceAndNothingForOtherTypes) {
    auto* factory = ServiceFactory::getInstance();
    EXPECT_TRUE(factory->getServiceByType<TelephonyService>());
    EXPECT_TRUE(factory->getServiceByType<ConfigService>());
    EXPECT_TRUE(factory->getServiceByType<ContactService>());
    EXPECT_TRUE(factory->getServiceByType<MeetingService>());
    EXPECT_TRUE(factory->getServiceByType<PresenceService>());
    EXPECT_TRUE(factory->getServiceByType<InstantMessageConversationService>());
    EXPECT_TRUE(factory->getServiceByType<ConversationService>());
    // The base type UnifiedService yields nothing: typed lookup hands back a service only for
    // these concrete service types.
    EXPECT_FALSE(factory->getServiceByType<UnifiedService>());
    // The C entry point returns the same singleton.
    EXPECT_EQ(factory, PellumServiceFactory_getInstance());
    auto unified = dynamic_cast<ServiceFactoryImpl*>(factory)->getUnifiedFactory();
    EXPECT_TRUE(unified->getFeatureSetByType<ConfigFeatureSet>());
}

class MapStore : public ConfigStore {
public:
    std::string getName() const override { return "map"; }
    int getPriority() const override { return 23; }
    // Answers only the key "FromStore", always with "stored"; every other key is left to other
    // sources.
    bool retrieveValue(const std::wstring& key, std::wstring& value) const override {
        if (key != L"FromStore")
            return false;
        value = L"stored";
        return true;
    }
};

TEST(ConfigService, ValuesAreSetOrNotAndHaveAValueOnlyWhenNotEmpty) {
    auto config = ServiceFactory::getInstance()->getServiceByType<ConfigService>();
    config->setConfigValue(L"Filled", L"true");
    // An empty value counts as set but has no value.
    config->setConfigValue(L"Empty", L"");
    auto unified =
        dynamic_cast<ServiceFactoryImpl*>(ServiceFactory::getInstance())->getUnifiedFactory();
    // Keys never set through the service fall through to this store, which is how "FromStore"
    // becomes set.
    unified->getFeatureSetByType<ConfigFeatureSet>()->addConfigStore(std::make_shared<MapStore>());
    struct Case {
        const wchar_t* key;
        bool set, hasValue;
        std::wstring text;
    } cases[] = {
        {L"Filled", true, true, L"true"},
        {L"Empty", true, false, L""},
        {L"Missing", false, false, L""},
        {L"FromStore", true, true, L"stored"},
    };
    // In every case getValue and getValueText give the same text, and an unset key gives empty
    // text.
    for (const auto& c : cases) {
        auto value = config->getConfigValue(c.key);
        EXPECT_EQ(value->isSet(), c.set);
        EXPECT_EQ(value->hasValue(), c.hasValue);
        EXPECT_EQ(value->getValueText(), c.text);
        EXPECT_EQ(value->getValue(), c.text);
    }
}

TEST(Notifier, ARegistrationOutlivesItsDroppedHandleUntilRemoved) {
    Notifier notifier;
    int calls = 0;
    notifier.addObserver([&] { ++calls; }); // handle dropped at once
    auto kept = notifier.addObserver([&] { calls += 10; });
    notifier.notify();
    // 1 + 10 = 11; after removing kept, only the first observer remains, so 11 + 1 = 12.
    EXPECT_EQ(calls, 11);
    notifier.removeObserver(kept);
    notifier.notify();
    EXPECT_EQ(calls, 12);
}

TEST(Notifier, ObserversReceiveTheChangesArguments) {
    BasicNotifier<int, std::string> notifier;
    std::vector<std::string> heard;
    notifier.addObserver(
        [&](int n, std::string text) { heard.push_back(text + std::to_string(n)); });
    auto second =
        notifier.addObserver([&](int n, std::string) { heard.push_back(std::to_string(-n)); });
    notifier.notify(7, "a");
    notifier.removeObserver(second);
    // A second removal of the same handle is ignored.
    notifier.removeObserver(second); // gone already: nothing
    notifier.notify(8, "b");
    // notify(7, "a") gives "a7" and "-7"; with the second observer removed, notify(8, "b") gives
    // only "b8".
    EXPECT_EQ(heard, (std::vector<std::string>{"a7", "-7", "b8"}));
    EXPECT_EQ(notifier.observerCount(), 1u);
}

// What a call-list observer heard: the added and removed calls of each change.
struct CallListLog {
    std::vector<std::pair<TelephonyConversationList, TelephonyConversationList>> changes;
    // Each change must pass true and non-null lists. The ASSERT returns only from this operator,
    // so the change is then left unlogged.
    void operator()(bool flag, std::shared_ptr<TelephonyConversationList> added,
                    std::shared_ptr<TelephonyConversationList> removed) {
        EXPECT_TRUE(flag);
        ASSERT_TRUE(added && removed);
        changes.emplace_back(*added, *removed);
    }
};

TEST(Telephony, CallListChangesNameTheAddedAndRemovedCalls) {
    TelephonyService telephony;
    CallListLog log;
    // std::ref makes the notifier call this log object, not a copy, so the changes are visible
    // here.
    telephony.getNotifiers()->getConversationsNotifier()->addObserver(std::ref(log));
    auto first = telephony.addConversation(3, {});
    auto second = telephony.addConversation(2, {});
    std::vector<int> statesAtEnd;
    first->getNotifiers()->getCallStateNotifier()->addObserver([&] {
        statesAtEnd.push_back(first->getCallState());
        // Still listed while its observers hear it go on hook.
        EXPECT_EQ(telephony.getConversations().size(), 2u);
    });
    // The state observer fires (state 1) before the removal is announced, so three changes arrive:
    // added first, added second, removed first.
    telephony.endConversation(first);
    // A call no longer listed is ignored, so log.changes stays at three.
    telephony.endConversation(first); // not listed any more: nothing
    ASSERT_EQ(log.changes.size(), 3u);
    EXPECT_EQ(log.changes[0].first, TelephonyConversationList{first});
    EXPECT_TRUE(log.changes[0].second.empty());
    EXPECT_EQ(log.changes[1].first, TelephonyConversationList{second});
    EXPECT_TRUE(log.changes[2].first.empty());
    EXPECT_EQ(log.changes[2].second, TelephonyConversationList{first});
    EXPECT_EQ(telephony.getConversations(), TelephonyConversationList{second});
    EXPECT_EQ(statesAtEnd, std::vector<int>{1});
}

TEST(Telephony, CallsCarryAGuidTheirParticipantsAndTheirContacts) {
    auto ann = std::make_shared<Contact>("ann@example.com", "Ann Lee", "+15550100",
                                         "sip:ann@example.com", "ann.lee@example.com", "alee");
    TelephonyConversation call(3, {ann});
    TelephonyConversation other(3, {});
    EXPECT_EQ(call.getCallType(), 3);
    // A new call starts in state 5.
    EXPECT_EQ(call.getCallState(), 5);
    EXPECT_TRUE(other.getParticipants().empty());

    const std::string guid = call.getGuid();
    // 38 characters: '{' at 0, then groups of 8-4-4-4-12 hex digits with dashes at 9, 14, 19 and
    // 24, and '}' at 37.
    ASSERT_EQ(guid.size(), 38u);
    EXPECT_EQ(guid.front(), '{');
    EXPECT_EQ(guid.back(), '}');
    for (size_t dash : {9u, 14u, 19u, 24u})
        EXPECT_EQ(guid[dash], '-') << guid;
    // The GUID is fixed per call; another call gets a different one.
    EXPECT_EQ(call.getGuid(), guid);
    EXPECT_NE(other.getGuid(), guid);

    auto participants = call.getParticipants();
    ASSERT_EQ(participants.size(), 1u);
    auto contact = participants[0]->getContact();
    ASSERT_EQ(contact, ann);
    EXPECT_EQ(contact->getDisplayName(), "Ann Lee");
    EXPECT_EQ(contact->getUri(), "sip:ann@example.com");
    EXPECT_EQ(contact->getEmail(), "ann.lee@example.com");
    EXPECT_EQ(contact->getUsername(), "alee");
    EXPECT_EQ(contact->getNumber(), "+15550100");

    int participantChanges = 0, stateChanges = 0;
    participants[0]->getNotifiers()->getFirstNotifier()->addObserver([&] { ++participantChanges; });
    call.getNotifiers()->getCallStateNotifier()->addObserver([&] { ++stateChanges; });
    // fireChanged fires the participant's first notifier once; setCallState fires the call's state
    // notifier once.
    participants[0]->fireChanged();
    call.setCallState(6);
    EXPECT_EQ(participantChanges, 1);
    EXPECT_EQ(stateChanges, 1);
    EXPECT_EQ(call.getCallState(), 6);
}

TEST(Telephony, PlacedCallsNameTheirNumbersAndContactsAsParticipants) {
    TelephonyService telephony;
    auto alice = std::make_shared<Contact>("alice@example.com", "Alice", "");
    telephony.startCall("+15550100", false);
    // The null contact adds no participant, so the conference has two participants: number "100",
    // then alice.
    telephony.startConference(std::make_shared<std::vector<std::string>>(1, "100"),
                              std::make_shared<ContactList>(ContactList{alice, nullptr}), false);
    auto calls = telephony.getConversations();
    ASSERT_EQ(calls.size(), 2u);
    ASSERT_EQ(calls[0]->getParticipants().size(), 1u);
    EXPECT_EQ(calls[0]->getParticipants()[0]->getContact()->getNumber(), "+15550100");
    auto conference = calls[1]->getParticipants();
    ASSERT_EQ(conference.size(), 2u);
    EXPECT_EQ(conference[0]->getContact()->getNumber(), "100");
    EXPECT_EQ(conference[1]->getContact(), alice);
}

TEST(Services, RequestsAreKeptAndRecorded) {
    auto& records = ServiceRecords::instance();
    // The records and the factory are shared by all cases of the program, so counts start from
    // this point.
    records.clear(); // of the program's earlier cases
    auto* factory = ServiceFactory::getInstance();
    auto telephony = factory->getServiceByType<TelephonyService>();
    int changes = 0;
    // Removed at the end, so later changes cannot touch this case's local counter.
    auto counting = telephony->getNotifiers()->getConversationsNotifier()->addObserver(
        [&](bool, auto, auto) { ++changes; });
    telephony->startCall("+15550100", true);
    auto contacts = factory->getServiceByType<ContactService>();
    auto alice = contacts->findOrCreateContact("alice@example.com");
    telephony->startConference(std::make_shared<std::vector<std::string>>(1, "100"),
                               std::make_shared<ContactList>(1, alice), false);
    EXPECT_EQ(changes, 2);
    EXPECT_EQ(telephony->getConversations().size(), 2u);
    contacts->addRecent("bob@example.com");
    // A repeated recent is kept once.
    contacts->addRecent("bob@example.com");
    EXPECT_EQ(contacts->recents(), std::vector<std::string>{"bob@example.com"});
    EXPECT_FALSE(contacts->findContact("nobody@example.com"));
    EXPECT_EQ(contacts->findContactsByJid("alice@example.com")->size(), 1u);

    EXPECT_EQ(records.find("TelephonyService.startCall number=+15550100 video=1").size(), 1u);
    EXPECT_EQ(
        records.find("TelephonyService.startConference numbers=100 contacts=alice@example.com")
            .size(),
        1u);
    char buffer[8];
    // With 8 bytes, at most 7 characters and a terminator are copied, but the return is the full
    // length of the text.
    int length = ServiceHub_copyRecords(buffer, sizeof buffer);
    EXPECT_EQ(size_t(length), records.text().size());
    EXPECT_EQ(std::string(buffer), records.text().substr(0, 7));
    telephony->getNotifiers()->getConversationsNotifier()->removeObserver(counting);
    // Ends the calls so the shared telephony service is empty for later cases.
    for (const auto& call : telephony->getConversations())
        telephony->endConversation(call);
}

TEST(BusinessObjects, InfoChangesReachObserversAndEachObjectHasItsOwnGuid) {
    UnifiedBusinessObjectImpl first(nullptr, "Presence"), second(nullptr, "Presence");
    EXPECT_NE(first.getGuid(), second.getGuid());
    // toString is the object's type name followed by its GUID in brackets.
    EXPECT_EQ(first.toString(), "Presence [" + first.getGuid() + "]");
    int calls = 0;
    first.getNotifiers()->addObserver([&] { ++calls; });
    first.fireOnInfoChanged();
    EXPECT_EQ(calls, 1);
}

TEST(PeopleHub, InjectedRecordSourcesReachTheContactServiceFromTheServicesFolder) {
    // Loaded the way the main client plugin loads it, from under the programs' folder.
    HMODULE module = LoadLibraryW(L"services//PeopleHub//PeopleHub.dll");
    ASSERT_NE(module, nullptr);
    auto inject = reinterpret_cast<InjectRecordSourcesFunction>(
        GetProcAddress(module, "InjectRecordSources"));
    ASSERT_NE(inject, nullptr);
    std::shared_ptr<fennic::person::PersonRecordSource> source =
        std::make_shared<people_test::TestSource>();
    // Hands the source to the factory's contact service.
    inject(RecordSources{source});
    // The library is unloaded, yet the contact service still holds the source, which this test
    // created.
    EXPECT_TRUE(FreeLibrary(module));
    auto contacts = ServiceFactory::getInstance()->getServiceByType<ContactService>();
    auto kept = contacts->recordSources();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], source);
    EXPECT_EQ(source.use_count(), 3); // ours, the contact service's, `kept`
}

} // namespace
