// The adapter driven as the framework drives it: through the presence, IM and
// meeting services of a factory that feature set 1200 joined, with the work
// on the services dispatcher and Lync behind the scripted bridge.
#include "FakeLyncBridge.h"
#include "PresenceAdapterOstwick.h"

#include <FennicUnified/BusinessObjects.h>
#include <FennicUnified/IMPresenceFeatureSet.h>
#include <FennicUnified/ServiceRecords.h>
#include <FennicUnified/Services.h>
#include <FennicUnified/UnifiedFactory.h>

#include <gtest/gtest.h>

#include <typeinfo>

using namespace FennicUnified;

namespace {

struct FrameworkTest : ::testing::Test {
    void SetUp() override {
        bridge.reset();
        bridge.setSignedIn(true);
        factory->getServicesDispatcher()->setManualDrain(true);
        auto add = [&](auto service) {
            factory->registerService(typeid(*service).name(), service);
        };
        add(config);
        add(contacts);
        add(presence);
        add(im);
        add(meetings);
        factory->registerFeatureSet(typeid(ConfigFeatureSet).name(),
                                    std::make_shared<ConfigFeatureSet>(config));
        InjectIMPOstwick(factory);
        auto adapter = std::dynamic_pointer_cast<FeatureSetAdapter>(factory->getFeatureSet(1200));
        ASSERT_TRUE(adapter);
        adapter->StartFeatureSet(1200, nullptr);
    }
    void TearDown() override {
        factory->getServicesDispatcher()->runPending();
        // The registry, the adapter and the presence objects on the contacts
        // hold each other, as in the framework where all live until the
        // process ends; the test parts them.
        factory->registerFeatureSet(typeid(IMPresenceFeatureSet).name(), nullptr);
        factory->registerFeatureSet(typeid(ConfigFeatureSet).name(), nullptr);
        factory->registerFeatureSet(1200u, nullptr);
        for (const char* name : {typeid(ConfigService).name(), typeid(ContactService).name(),
                                 typeid(PresenceService).name(),
                                 typeid(InstantMessageConversationService).name(),
                                 typeid(MeetingService).name()})
            factory->registerService(name, nullptr);
        bridge.reset();
    }
    std::size_t drain() { return factory->getServicesDispatcher()->runPending(); }
    static size_t recorded(const std::string& line) {
        return ServiceRecords::instance().find(line).size();
    }

    FakeLyncBridge& bridge = FakeLyncBridge::instance();
    std::shared_ptr<UnifiedFactory> factory = std::make_shared<UnifiedFactory>();
    std::shared_ptr<ConfigService> config = std::make_shared<ConfigService>();
    std::shared_ptr<ContactService> contacts = std::make_shared<ContactService>(factory);
    std::shared_ptr<PresenceService> presence = std::make_shared<PresenceService>(factory);
    std::shared_ptr<InstantMessageConversationService> im =
        std::make_shared<InstantMessageConversationService>(factory);
    std::shared_ptr<MeetingService> meetings = std::make_shared<MeetingService>(factory);
};

// A watched contact gets the adapter's presence object and is watched in
// Lync on the dispatcher; what Lync reports reaches the contact, its
// observers and the records; the end of the watch reaches Lync too.
TEST_F(FrameworkTest, PresenceOfAWatchedContactComesFromLyncThroughTheAdapter) {
    auto anna = contacts->findOrCreateContact("anna@example.com");
    presence->watchContact(anna, true);
    ASSERT_TRUE(anna->getPresenceObject());
    EXPECT_TRUE(bridge.calls().empty()); // nothing waits for Lync on the caller's thread
    EXPECT_EQ(drain(), 1u);
    EXPECT_EQ(bridge.calls(), std::vector<std::wstring>{L"StartWatching anna@example.com"});

    int observed = 0;
    auto registration = anna->getPresenceObject()->getNotifiers()->getPresenceNotifier()->addObserver(
        [&] { ++observed; });
    bridge.reportPresence(L"sip:anna@example.com", PresenceStateEnum::Away, L"Out to lunch");
    EXPECT_EQ(drain(), 1u);
    EXPECT_EQ(observed, 1);
    EXPECT_EQ(anna->getPresence(), PresenceStateEnum::Away);
    EXPECT_EQ(anna->getPresenceObject()->getMessage(), "Out to lunch");
    EXPECT_EQ(
        recorded("PresenceService.presenceChanged anna@example.com state=Away message=Out to lunch"),
        1u);

    // Watched again: the same presence object.
    auto object = anna->getPresenceObject();
    presence->watchContact(anna, true);
    EXPECT_EQ(anna->getPresenceObject(), object);
    presence->watchContact(anna, false);
    drain();
    EXPECT_EQ(bridge.calls().back(), L"StopWatching anna@example.com");
}

// The chat menu's chat and a meeting invitation go to the adapter's chat
// subset on the dispatcher: a Lync conversation, and the invitation as Lync
// IM text when the setting allows it.
TEST_F(FrameworkTest, ChatsAndInvitationsBecomeLyncConversations) {
    im->startP2PChat("bob@example.com");
    EXPECT_TRUE(bridge.calls().empty());
    drain();
    EXPECT_EQ(bridge.calls(), std::vector<std::wstring>{L"StartConversation bob@example.com|"});

    EXPECT_FALSE(meetings->inviteToMeeting("bob@example.com")); // no meeting yet
    ASSERT_TRUE(meetings->startInstantMeeting("LyncMeeting", nullptr));
    const std::string url = meetings->joinUrl();
    EXPECT_EQ(url.rfind("https://", 0), 0u);
    bridge.reset();
    bridge.setSignedIn(true);
    EXPECT_TRUE(meetings->inviteToMeeting("bob@example.com"));
    drain();
    EXPECT_TRUE(bridge.calls().empty()) << "the setting is off";

    config->setConfigValue(L"SendMeetingInviteUsingLyncIM", L"true");
    EXPECT_TRUE(meetings->inviteToMeeting("bob@example.com"));
    drain();
    ASSERT_EQ(bridge.calls().size(), 1u);
    const std::wstring sent = bridge.calls()[0];
    const std::wstring expected = L"StartConversation bob@example.com|You are invited to a "
                                  L"following meeting: " +
                                  std::wstring(url.begin(), url.end()) +
                                  L"\nMeetings topic: Instant meeting\nStart time: ";
    EXPECT_EQ(sent.substr(0, expected.size()), expected);
    EXPECT_EQ(recorded("InstantMessageConversationService.sendMeetingInvitation bob@example.com "
                       "code=143"),
              2u);
}

} // namespace
