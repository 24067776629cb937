// The presence and IM adapter: feature set 1200's lifecycle, the plug-in's
// export, watching contacts and writing Lync's presence into the framework's
// contacts, and the presence object.
#include "FakeLyncBridge.h"
#include "PresenceAdapterOstwick.h"
#include "PresenceFeatureSubsetOstwick.h"
#include "PresenceImpl.h"

#include <FennicLogControl.h>
#include <FennicUnified/IMPresenceFeatureSet.h>
#include <FennicUnified/Services.h>
#include <FennicUnified/UnifiedFactory.h>
#include <logtest/WrittenLine.h>
#include <torvicoreutils/StringUtils.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <typeinfo>

using namespace FennicUnified;

namespace {

// A contact service whose answer for a JID the test sets, in its order.
class ScriptedContacts : public ContactService {
public:
    // Records each JID asked, in call order, and hands back the same shared list on every call,
    // whatever the JID. A test fills `answer` before the lookup and compares `asked` afterwards.
    std::shared_ptr<ContactList> findContactsByJid(std::string jid) override {
        asked.push_back(jid);
        return answer;
    }
    // One list for every lookup in the test. TearDown empties it, which drops the test's contacts
    // and the presence objects the subset made for them.
    std::shared_ptr<ContactList> answer = std::make_shared<ContactList>();
    std::vector<std::string> asked;
};

// Each test gets a fresh factory with the scripted contact service, a dispatcher that runs tasks
// only when drained, and the adapter injected and fetched as feature set 1200. The bridge is one
// object for the whole process, so it is reset at both ends.
struct ImpTest : ::testing::Test {
    void SetUp() override {
        // The bridge comes from instance() and is shared by every test, so calls, observers and
        // sign-in state left by an earlier test are cleared before anything registers with it.
        bridge.reset();
        factory->registerService(typeid(ContactService).name(), contacts);
        // With manual drain, queued tasks run only when a test calls drain(). A test can then
        // check state before and after the dispatcher work and count how many tasks were queued.
        factory->getServicesDispatcher()->setManualDrain(true);
        InjectIMPOstwick(factory);
        // The cast checks that the object under id 1200 is the concrete adapter, so tests can
        // reach its subsets. SetUp fails otherwise.
        adapter = std::dynamic_pointer_cast<PresenceAdapterOstwick>(factory->getFeatureSet(1200));
        ASSERT_TRUE(adapter);
    }
    void TearDown() override {
        bridge.reset();
        forget(factory);
        // Clears the answer list shared across lookups, so the contacts and their presence objects
        // are released with the fixture.
        contacts->answer->clear();
        factory->registerService(typeid(ContactService).name(), nullptr);
    }
    // The registry and the adapter hold each other, as in the framework where
    // both live until the process ends; tests part them.
    static void forget(const std::shared_ptr<UnifiedFactory>& f) {
        // Both entries must go, because injection registers the adapter under the
        // IMPresenceFeatureSet type name and under id 1200, as
        // InjectRegistersOneAdapterByTypeNameAndId checks.
        f->registerFeatureSet(typeid(IMPresenceFeatureSet).name(), nullptr);
        f->registerFeatureSet(1200u, nullptr);
    }

    // A framework contact with a presence object made by the subset.
    std::shared_ptr<Contact> contactWithPresence(const std::string& jid) {
        auto contact = std::make_shared<Contact>(jid, jid, "");
        // The presence object comes from the adapter's own presence subset, so the change handler
        // accepts it. An object of another type is logged and skipped, as
        // ChangesThatFindNoPresenceChangeNothing shows.
        contact->setPresenceObject(adapter->GetPresenceFeatureSubset()->CreatePresence());
        return contact;
    }
    // Such a contact, listed by the contact service for its JID.
    std::shared_ptr<Contact> listedContact(const std::string& jid) {
        auto contact = contactWithPresence(jid);
        // Pushed onto the shared answer, so every findContactsByJid call in the test returns it,
        // whatever JID is asked.
        contacts->answer->push_back(contact);
        return contact;
    }
    // Empty when the contact has no presence object or one of another type, since
    // dynamic_pointer_cast then yields a null pointer.
    static std::shared_ptr<PresenceImpl> presenceOf(const std::shared_ptr<Contact>& contact) {
        return std::dynamic_pointer_cast<PresenceImpl>(contact->getPresenceObject());
    }
    // Returns how many tasks the dispatcher ran. Tests compare it with the number of presence
    // changes that should have been queued: one per accepted report.
    std::size_t drain() { return factory->getServicesDispatcher()->runPending(); }

