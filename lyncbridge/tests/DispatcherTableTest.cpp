// The dispatcher's table of messages: each message it serves has its own
// name and failure line and says whether it carries a request record; any
// other message is not served and goes to the default window procedure.
#include "MessageOnlyWindow.h"
#include "Requests.h"

#include <FennicLogControl.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using namespace LyncBridge;

TEST(DispatcherTable, EachMessageHasItsOwnNameFailureLineAndRecordKind) {
    const struct {
        UINT message;
        const char* name; // null: not served
        const char* failure;
        bool carriesRecord;
    } cases[] = {
        {kSetPresence, "SetPresence", "Failed to set presence.", false},
        {kGetContactList, "GetContactList", "Failed to get lync contact list.", true},
        {kGetContact, "GetContact", "Failed to get lync contact.", true},
        {kCloseConversation, "CloseConversation", "Failed to close lync conversation.", true},
        {kGetContactNumber, "GetContactNumber",
         "Failed to get phone numbers for givn lync contact.", true},
        {kSetSignOutHandler, "SetSignOutHandler", "Failed to set logout handler.", true},
        {kSetShutDownHandler, "SetShutDownHandler", "Failed to set shutdown handler.", true},
        {kSetSignInHandler, "SetSignInHandler", "Failed to set login handler.", true},
        {kInit, "Init", "Failed to initialize lync model.", false},
        {kNotifyShutDown, "NotifyShutDown", "Failed to call Shutdown observers.", false},
        {kNotifySignIn, "NotifySignIn", "Failed to call SignIn observers.", false},
        {kNotifySignOut, "NotifySignOut", "Failed to call SignOut observers.", false},
        {kIsSignedIn, "IsSignedIn", "Failed to check if LyncModel is signed in.", true},
        {kStartConversation, "StartConversation", "Failed to start Lync IM conversation.", true},
        {kStartWatching, "StartWatching", "Failed to watch presence.", true},
        {kStopWatching, "StopWatching", "Failed to stop watching presence.", true},
        {kRegisterForPresenceEvents, "RegisterForPresenceEvents",
         "Failed to register for presence.", true},
        {kGetSelfPresence, "GetSelfPresence", "Failed to get lync self presence.", true},
        {kIsCustomPresenceEnabled, "IsCustomPresenceEnabled",
         "Failed to get Lync is custom presence information.", true},
        {kEnqueueForPresenceWatching, "EnqueueForPresenceWatching",
         "Failed to enqueue for presence watching.", true},
        {kGetSelfContactUri, "GetSelfContactUri", "Failed to get lync self contact uri.", true},
        {kRegisterForSelfpresenceEvents, "RegisterForSelfpresenceEvents",
         "Failed to register for self-presence.", true},
        // Messages around and inside the range that the dispatcher does not serve.
        {kUnused, nullptr, nullptr, false},
        {WM_USER + 100, nullptr, nullptr, false},
        {WM_USER + 124, nullptr, nullptr, false},
        {WM_USER, nullptr, nullptr, false},
        {WM_NULL, nullptr, nullptr, false},
    };
    std::set<std::string> names, failures;
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "message WM_USER+" << (c.message - WM_USER));
        const DispatcherEntry* entry = findDispatcherEntry(c.message);
        if (!c.name) {
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->message, c.message);
        EXPECT_STREQ(entry->name, c.name);
        EXPECT_STREQ(entry->failure, c.failure);
        EXPECT_EQ(entry->carriesRecord, c.carriesRecord);
        EXPECT_NE(entry->serve, nullptr);
        EXPECT_TRUE(names.insert(entry->name).second);
        EXPECT_TRUE(failures.insert(entry->failure).second);
    }
}

// A request message whose number names no waiting request is refused by
// name, and its work is not done; a message the dispatcher does not serve
// is neither refused nor failed.
TEST(DispatcherTable, RefusesUnknownRequestsAndPassesOtherMessagesOn) {
    fenniclogger::FennicLogCapture capture;
    EXPECT_EQ(MessageOnlyWindow::MessageWindowProc(nullptr, kGetSelfContactUri, 0, 12345), 0);
    const auto refused = capture.find("Refused message");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].text, "Refused message " + std::to_string(kGetSelfContactUri) +
                                   " (GetSelfContactUri): it names no waiting request.");
    EXPECT_TRUE(capture.find("Failed to").empty());

    capture.clear();
    for (UINT message : {static_cast<UINT>(kUnused), static_cast<UINT>(WM_USER + 124)})
        MessageOnlyWindow::MessageWindowProc(nullptr, message, 0, 12345);
    EXPECT_TRUE(capture.lines().empty());
}

} // namespace
