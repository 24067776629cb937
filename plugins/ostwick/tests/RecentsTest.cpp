// Lync sign-in tracking: the recents pass against a stand-in bridge whose
// observers are called on a thread of its own, as the real dispatcher
// thread does.
#include "FakeLyncHandler.h"
#include "LyncLifecycleManager.h"
#include "PartsSupport.h"

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/ServiceRecords.h>
#include <FennicUnified/Services.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using LyncBridge::LyncContact;
using plugin_test::pump;

using people_test::FakeLyncHandler;

// Lync signs in: the bridge calls its observers on a thread of its own.
void signInOnBridgeThread(FakeLyncHandler& bridge) {
    std::thread bridgeThread([&] { bridge.signIn(); });
    bridgeThread.join();
}

FakeLyncHandler::Contacts someContacts() {
    return {FakeLyncHandler::contact(L"alice@example.com"),
            FakeLyncHandler::contact(L"+15551234;phone-context=dialstring"),
            FakeLyncHandler::contact(L"Bob <bob@example.com>"),
            FakeLyncHandler::contact(L"1 (408) 555-1234")};
}

// A service factory that has no services at all.
class EmptyFactory : public FennicUnified::ServiceFactory {
public:
    std::shared_ptr<FennicUnified::UnifiedService> getService(const std::string&) override {
        return nullptr;
    }
};

std::vector<std::string> addedRecents() {
    std::vector<std::string> added;
    const std::string prefix = "ContactService.addRecent ";
    for (const auto& line : FennicUnified::ServiceRecords::instance().find(prefix))
        added.push_back(line.substr(prefix.size()));
    return added;
}

class Recents : public ::testing::Test {
protected:
    void SetUp() override {
        plugin_test::becomeUserInterfaceThread();
        FennicUnified::ServiceRecords::instance().clear();
        manager->setServiceFactory(FennicUnified::ServiceFactory::getInstance());
        bridge.setContacts(someContacts());
    }
    // The Lync sign-in, then the user interface thread's turn.
    void lyncSignsIn() {
        signInOnBridgeThread(bridge);
        pump();
    }

    FakeLyncHandler bridge;
    std::shared_ptr<LyncLifecycleManager> manager = std::make_shared<LyncLifecycleManager>(&bridge);
};

const std::vector<std::string> kAddresses = {"alice@example.com", "bob@example.com"};

TEST_F(Recents, ScenariosOfClientAndLyncSignIns) {
    struct Step {
        enum { ClientSignIn, LyncSignIn, ListFails, ListWorks } what;
        std::vector<std::string> added; // by this step, once the queue ran
        bool listening;                 // afterwards
    };
    struct Scenario {
        const char* name;
        bool lyncSignedIn; // before the client's sign-in
        std::vector<Step> steps;
        int registrations, listReads;
    } scenarios[] = {
        {"Lync already signed in: recents at once, then never again",
         true,
         {{Step::ClientSignIn, kAddresses, false}, {Step::LyncSignIn, {}, false}},
         1,
         1},
        {"Lync signs in later; a second client sign-in meanwhile registers nothing",
         false,
         {{Step::ClientSignIn, {}, true},
          {Step::ClientSignIn, {}, true},
          {Step::LyncSignIn, kAddresses, false},
          {Step::LyncSignIn, {}, false}},
         1,
         1},
        {"once per client sign-in",
         true,
         {{Step::ClientSignIn, kAddresses, false},
          {Step::LyncSignIn, {}, false},
          {Step::ClientSignIn, kAddresses, false}},
         2,
         2},
        {"a failed pass adds what it got and is repeated at the next Lync sign-in",
         false,
         {{Step::ListFails, {}, false},
          {Step::ClientSignIn, {}, true},
          {Step::LyncSignIn, kAddresses, true},
          {Step::LyncSignIn, kAddresses, true},
          {Step::ListWorks, {}, true},
          {Step::LyncSignIn, kAddresses, false},
          {Step::LyncSignIn, {}, false}},
         1,
         3},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        FakeLyncHandler lync;
        lync.setContacts(someContacts());
        auto subject = std::make_shared<LyncLifecycleManager>(&lync);
        subject->setServiceFactory(FennicUnified::ServiceFactory::getInstance());
        if (scenario.lyncSignedIn)
            signInOnBridgeThread(lync);
        int n = 0;
        for (const auto& step : scenario.steps) {
            SCOPED_TRACE(++n);
            FennicUnified::ServiceRecords::instance().clear();
            switch (step.what) {
            case Step::ClientSignIn:
                subject->InitSigninListener();
                break;
            case Step::LyncSignIn:
                signInOnBridgeThread(lync);
                break;
            case Step::ListFails:
                lync.setContacts(someContacts(), 1);
                break;
            case Step::ListWorks:
                lync.setContacts(someContacts(), 0);
                break;
            }
            pump();
            EXPECT_EQ(addedRecents(), step.added);
            EXPECT_EQ(subject->isListening(), step.listening);
            EXPECT_EQ(lync.liveObservers(), step.listening ? 1u : 0u);
        }
        EXPECT_EQ(lync.registrations(), scenario.registrations);
        EXPECT_EQ(lync.listReads(), scenario.listReads);
        subject->ResetSigninListener();
    }
}

TEST_F(Recents, WithoutAContactServiceNothingIsReadAndTheObserverStays) {
    EmptyFactory empty;
    manager->setServiceFactory(&empty);
    manager->InitSigninListener();
    lyncSignsIn();
    EXPECT_EQ(bridge.listReads(), 0);
    EXPECT_TRUE(manager->isListening());
    manager->setServiceFactory(FennicUnified::ServiceFactory::getInstance());
    lyncSignsIn();
    EXPECT_EQ(addedRecents(), kAddresses);
    EXPECT_FALSE(manager->isListening());
}

// While it listens the observer keeps the manager alive; letting it go (at
// shut-down) frees the manager with its last owner.
TEST_F(Recents, ALetGoObserverNoLongerHoldsTheManager) {
    manager->InitSigninListener();
    std::weak_ptr<LyncLifecycleManager> watch = manager;
    manager->ResetSigninListener();
    manager.reset();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(bridge.liveObservers(), 0u);
    lyncSignsIn(); // the bridge drops the expired observer
    EXPECT_EQ(bridge.listReads(), 0);
}

TEST(ContactAccessors, ReadTheInformationMapAndCopyTheNumbers) {
    LyncContact c = FakeLyncHandler::contact(L"carol@example.com", L"", L"",
                                             {{LyncInfoType_WorkPhone, L"+15550001"}});
    EXPECT_EQ(contactInformation(c.information, LyncInfoType_Uri), L"carol@example.com");
    EXPECT_EQ(contactInformation(c.information, LyncInfoType_EmailAddress), L"");
    auto numbers = contactNumbers(c);
    numbers.clear();
    EXPECT_EQ(c.numbers->size(), 1u); // a copy
    EXPECT_TRUE(contactNumbers(LyncContact{}).empty());
}

} // namespace
