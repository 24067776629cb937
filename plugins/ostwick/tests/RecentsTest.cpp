// Lync sign-in tracking: the recents pass against a bridge whose observers
// are called on a thread of its own, as the real dispatcher thread does.
#include "LyncLifecycleManager.h"
#include "PartsSupport.h"

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/ServiceRecords.h>
#include <FennicUnified/Services.h>

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace {

using LyncBridge::LyncContact;
using plugin_test::pump;

LyncContact contact(const std::wstring& address) {
    LyncContact c;
    c.information[LyncInfoType_Uri] = address;
    c.information[LyncInfoType_DisplayName] = L"Someone";
    c.numbers = std::make_shared<LyncBridge::LyncContactNumbers>();
    return c;
}

// The bridge's sign-in observers and contact list; everything else is
// unused by the manager and does nothing.
class FakeBridge : public LyncBridge::ILyncModelHandler {
public:
    std::vector<LyncContact> contacts;
    int listResult = 0;
    int registrations = 0;
    int listReads = 0;

    // Lync signs in: every live observer is called on the bridge's thread.
    void signIn() {
        signedIn_ = true;
        std::vector<std::shared_ptr<LyncBridge::LyncEventObserver>> live;
        {
            std::lock_guard guard(lock_);
            std::erase_if(observers_, [](const auto& o) { return o.expired(); });
            for (const auto& o : observers_)
                live.push_back(o.lock());
        }
        callOnBridgeThread(live);
    }
    size_t liveObservers() {
        std::lock_guard guard(lock_);
        return size_t(std::count_if(observers_.begin(), observers_.end(),
                                    [](const auto& o) { return !o.expired(); }));
    }

    void SetSignInHandler(std::weak_ptr<LyncBridge::LyncEventObserver> observer) override {
        ++registrations;
        {
            std::lock_guard guard(lock_);
            observers_.push_back(observer);
        }
        if (signedIn_) {
            if (auto live = observer.lock())
                callOnBridgeThread({live});
        }
    }
    int GetContactList(std::shared_ptr<std::vector<LyncContact>> list) override {
        ++listReads;
        list->insert(list->end(), contacts.begin(), contacts.end());
        return listResult;
    }

    void Init() override {}
    LyncContact GetContact(const std::wstring&) override { return {}; }
    std::shared_ptr<LyncBridge::LyncContactNumbers> GetContactNumber(const std::wstring&) override {
        return nullptr;
    }
    std::wstring GetSelfContactUri() override { return {}; }
    void StartConversation(const std::vector<std::wstring>&, const std::wstring&) override {}
    void StartConversation(const std::wstring&, const std::wstring&) override {}
    void CloseConversation(const std::vector<std::wstring>&) override {}
    void CloseConversation(const std::wstring&) override {}
    void SetPresence(int) override {}
    void StartWatching(const std::wstring&) override {}
    void StopWatching(const std::wstring&) override {}
    void RegisterForPresenceEvents(std::weak_ptr<LyncBridge::PresenceObserver>) override {}
    void RegisterForSelfpresenceEvents(std::weak_ptr<LyncBridge::SelfPresenceObserver>) override {}
    void EnqueueForPresenceWatching(const std::wstring&) override {}
    LyncBridge::LyncPresenceStateEnum::LyncPresenceState GetSelfPresence() override {
        return LyncBridge::LyncPresenceStateEnum::Unknown;
    }
    bool IsCustomPresenceEnabled() override { return false; }
    void SetSignOutHandler(std::weak_ptr<LyncBridge::LyncEventObserver>) override {}
    void SetShutDownHandler(std::weak_ptr<LyncBridge::LyncEventObserver>) override {}
    bool IsSignedIn() override { return signedIn_; }

private:
    static void
    callOnBridgeThread(std::vector<std::shared_ptr<LyncBridge::LyncEventObserver>> live) {
        std::thread bridgeThread([&] {
            for (const auto& observer : live)
                (*observer)();
        });
        bridgeThread.join();
    }

    std::mutex lock_;
    std::vector<std::weak_ptr<LyncBridge::LyncEventObserver>> observers_;
    bool signedIn_ = false;
};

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
        bridge.contacts = {contact(L"alice@example.com"),
                           contact(L"+15551234;phone-context=dialstring"),
                           contact(L"Bob <bob@example.com>"), contact(L"1 (408) 555-1234")};
    }
    // The Lync sign-in, then the user interface thread's turn.
    void lyncSignsIn() {
        bridge.signIn();
        pump();
    }

    FakeBridge bridge;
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
        FakeBridge lync;
        lync.contacts = bridge.contacts;
        auto subject = std::make_shared<LyncLifecycleManager>(&lync);
        subject->setServiceFactory(FennicUnified::ServiceFactory::getInstance());
        if (scenario.lyncSignedIn)
            lync.signIn();
        int n = 0;
        for (const auto& step : scenario.steps) {
            SCOPED_TRACE(++n);
            FennicUnified::ServiceRecords::instance().clear();
            switch (step.what) {
            case Step::ClientSignIn:
                subject->InitSigninListener();
                break;
            case Step::LyncSignIn:
                lync.signIn();
                break;
            case Step::ListFails:
                lync.listResult = 1;
                break;
            case Step::ListWorks:
                lync.listResult = 0;
                break;
            }
            pump();
            EXPECT_EQ(addedRecents(), step.added);
            EXPECT_EQ(subject->isListening(), step.listening);
            EXPECT_EQ(lync.liveObservers(), step.listening ? 1u : 0u);
        }
        EXPECT_EQ(lync.registrations, scenario.registrations);
        EXPECT_EQ(lync.listReads, scenario.listReads);
        subject->ResetSigninListener();
    }
}

TEST_F(Recents, WithoutAContactServiceNothingIsReadAndTheObserverStays) {
    EmptyFactory empty;
    manager->setServiceFactory(&empty);
    manager->InitSigninListener();
    lyncSignsIn();
    EXPECT_EQ(bridge.listReads, 0);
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
    EXPECT_EQ(bridge.listReads, 0);
}

TEST(ContactAccessors, ReadTheInformationMapAndCopyTheNumbers) {
    LyncContact c = contact(L"carol@example.com");
    c.numbers->push_back({LyncInfoType_WorkPhone, L"+15550001"});
    EXPECT_EQ(contactInformation(c.information, LyncInfoType_Uri), L"carol@example.com");
    EXPECT_EQ(contactInformation(c.information, LyncInfoType_EmailAddress), L"");
    auto numbers = contactNumbers(c);
    numbers.clear();
    EXPECT_EQ(c.numbers->size(), 1u); // a copy
    EXPECT_TRUE(contactNumbers(LyncContact{}).empty());
}

} // namespace
