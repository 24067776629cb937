// The chat subset: which command codes reach Lync under which conditions,
// the three invitation text forms and entity decoding.
#include "FakeLyncBridge.h"
#include "P2PChatFeatureSubsetOstwick.h"

#include <FennicLogControl.h>
#include <FennicUnified/Services.h>

#include <gtest/gtest.h>

#include <cstring>

using namespace FennicUnified;
using namespace FennicUnified::ChatText;

namespace {

const std::string kLinkContent = "Join at https://m.example/j/1 <b>now</b>";
const std::wstring kLinkText = L"You are invited to a following meeting.\nJoinURL: "
                               L"https://m.example/j/1 ";
const std::string kTaggedContent = "<JoinURL>https://m.example/j/2</JoinURL>"
                                   "<MeetingTopic>Plan</MeetingTopic><StartTime>9:00</StartTime>";
const std::wstring kTaggedText = L"You are invited to a following meeting: "
                                 L"https://m.example/j/2\nMeetings topic: Plan\nStart time: 9:00";
const std::string kParamContent = "a\x11Topic\x11"
                                  "c\x11"
                                  "d\x11https://m.example/j/3\x11"
                                  "f";
const std::wstring kParamText = L"You are invited to a following meeting.\nJoin: "
                                L"https://m.example/j/3\nMeetingTopic: Topic";

// What the bridge records for a conversation opened with ann@x.
std::vector<std::wstring> toAnn(const std::wstring& text) {
    return {L"StartConversation ann@x|" + text};
}

struct ChatTest : ::testing::Test {
    void SetUp() override {
        bridge.reset();
        fenniclogger::setLevel("impostwick.imp.P2PChatFeatureSubset", FennicLogLevel_Debug);
    }
    void TearDown() override { bridge.reset(); }
    FakeLyncBridge& bridge = FakeLyncBridge::instance();
    fenniclogger::FennicLogCapture log;
};

TEST_F(ChatTest, CommandDispatchTable) {
    struct Case {
        int code;
        bool signedIn, service;
        const char* gate; // nullptr: the key is not set
        std::string content;
        std::vector<std::wstring> sent;
        const char* logged;
    } cases[] = {
        {0, true, true, "false", "", toAnn(L""), "IM recieved for uri = ann@x"},
        {0, true, false, "true", "", {}, "ConfigService is NULL."},
        {0, false, true, "true", "", {}, "Lync is not signed in. Can not start conversation."},
        {4, true, true, "TRUE", kLinkContent, toAnn(kLinkText), "exit"},
        {4, true, true, "false", kLinkContent, {}, "exit"},
        // The switch reads as the client's other booleans: a policy DWORD 1
        // is "1".
        {4, true, true, "1", kLinkContent, toAnn(kLinkText), "exit"},
        {4, true, true, " Yes ", kLinkContent, toAnn(kLinkText), "exit"},
        {4, true, true, "0", kLinkContent, {}, "exit"},
        {4, true, true, "2", kLinkContent, {}, "exit"},
        {4, true, true, nullptr, kLinkContent, {}, "exit"},
        {4, true, false, "true", kLinkContent, {}, "ConfigService is NULL."},
        {4, false, true, "true", kLinkContent, {}, "Lync is not signed in."},
        {140, true, true, "true", kParamContent, toAnn(kParamText), "exit"},
        {142, true, true, "true", kTaggedContent, toAnn(kTaggedText), "exit"},
        {143, true, true, "true", kTaggedContent, toAnn(kTaggedText), "exit"},
        {143, true, true, "false", kTaggedContent, {}, "exit"},
        {7, true, false, "true", "", {}, "Meetings cancel invite recieved for uri = ann@x"},
        {109, true, true, "true", kLinkContent, {}, "cmd: IMCMD_WORKSPACE_INVITATION"},
        {9, true, true, "true", kLinkContent, {}, "cmd: , cmdContent"},
        // Unreadable invitations are not sent to the contact.
        {4, true, true, "true", "no link here", {}, "Invalid message format!"},
        {142, true, true, "true", "<JoinURL/>", {}, "Invalid message format!"},
        {140,
         true,
         true,
         "true",
         "a\x11"
         "b",
         {},
         "param size less than 6"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("code " + std::to_string(c.code) + " content " + c.content);
        bridge.reset();
        log.clear();
        bridge.setSignedIn(c.signedIn);
        std::shared_ptr<ConfigService> config;
        if (c.service) {
            config = std::make_shared<ConfigService>();
            if (c.gate)
                config->setConfigValue(L"SendMeetingInviteUsingLyncIM",
                                       std::wstring(c.gate, c.gate + std::strlen(c.gate)));
        }
        P2PChatFeatureSubsetOstwick chat(config);
        chat.SendInstantMessageCommand("ann@x", c.code, c.content, "", true, nullptr);
        EXPECT_EQ(bridge.calls(), c.sent);
        EXPECT_TRUE(log.contains(c.logged)) << c.logged;
        if (!c.signedIn) {
            EXPECT_FALSE(log.contains("exit"));
        }
    }
}

TEST_F(ChatTest, LinkForm) {
    struct Case {
        std::string content;
        std::wstring text; // empty: unreadable
    } cases[] = {
        {kLinkContent, kLinkText},
        {"http://a<", L"You are invited to a following meeting.\nJoinURL: http://a"},
        {"<b>http://a</b>", L""},
        {"http://a only", L""},
        {"", L""},
    };
    for (const Case& c : cases) {
        std::wstring text = L"stale";
        EXPECT_EQ(linkInvitation(c.content, text), !c.text.empty()) << c.content;
        EXPECT_EQ(text, c.text) << c.content;
    }
}

TEST_F(ChatTest, TaggedForm) {
    const std::string topicAndTime =
        "<MeetingTopic>T &amp; U</MeetingTopic><StartTime>10:00</StartTime>";
    struct Case {
        std::string content;
        std::wstring text;
    } cases[] = {
        {kTaggedContent, kTaggedText},
        {"<JoinURL/>" + topicAndTime,
         L"You are invited to a following meeting: \nMeetings topic: T &amp; U\nStart time: "
         L"10:00"},
        {"</JoinURL>x<JoinURL>" + topicAndTime, L""},
        {"<JoinURL>u</JoinURL><MeetingTopic>T</MeetingTopic>", L""},
        {"<JoinURL>u</JoinURL><StartTime>1</StartTime>", L""},
        {"<StartTime></StartTime><JoinURL></JoinURL><MeetingTopic></MeetingTopic>",
         L"You are invited to a following meeting: \nMeetings topic: \nStart time: "},
        {"", L""},
    };
    for (const Case& c : cases) {
        std::wstring text;
        EXPECT_EQ(taggedInvitation(c.content, text), !c.text.empty()) << c.content;
        EXPECT_EQ(text, c.text) << c.content;
    }
}

TEST_F(ChatTest, ParameterForm) {
    struct Case {
        std::string content;
        std::wstring text;
    } cases[] = {
        {kParamContent, kParamText},
        // Runs of separators and separators at the ends give no fields.
        {"\x11\x11"
         "a\x11Topic\x11\x11"
         "c\x11"
         "d\x11J\x11"
         "f\x11"
         "g\x11",
         L"You are invited to a following meeting.\nJoin: J\nMeetingTopic: Topic"},
        {"a\x11T &amp;amp; &lt;x&gt;\x11"
         "c\x11"
         "d\x11q=&quot;1&quot;&apos;\x11"
         "f",
         L"You are invited to a following meeting.\nJoin: q=\"1\"'\nMeetingTopic: T &amp; <x>"},
        {"a\x11"
         "b\x11"
         "c\x11"
         "d\x11"
         "e",
         L""},
        {"\x11\x11\x11", L""},
        {"", L""},
    };
    for (const Case& c : cases) {
        std::wstring text;
        EXPECT_EQ(parameterInvitation(c.content, text), !c.text.empty());
        EXPECT_EQ(text, c.text);
    }
}

TEST_F(ChatTest, EntityDecodingIsOnePass) {
    struct Case {
        std::wstring in, out;
    } cases[] = {
        {L"&lt;&gt;&quot;&apos;&amp;", L"<>\"'&"},
        {L"&amp;amp;", L"&amp;"},
        {L"&amp;lt;", L"&lt;"},
        {L"&&lt;&", L"&<&"},
        {L"&unknown; &am", L"&unknown; &am"},
        {L"", L""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeEntities(c.in), c.out);
}

TEST_F(ChatTest, NamesAndInertOperations) {
    EXPECT_STREQ(commandName(0), "IMCMD_DESKTOPSHARE_INVITATION");
    EXPECT_STREQ(commandName(140), "IMCMD_ZORVEXMEETING_INVITATE_ATTENDEES_");
    EXPECT_STREQ(commandName(4022), "CHATCMD_ZORVEX_AUDIO_CONF_ENDED");
    EXPECT_STREQ(commandName(9), "");
    EXPECT_STREQ(commandName(-1), "");
    EXPECT_STREQ(chatStateName(3), "Composing");
    EXPECT_STREQ(chatStateName(5), "");

    bridge.setSignedIn(true);
    P2PChatFeatureSubsetOstwick chat(std::make_shared<ConfigService>());
    EXPECT_EQ(chat.GenerateXMPPId(), "OK");
    chat.SendInstantMessage("ann@x", "hello", "t", nullptr);
    chat.SendChatState("ann@x", 4, true);
    chat.SetKnownInstantMessageCommandCodes(std::make_shared<std::vector<int>>(3, 0));
    chat.SetIMCommandCodesToHandleAsMessage(nullptr);
    EXPECT_TRUE(bridge.calls().empty());
    EXPECT_TRUE(log.contains("jid: ann@x, chatStateValue: Paused, isP2P: true"));
    EXPECT_TRUE(log.contains("codes: 3"));
    EXPECT_TRUE(log.contains("PresenceAdapter::SetIMCommandCodesToHandleAsMessage: exit"));
}

} // namespace
