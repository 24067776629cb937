// The request messages, read back with expat and compared as trees, and the
// escaping and formatting they are built with.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "xml_request.h"
#include "xml_tree.h"

using namespace mtgxml;
using xmltree::Node;

namespace {

const std::string kNs = "http://www.meridane.com/schemas/2002/06/service";
const std::string kXsi = "http://www.w3.org/2001/XMLSchema-instance";
const std::string kType = "java:com.meridane.service.binding.";

AccountRecord passwordAccount() {
    AccountRecord account;
    account.serverName = L"meet.example:8443";
    account.site = L"s<1";
    account.userID = L"a&b";
    account.password = L"p'w\"";
    account.sessionTicket = L"unused";
    account.IsSSO = 0;
    return account;
}

AccountRecord ssoAccount() {
    AccountRecord account = passwordAccount();
    account.password = L"unused";
    account.sessionTicket = L"T<&>";
    account.IsSSO = 1;
    return account;
}

Node tree(const std::wstring& message) {
    std::optional<Node> node = xmltree::parse(xmltree::utf8(message));
    EXPECT_TRUE(node) << "not well formed:\n" << xmltree::utf8(message);
    return node.value_or(Node{});
}

Node expected(const std::string& text) {
    std::optional<Node> node = xmltree::parse(text);
    EXPECT_TRUE(node) << text;
    return node.value_or(Node{});
}

// The xsi:type of each operation of a message, without the common prefix,
// with the text of each of its children.
std::vector<std::string> operations(const Node& message) {
    std::vector<std::string> out;
    for (const Node& part : message.children) {
        if (part.name != "body")
            continue;
        for (const Node& op : part.children) {
            std::string line;
            for (const auto& [name, value] : op.attributes) {
                if (name == "xsi:type")
                    line = value.substr(value.rfind(kType, 0) == 0 ? kType.size() : 0);
            }
            for (const Node& child : op.children)
                line += " " + child.name + "=" + child.text;
            out.push_back(line);
        }
    }
    return out;
}

const std::string kPasswordHeader = "<header><securityContext><meridaneID>a&amp;b</meridaneID>"
                                    "<password>p&apos;w&quot;</password><siteName>s&lt;1</siteName>"
                                    "<partnerID>RoskeLunDia</partnerID></securityContext></header>";

TEST(XMLRequestTest, TheUserRequestIsTheWholeMessage) {
    std::wstring message = CXMLRequest().BuildGetUserRequest(passwordAccount());
    EXPECT_EQ(0u, message.find(L"<?xml version='1.0' encoding='UTF-8'?>"));
    EXPECT_EQ(expected("<serv:message xmlns:xsi='" + kXsi + "' xmlns:serv='" + kNs +
                       "' xsi:schemaLocation='" + kNs + " " + kNs + "/service.xsd'>" +
                       kPasswordHeader + "<body><bodyContent xsi:type='" + kType +
                       "user.GetUser' xmlns:att='" + kNs + "/user' xsi:schemaLocation='" + kNs +
                       "/user " + kNs + "/user/user.xsd'><meridaneId>a&amp;b</meridaneId>" +
                       "</bodyContent></body></serv:message>"),
              tree(message));
}

TEST(XMLRequestTest, TheSummaryListAsksForHostedAndInvitedSessions) {
    SYSTEMTIME from{2015, 3, 1, 9, 7, 5, 3, 0};
    SYSTEMTIME to{2015, 3, 2, 10, 0, 0, 0, 0};
    std::wstring message = CXMLRequest().BuildListSummarySessionRequest(
        passwordAccount(), FormatSystemTime(from), FormatSystemTime(to));
    auto list = [&](const std::string& who) {
        return "<bodyContent xsi:type='" + kType +
               "ep.LstsummarySession'><serviceTypes><serviceType>Velmora</serviceType>"
               "</serviceTypes><listControl><listMethod>AND</listMethod><maximumNum>500"
               "</maximumNum></listControl><inclAudioOnly>true</inclAudioOnly><recurrence>true"
               "</recurrence>" +
               who +
               "<dateScope><timeZoneID>20</timeZoneID><startDateStart>03/09/2015 07:05:03"
               "</startDateStart><startDateEnd>03/10/2015 00:00:00</startDateEnd></dateScope>"
               "</bodyContent>";
    };
    EXPECT_EQ(expected("<serv:message xmlns:xsi='" + kXsi + "' xmlns:serv='" + kNs + "'>" +
                       kPasswordHeader + "<body>" +
                       list("<hostMeridaneID>a&amp;b</hostMeridaneID>") +
                       list("<invited>true</invited>") + "</body></serv:message>"),
              tree(message));
}

TEST(XMLRequestTest, TheHeaderCarriesThePasswordOrTheTicket) {
    Node withPassword = tree(CXMLRequest().BuildGetOneClickSettingsRequest(passwordAccount()));
    EXPECT_EQ(expected(kPasswordHeader), withPassword.children.at(0));

    std::wstring sso = CXMLRequest().BuildGetOneClickSettingsRequest(ssoAccount());
    EXPECT_NE(std::wstring::npos, sso.find(L"<sessionTicket>T&lt;&amp;&gt;</sessionTicket >"));
    EXPECT_EQ(expected("<header><securityContext><meridaneID>a&amp;b</meridaneID>"
                       "<sessionTicket>T&lt;&amp;&gt;</sessionTicket><siteName>s&lt;1</siteName>"
                       "<partnerID>RoskeLunDia</partnerID></securityContext></header>"),
              tree(sso).children.at(0));
}

TEST(XMLRequestTest, EachRequestHasItsOperationsInOrder) {
    const AccountRecord account = passwordAccount();
    CXMLRequest request;
    struct Case {
        const char* name;
        std::wstring message;
        std::vector<std::string> operations;
    };
    const std::vector<Case> cases = {
        {"one meeting with join URL",
         request.BuildGetMeetingRequest(account, L"111", 1),
         {"meeting.GetMeeting meetingKey=111",
          "meeting.GetjoinurlMeeting sessionKey=111 passRequired=true"}},
        {"one meeting",
         request.BuildGetMeetingRequest(account, L"111", 0),
         {"meeting.GetMeeting meetingKey=111"}},
        {"three meetings with join URLs",
         request.BuildGetMeetingsRequest(account, {L"1", L"2", L"3"}, 7),
         {"meeting.GetMeeting meetingKey=1",
          "meeting.GetjoinurlMeeting sessionKey=1 passRequired=true",
          "meeting.GetMeeting meetingKey=2",
          "meeting.GetjoinurlMeeting sessionKey=2 passRequired=true",
          "meeting.GetMeeting meetingKey=3",
          "meeting.GetjoinurlMeeting sessionKey=3 passRequired=true"}},
        {"three meetings",
         request.BuildGetMeetingsRequest(account, {L"1", L"2", L"3"}, 0),
         {"meeting.GetMeeting meetingKey=1", "meeting.GetMeeting meetingKey=2",
          "meeting.GetMeeting meetingKey=3"}},
        {"session",
         request.BuildGetSessionInfoRequest(account, L"42"),
         {"ep.GetSessionInfo sessionKey=42"}},
        {"site",
         request.BuildGetSiteRequest(account),
         {"site.GetSite", "user.GetUser meridaneId=a&b", "ep.GetAPIVersion"}},
        {"one-click settings",
         request.BuildGetOneClickSettingsRequest(account),
         {"ep.GetOneClickSettings"}},
        {"calendar list",
         request.BuildListCalendarSessionRequest(account, L"f", L"t"),
         {"ep.LstCalendarSession serviceTypes= listControl= inclAudioOnly=true recurrence=true "
          "hostMeridaneID=a&b dateScope=",
          "ep.LstCalendarSession serviceTypes= listControl= inclAudioOnly=true recurrence=true "
          "invited=true dateScope="}},
    };
    for (const Case& c : cases) {
        Node message = tree(c.message);
        EXPECT_EQ(c.operations, operations(message)) << c.name;
        bool userOrSite = std::string(c.name) == "site";
        EXPECT_EQ(userOrSite ? 3u : 2u, message.attributes.size()) << c.name;
    }
}

// Values from the host never change a message's structure.
TEST(XMLRequestTest, ValuesCannotInjectMarkup) {
    const std::wstring hostile = L"1</meetingKey><evil/><meetingKey>2";
    CXMLRequest request;
    EXPECT_EQ((std::vector<std::string>{"meeting.GetMeeting meetingKey=" + xmltree::utf8(hostile)}),
              operations(tree(request.BuildGetMeetingRequest(passwordAccount(), hostile, 0))));
    EXPECT_EQ((std::vector<std::string>{"ep.GetSessionInfo sessionKey=" + xmltree::utf8(hostile)}),
              operations(tree(request.BuildGetSessionInfoRequest(passwordAccount(), hostile))));

    AccountRecord account = ssoAccount();
    account.sessionTicket = L"t</sessionTicket ><password>x</password><sessionTicket>";
    Node context = tree(request.BuildGetUserRequest(account)).children.at(0).children.at(0);
    ASSERT_EQ(4u, context.children.size());
    EXPECT_EQ("sessionTicket", context.children[1].name);
    EXPECT_EQ(xmltree::utf8(account.sessionTicket), context.children[1].text);

    Node list = tree(request.BuildListSummarySessionRequest(passwordAccount(), L"<a>", L"&"));
    const Node& dates = list.children.at(1).children.at(0).children.back();
    EXPECT_EQ("<a>", dates.children.at(1).text);
    EXPECT_EQ("&", dates.children.at(2).text);
}

TEST(XMLRequestTest, EscapingAndFormatting) {
    const std::pair<std::wstring, std::wstring> escapes[] = {
        {L"", L""},
        {L"plain \u00e9", L"plain \u00e9"},
        {L"\"&'<>", L"&quot;&amp;&apos;&lt;&gt;"},
        {std::wstring(L"ab\0<c", 5), L"ab"},
    };
    for (const auto& [text, escaped] : escapes)
        EXPECT_EQ(escaped, EscapeXMLText(text));

    SYSTEMTIME time{987, 12, 0, 31, 23, 59, 58, 999};
    EXPECT_EQ(L"12/31/0987 23:59:58", FormatSystemTime(time));
    EXPECT_EQ(L"https://a&b<c/ZorvexService/XMLService", BuildXMLServiceURL(L"a&b<c"));

    // Longer than the first buffer, and than several doublings of it.
    for (size_t length : {511u, 512u, 513u, 5000u}) {
        std::wstring value(length, L'x');
        EXPECT_EQ(L"[" + value + L"]", FormatWideString(L"[%ls]", value.c_str())) << length;
    }
}

} // namespace