    FakeLyncBridge& bridge = FakeLyncBridge::instance();
    std::shared_ptr<UnifiedFactory> factory = std::make_shared<UnifiedFactory>();
    std::shared_ptr<ScriptedContacts> contacts = std::make_shared<ScriptedContacts>();
    std::shared_ptr<PresenceAdapterOstwick> adapter;
    // Captures log output for the fixture's lifetime, so tests can check lines with contains and
    // find, and clear it between steps.
    fenniclogger::FennicLogCapture log;
};

// ---------------------------------------------------------------------------
// Feature set 1200

TEST_F(ImpTest, QueriesAnswerByTypeAndLifecycle) {
    struct Row {
        const char* when;
        bool started1200, provisioned1200;
    };
    // Each step checks 1200 against the row and checks that 1201 never reports started,
    // provisioned or dependencies, whatever was called before.
    auto check = [&](const Row& row) {
        SCOPED_TRACE(row.when);
        EXPECT_EQ(adapter->IsFeatureSetStarted(1200), row.started1200);
        EXPECT_EQ(adapter->IsFeatureSetProvisioned(1200), row.provisioned1200);
        EXPECT_FALSE(adapter->IsFeatureSetStarted(1201));
        EXPECT_FALSE(adapter->IsFeatureSetProvisioned(1201));
        EXPECT_TRUE(adapter->GetFeatureSetDependencies(1200).empty());
        EXPECT_TRUE(adapter->GetFeatureSetDependencies(1201).empty());
    };
    // Provisioned is true for 1200 from injection on, and stays true across start and stop; only
    // started changes.
    check({"before start", false, true});
    // A stop with no start before it leaves the state as it is and does not fail.
    adapter->StopFeatureSet(1200, nullptr);
    check({"stop before any start", false, true});
    // Calls for any type other than 1200 are ignored: 1201 never becomes started, and stopping
    // 1201 later leaves 1200 running.
    adapter->StartFeatureSet(1201, nullptr);
    check({"start of another type", false, true});
    adapter->StartFeatureSet(1200, nullptr);
    check({"after start", true, true});
    adapter->StopFeatureSet(1201, nullptr);
    check({"stop of another type", true, true});
    adapter->StopFeatureSet(1200, nullptr);
    check({"after stop", false, true});
    EXPECT_TRUE(log.contains("--PresenceAdapterOstwick::StartFeatureSet: type: 1200"));
}

TEST_F(ImpTest, InjectRegistersOneAdapterByTypeNameAndId) {
    EXPECT_EQ(factory->getFeatureSetByType<IMPresenceFeatureSet>(), factory->getFeatureSet(1200));
    auto first = factory->getFeatureSet(1200);
    InjectIMPOstwick(factory); // a second injection replaces both entries
    // A second injection builds a new adapter object, so the earlier one is no longer reachable
    // through the factory under either key.
    EXPECT_NE(factory->getFeatureSet(1200), first);
    EXPECT_EQ(factory->getFeatureSetByType<IMPresenceFeatureSet>(), factory->getFeatureSet(1200));
}

TEST_F(ImpTest, SubsetGetters) {
    // Each call builds a new privacy subset (a differs from b), and its answers are fixed:
    // enabled, nothing blocked, policy version 0.
    auto a = adapter->GetPrivacyPolicyFeatureSubset();
    auto b = adapter->GetPrivacyPolicyFeatureSubset();
    ASSERT_TRUE(a && b);
    EXPECT_NE(a, b);
    EXPECT_TRUE(a->isPrivacyEnabled());
    EXPECT_FALSE(a->isContactBlocked("x"));
    EXPECT_EQ(a->getPolicyVersion(), 0);
    EXPECT_TRUE(adapter->GetPresenceFeatureSubset());
    // The presence subset, by contrast, is one object returned on every call, which is what lets
    // contacts' presence objects be recognised as the adapter's.
    EXPECT_EQ(adapter->GetPresenceFeatureSubset(), adapter->GetPresenceFeatureSubset());
    // The remaining subsets are not provided and come back null.
    EXPECT_FALSE(adapter->GetGroupChatFeatureSubset());
    EXPECT_FALSE(adapter->GetFileTransferFeatureSubset());
    EXPECT_FALSE(adapter->GetRosterFeatureSubset());
    EXPECT_FALSE(adapter->GetContactSearchFeatureSubset());
    EXPECT_FALSE(adapter->GetMessageArchiveFeatureSubset());
    EXPECT_FALSE(adapter->GetVCardFeatureSubset());
}

TEST_F(ImpTest, SecondStartLeavesOneLiveObserver) {
    auto contact = listedContact("ann@x");
    adapter->StartFeatureSet(1200, nullptr);
    // Starting twice must not leave two observers with the bridge. reportPresence returns how many
    // observers it called, so a result of 1 and a single drained task show one live subscription.
    adapter->StartFeatureSet(1200, nullptr);
    EXPECT_EQ(bridge.reportPresence(L"sip:ann@x", PresenceStateEnum::Away, L"Away"), 1);
    EXPECT_EQ(bridge.observerCount(), 1u);
    EXPECT_EQ(drain(), 1u);
    EXPECT_EQ(presenceOf(contact)->getState(), PresenceStateEnum::Away);
}

TEST_F(ImpTest, ChangesBeforeStartAndAfterStopAreDropped) {
    auto contact = listedContact("ann@x");
    // Started and stopped straight away, so the report below arrives after the adapter has stopped
    // taking events.
    adapter->StartFeatureSet(1200, nullptr);
    adapter->StopFeatureSet(1200, nullptr);
    // The bridge still calls the stored callback; the event manager drops it.
    EXPECT_EQ(bridge.reportPresence(L"sip:ann@x", PresenceStateEnum::Away, L""), 1);
    EXPECT_EQ(drain(), 0u);
    // Nothing was written, so the contact keeps the Unavailable state a new PresenceImpl starts
    // with (see FreshPresenceToString).
    EXPECT_EQ(presenceOf(contact)->getState(), PresenceStateEnum::Unavailable);
}

// The bridge calls the observer under its subscription lock: the change must
// only be queued there, and is written into the contact on the dispatcher.
TEST_F(ImpTest, PresenceChangeNeverRunsOnTheBridgeThread) {
    auto contact = listedContact("ann@x");
    adapter->StartFeatureSet(1200, nullptr);
    // Stays at the default id if the observer never runs.
    std::thread::id writer;
    auto registration =
        contact->getPresenceObject()->getNotifiers()->getPresenceNotifier()->addObserver(
            [&] { writer = std::this_thread::get_id(); });
    // With automatic drain, the dispatcher's own thread runs the task. waitIdle blocks until it
    // has finished, so writer is set by the time it is checked.
    factory->getServicesDispatcher()->setManualDrain(false);
    bridge.reportPresence(L"sip:ann@x", PresenceStateEnum::DoNotDisturb, L"In a call");
    factory->getServicesDispatcher()->waitIdle();
    // The default id would mean the observer never ran. An id other than the test thread's, which
    // is the thread reportPresence was called from, shows the write happened on the dispatcher.
    EXPECT_NE(writer, std::thread::id());
    EXPECT_NE(writer, std::this_thread::get_id());
    EXPECT_EQ(presenceOf(contact)->getState(), PresenceStateEnum::DoNotDisturb);
}

// ---------------------------------------------------------------------------
// Presence changes into contacts

TEST_F(ImpTest, TwoContactsWithOneJidAreUpdatedInListOrder) {
    auto first = contactWithPresence("ann@x");
    auto second = contactWithPresence("ann@x");
    // Only the second object has IsManual off; a new PresenceImpl starts with it on.
    presenceOf(second)->setIsManual(false);
    contacts->answer->assign({first, second});
    std::vector<int> order;
    auto r1 = first->getPresenceObject()->getNotifiers()->getPresenceNotifier()->addObserver(
        [&] { order.push_back(1); });
    auto r2 = second->getPresenceObject()->getNotifiers()->getPresenceNotifier()->addObserver(
        [&] { order.push_back(2); });
    adapter->StartFeatureSet(1200, nullptr);
    bridge.reportPresence(L"sip:ann@x", PresenceStateEnum::Away, L"Out to lunch");
    ASSERT_EQ(drain(), 1u);

    // One change asks the contact service once, with the sip: prefix stripped, and updates every
    // contact in that single answer.
    EXPECT_EQ(contacts->asked, std::vector<std::string>{"ann@x"});
    // Observers fire in the order the contact service listed the contacts, first then second.
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    // Several matches are logged once per change, not once per contact.
    EXPECT_EQ(log.find("Found multiple matching contacts for: ann@x").size(), 1u);
    for (auto& c : {first, second}) {
        EXPECT_EQ(presenceOf(c)->getState(), PresenceStateEnum::Away);
        EXPECT_EQ(presenceOf(c)->getIMState(), 1);
        EXPECT_EQ(c->getPresence(), PresenceStateEnum::Away);
    }
    // IsManual decides whether Lync's activity becomes the message.
    EXPECT_EQ(presenceOf(first)->getMessage(), "Out to lunch");
    // With IsManual off, Lync's activity text is not taken, so the message stays empty while state
    // and IMState still follow Lync.
    EXPECT_EQ(presenceOf(second)->getMessage(), "");
}

TEST_F(ImpTest, ChangesThatFindNoPresenceChangeNothing) {
    adapter->StartFeatureSet(1200, nullptr);
    // No contact with that JID.
    bridge.reportPresence(L"sip:bob@x", PresenceStateEnum::Away, L"Away");
    drain();
    // When the lookup finds nothing, one log line names the JID without its prefix, together with
    // Lync's reported information. No task fails.
    EXPECT_TRUE(
        log.contains("Presence update for unknown jid: bob@x LyncPresence info: Away, Away"));

    // A contact without presence object, and one whose object is not ours.
    struct OtherPresence : PresenceBaseImpl {
        OtherPresence() : PresenceBaseImpl(nullptr) {}
    };
    auto bare = std::make_shared<Contact>("bob@x", "Bob", "");
    auto foreign = std::make_shared<Contact>("bob@x", "Bob", "");
    foreign->setPresenceObject(std::make_shared<OtherPresence>());
    contacts->answer->assign({bare, foreign});
    // Cleared so the checks below see only the lines from the second report, not the unknown-jid
    // line from the first.
    log.clear();
    bridge.reportPresence(L"sip:bob@x", PresenceStateEnum::Away, L"");
    drain();
    EXPECT_TRUE(log.contains("Presence update for unknown jid: bob@x"));
    EXPECT_TRUE(log.contains("is not the adapter's"));
    // The foreign object keeps the Unknown state a bare PresenceBaseImpl starts with (see
    // ClearRestoresEveryFieldButTheAttachedObject).
    EXPECT_EQ(foreign->getPresenceObject()->getState(), PresenceStateEnum::Unknown);
    // The contact without a presence object is logged as unknown and its presence stays Unknown.
    EXPECT_EQ(bare->getPresence(), PresenceStateEnum::Unknown);
}

TEST_F(ImpTest, UrisWithoutSipPrefixOrContactAreHandled) {
    auto contact = listedContact("ann@x");
    adapter->StartFeatureSet(1200, nullptr);
    // An empty URI, and one that is only the prefix, leave no JID, so no task is queued and drain
    // runs 0.
    bridge.reportPresence(L"", PresenceStateEnum::Away, L"");     // ignored
    bridge.reportPresence(L"sip:", PresenceStateEnum::Away, L""); // ignored
    EXPECT_EQ(drain(), 0u);
    // The prefix is matched in any case, and a URI without it is taken whole as the JID. Both
    // reports queue a task and both ask the contact service for 'ann@x'.
    bridge.reportPresence(L"SIP:ann@x", PresenceStateEnum::Available, L"");
    bridge.reportPresence(L"ann@x", PresenceStateEnum::DoNotDisturb, L"");
    EXPECT_EQ(drain(), 2u);
    EXPECT_EQ(contacts->asked, (std::vector<std::string>{"ann@x", "ann@x"}));
}

TEST_F(ImpTest, WithoutContactServiceTheTaskWarnsAndEnds) {
    auto bare = std::make_shared<UnifiedFactory>();
    // A factory with nothing registered, so execute finds no contact service.
    PresenceChangeHandlerOstwick task(bare, "ann@x", PresenceStateEnum::Away, "", 0,
                                      LoginModeEnum::Normal, true);
    // The task is copyable, and the copy carries its factory and JID. Executing the copy logs the
    // warning and returns.
    PresenceChangeHandlerOstwick copy = task;
    copy.execute();
    EXPECT_TRUE(log.contains("No contact service"));
}

TEST_F(ImpTest, WatchingFollowsSignIn) {
    auto subset = adapter->GetPresenceFeatureSubset();
    auto contact = listedContact("ann@x");
    adapter->StartFeatureSet(1200, nullptr);

    bridge.setSignedIn(true);
    // Signed in, start and stop go straight to the bridge with the bare JID, for either value of
    // the bool argument.
    subset->StartWatching("ann@x", false);
    subset->StopWatching("ann@x", true);
    bridge.setSignedIn(false);
    // Signed out, a start is queued with the bridge for later, with the sip: prefix added, and the
    // enqueue is logged.
    subset->StartWatching("ann@x", false);
    EXPECT_EQ(bridge.calls(),
              (std::vector<std::wstring>{L"StartWatching ann@x", L"StopWatching ann@x",
                                         L"EnqueueForPresenceWatching sip:ann@x"}));
    EXPECT_TRUE(
        log.contains("Lync is not signed in. Enqueuing 'ann@x' for when Lync becomes available."));

    // Signed out, stopping reports the contact unknown and asks nothing of the bridge.
    presenceOf(contact)->setState(PresenceStateEnum::Available);
    // Nothing reaches the bridge, so it still has three calls. Instead one task is queued, and
    // draining it sets the contact's state from Available to Unknown.
    subset->StopWatching("ann@x", false);
    EXPECT_EQ(bridge.calls().size(), 3u);
    EXPECT_TRUE(log.contains("Lync is not signed in. Can not stop watching."));
    EXPECT_EQ(drain(), 1u);
    EXPECT_EQ(presenceOf(contact)->getState(), PresenceStateEnum::Unknown);
}

// ---------------------------------------------------------------------------
// The presence object

TEST_F(ImpTest, NewPresenceStateFollowsProductMode) {
    struct Row {
        const wchar_t* mode; // null: no configuration service
        PresenceStateEnum::PresenceState state;
        const char* status;
    };
    // ProductMode is compared ignoring case but otherwise exactly. 'Phone_Mode' in any case gives
    // Unknown with no status text. Trailing whitespace, an empty value, another mode or no
    // configuration service all give Unavailable with 'Offline'.
    const Row table[] = {
        {nullptr, PresenceStateEnum::Unavailable, "Offline"},
        {L"", PresenceStateEnum::Unavailable, "Offline"},
        {L"Phone_Mode", PresenceStateEnum::Unknown, ""},
        {L"pHONE_mODE", PresenceStateEnum::Unknown, ""},
        {L"Phone_Mode ", PresenceStateEnum::Unavailable, "Offline"},
        {L"Full_Mode", PresenceStateEnum::Unavailable, "Offline"},
    };
    for (const Row& row : table) {
        // A new factory per row, so the null row has no ConfigService at all, which differs from
        // the row whose value is empty.
        auto f = std::make_shared<UnifiedFactory>();
        if (row.mode) {
            auto config = std::make_shared<ConfigService>();
            config->setConfigValue(L"ProductMode", row.mode);
            f->registerService(typeid(ConfigService).name(), config);
        }
        PresenceImpl presence(std::make_shared<UnifiedFactoryWrapperImplOstwick>(f));
        SCOPED_TRACE(row.mode ? TorviCoreUtils::toString(std::wstring(row.mode)) : "none");
        EXPECT_EQ(presence.getState(), row.state);
        EXPECT_EQ(presence.getStatusText(false), row.status);
        // getStatusText(true) is empty in every row, whatever the state's own text would be.
        EXPECT_EQ(presence.getStatusText(true), "");
    }
}

TEST_F(ImpTest, FreshPresenceToString) {
    PresenceImpl presence(std::make_shared<UnifiedFactoryWrapperImplOstwick>(factory));
    // The defaults every new PresenceImpl reports: Unavailable, empty message, IMState 1, IsManual
    // on, PhoneState 2, and every flag off.
    EXPECT_EQ(presence.toString(),
              "State: Unavailable, Message: , IMState: 1, IsManual: 1, IsSecure: 0, HasPhone: 0, "
              "PhoneState: 2, InMeeting: 0, InMeridaneMeeting: 0, SharingDesktop: 0");
    presence.setState(PresenceStateEnum::DoNotDisturb);
    EXPECT_EQ(presence.toString().rfind("State: DoNotDisturb, ", 0), 0u);
    EXPECT_EQ(presence.getStatusText(false), "Dnd");
    // Numbers with no name give an empty string rather than failing.
    EXPECT_EQ(presenceStateName(6), "");
    EXPECT_EQ(presenceStatusName(15), "");
}

TEST_F(ImpTest, ClearRestoresEveryFieldButTheAttachedObject) {
    PresenceImpl presence(std::make_shared<UnifiedFactoryWrapperImplOstwick>(factory));
    // A PresenceImpl with a null factory wrapper, used here only as the attached object.
    auto attached = std::make_shared<PresenceImpl>(nullptr);
    presence.setAttachedObject(attached);
    presence.setState(PresenceStateEnum::Away);
    presence.setMessage("m");
    presence.setInMeeting(true);
    presence.setInMeridaneMeeting(true);
    presence.setSharingDesktop(true);
    presence.setIMState(2);
    presence.setPhoneState(0);
    presence.setHasPhone(true);
    presence.setIsManual(false);
    presence.setUnlabelledFlag(true);
    presence.setIsSecure(true);
    // clear resets each field set above to the value a new PresenceImpl has; for example, state
    // goes back to Unavailable, IMState to 1 and PhoneState to 2. The attached object is kept.
    presence.clear();
    EXPECT_EQ(presence.getState(), PresenceStateEnum::Unavailable);
    EXPECT_EQ(presence.getMessage(), "");
    EXPECT_FALSE(presence.getInMeeting());
    EXPECT_FALSE(presence.getInMeridaneMeeting());
    EXPECT_FALSE(presence.getSharingDesktop());
    EXPECT_EQ(presence.getIMState(), 1);
    EXPECT_EQ(presence.getPhoneState(), 2);
    EXPECT_FALSE(presence.getHasPhone());
    EXPECT_TRUE(presence.getIsManual());
    EXPECT_FALSE(presence.getUnlabelledFlag());
    EXPECT_FALSE(presence.getIsSecure());
    EXPECT_EQ(presence.getAttachedObject(), attached);

    // The base alone starts from the construction values.
    struct Base : PresenceBaseImpl {
        Base() : PresenceBaseImpl(nullptr) {}
    } base;
    EXPECT_EQ(base.getState(), PresenceStateEnum::Unknown);
    EXPECT_EQ(base.getIMState(), 3);
    EXPECT_FALSE(base.getIsManual());
    EXPECT_EQ(base.toString().rfind("PresenceBaseImpl", 0), 0u);
}

// Below trace level clear's trace line is not built (building it reads every
// field, each read counted as an update access); at trace level the line,
// read back from the log file, names the object's source name, the line of
// the statement that wrote it and the qualified operation.
TEST_F(ImpTest, ClearTracesOnlyAtTraceLevelNamingItsStatement) {
    PresenceImpl presence(std::make_shared<UnifiedFactoryWrapperImplOstwick>(factory));
    // Counts the update accesses a step makes, as the difference in updateCount before and after
    // it.
    auto accessesOf = [&](const std::function<void()>& step) {
        const unsigned before = presence.updateCount();
        step();
        return presence.updateCount() - before;
    };
    std::string text;
    // Building the text is what the trace line costs. That count is the extra amount clear must
    // add at trace level.
    const unsigned textReads = accessesOf([&] { text = presence.toString(); });
    ASSERT_GT(textReads, 0u);

    fenniclogger::setLevel("fennic-presence-impl", FennicLogLevel_Debug);
    // At debug level clear makes only its own accesses, and no trace line is written.
    const unsigned quiet = accessesOf([&] { presence.clear(); });
    EXPECT_FALSE(log.contains("PresenceImpl::clear ["));

    fenniclogger::setLevel("fennic-presence-impl", FennicLogLevel_Trace);
    // At trace level the difference is exactly the toString reads, which shows the trace line is
    // built only at that level.
    EXPECT_EQ(accessesOf([&] { presence.clear(); }), quiet + textReads);
    // The last line in the log file holding the marker is parsed into its text, source file name,
    // head and the source line that wrote it.
    const auto written =
        logtest::lastLineWith(fenniclogger::logFilePath(), "PresenceImpl::clear [");
    fenniclogger::reconfigure();
    ASSERT_NE(written.line, 0);
    // The object was new and then cleared, and both give the same toString, so the traced text
    // equals the one captured first.
    EXPECT_EQ(written.text, "PresenceImpl::clear [" + text);
    EXPECT_EQ(written.file, "PresenceImpl");
    EXPECT_THAT(written.head, testing::EndsWith(" fennic-presence-impl PresenceImpl::clear"));
    // The recorded line number must point at the statement in PresenceImpl.cpp that holds the
    // marker literal.
    EXPECT_THAT(logtest::statementAt("services/imp/src/PresenceImpl.cpp", written.line),
                testing::HasSubstr("\"PresenceImpl::clear [\""));
}

TEST_F(ImpTest, StatusTextRules) {
    struct Row {
        bool manual, sharing, meridane, meeting;
        int phoneState, imState;
        const char* message;
        int state;
        bool omit;
        const char* expected;
    };
    // Rows follow precedence. With IsManual off: sharing desktop beats a Meridane meeting, which
    // beats a meeting, which beats phone state 0. IMState 1 adds the Offline prefix, and with none
    // of these set the message is the text. With IsManual on, a set message wins; otherwise the
    // state's name is used. Omit, or a state with no name (5, 9), gives an empty string.
    const Row table[] = {
        {false, true, true, true, 0, 2, "m", 0, false, "Presenting"},
        {false, false, true, true, 0, 2, "m", 0, false, "ZorvexMeeting"},
        {false, false, true, false, 2, 1, "", 0, false, "OfflineZorvexMeeting"},
        {false, false, false, true, 0, 2, "m", 0, false, "InAMeetingOnACall"},
        {false, false, false, true, 0, 1, "m", 0, false, "OfflineInAMeetingOnACall"},
        {false, false, false, true, 2, 2, "m", 0, false, "InAMeeting"},
        {false, false, false, true, 2, 1, "", 0, false, "OfflineInAMeeting"},
        {false, false, false, false, 0, 2, "m", 0, false, "OnACall"},
        {false, false, false, false, 0, 1, "", 0, false, "OfflineOnACall"},
        {false, false, false, false, 2, 2, "m", 0, false, "m"},
        {true, true, true, true, 0, 2, "m", 0, false, "m"},
        {true, true, true, true, 0, 2, "", 2, false, "Dnd"},
        {true, true, false, false, 0, 2, "", 4, false, "Away"},
        {true, false, false, false, 2, 2, "", 1, false, "Busy"},
        {true, false, false, false, 2, 2, "", 0, false, "Available"},
        {true, false, false, false, 2, 2, "", 0, true, ""},
        {true, false, false, false, 2, 2, "", 5, false, ""},
        {true, false, false, false, 2, 2, "", 9, false, ""},
    };
    // One object serves every row. Each row sets every field that decides the text, so no row
    // depends on the one before.
    PresenceImpl p(std::make_shared<UnifiedFactoryWrapperImplOstwick>(factory));
    for (const Row& row : table) {
        SCOPED_TRACE(row.expected);
        p.setIsManual(row.manual);
        p.setSharingDesktop(row.sharing);
        p.setInMeridaneMeeting(row.meridane);
        p.setInMeeting(row.meeting);
        p.setPhoneState(row.phoneState);
        p.setIMState(row.imState);
        p.setMessage(row.message);
        p.setState(PresenceStateEnum::PresenceState(row.state));
        EXPECT_EQ(p.getStatusText(row.omit), row.expected);
    }
}

TEST(CoreUtilsStrings, ConversionsAndComparisons) {
    using namespace TorviCoreUtils;
    const std::string jid = "jürgen.ölz@example.com";
    // Text outside ASCII survives the round trip through wide strings.
    EXPECT_EQ(toString(toWideString(jid)), jid);
    EXPECT_EQ(toWideString("ann@x"), L"ann@x");
    EXPECT_EQ(toString(true), "true");
    EXPECT_EQ(toString(false), "false");
    // Only ASCII letters are lowered; Ü is kept as it is.
    EXPECT_EQ(toLowercase("Phone_MODE Ü"), "phone_mode Ü");
    EXPECT_TRUE(caseInsensitiveStringEquals("Phone_Mode", "pHONE_mODE"));
    EXPECT_FALSE(caseInsensitiveStringEquals("Phone_Mode", "Phone_Mod"));
    // The compare ignores case and returns -1, 0 or 1 here: 'c' before 'd' gives -1, 'b' after 'a'
    // gives 1, and a prefix sorts before the longer string.
    EXPECT_EQ(caseInsensitiveStringCompare("abc", "ABD"), -1);
    EXPECT_EQ(caseInsensitiveStringCompare("B", "a"), 1);
    EXPECT_EQ(caseInsensitiveStringCompare("ab", "AB"), 0);
    EXPECT_LT(caseInsensitiveStringCompare("ab", "abc"), 0);
}

// The framework loads the library by its Windows name and calls the export.
TEST(ImpPlugin, LoadedLibraryRegistersFeatureSet1200) {
    auto factory = std::make_shared<UnifiedFactory>();
    // Loads the library by name and calls the named export. The export must register one adapter
    // under the type and under 1200, provisioned but not started.
    ASSERT_TRUE(factory->loadServicePlugin(L"IMPOstwick.dll", "InjectIMPOstwick"));
    auto byId = factory->getFeatureSet(1200);
    ASSERT_TRUE(byId);
    EXPECT_EQ(factory->getFeatureSetByType<IMPresenceFeatureSet>(), byId);
    auto lifecycle = std::dynamic_pointer_cast<FeatureSetAdapter>(byId);
    ASSERT_TRUE(lifecycle);
    EXPECT_TRUE(lifecycle->IsFeatureSetProvisioned(1200));
    EXPECT_FALSE(lifecycle->IsFeatureSetStarted(1200));
    // The local references are dropped, then forget removes the factory's two entries to the
    // adapter.
    lifecycle.reset();
    byId.reset();
    ImpTest::forget(factory);
}

} // namespace
