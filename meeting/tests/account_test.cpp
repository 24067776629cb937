// The account text: what passes, what fails with which trace line, and the
// secrets that no trace line shows.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <mtgtrace/MtgTrace.h>

#include "meeting_api.h"

using namespace mtgxml;

namespace {

std::wstring account(const std::wstring& isSSO, const std::wstring& password,
                     const std::wstring& ticket,
                     const std::wstring& userID = L"<userID>u1</userID>") {
    return L"<accountInfo><serverName>srv</serverName><site>st</site>" + userID + isSSO + password +
           ticket + L"</accountInfo>";
}

class AccountTest : public testing::Test {
protected:
    void SetUp() override {
        previousLevel_ = ZORVEXSETTRACELEVEL(1);
        mtgtrace::takeRecords();
    }
    void TearDown() override { ZORVEXSETTRACELEVEL(previousLevel_); }

    int previousLevel_ = 1;
};

TEST_F(AccountTest, AccountsPassOrFailWithTheirTraceLine) {
    const std::wstring pw = L"<password>pw</password>";
    const std::wstring ticket = L"<sessionTicket>tk</sessionTicket>";
    const std::wstring masked = L"<password>******</password>";
    const std::wstring maskedTicket = L"<sessionTicket>******</sessionTicket>";
    struct Case {
        const char* name;
        std::wstring text;
        int result;
        int isSSO;
        std::wstring line; // the trace line's message and text; "" when none
    };
    const std::vector<Case> cases = {
        {"password account", account(L"", pw, L""), 1, 0, L""},
        {"TRUE", account(L"<IsSSO>TRUE</IsSSO>", L"", ticket), 1, 1, L""},
        {"true", account(L"<IsSSO>true</IsSSO>", L"", ticket), 1, 1, L""},
        {"tRuE", account(L"<IsSSO>tRuE</IsSSO>", L"", ticket), 1, 1, L""},
        {"yes is not single sign-on", account(L"<IsSSO>yes</IsSSO>", pw, ticket), 1, 0, L""},
        {"1 is not single sign-on", account(L"<IsSSO>1</IsSSO>", pw, L""), 1, 0, L""},
        {"empty IsSSO needs a password", account(L"<IsSSO/>", L"", ticket), 0, 0,
         L"SSO not match, xml: " + account(L"<IsSSO/>", L"", maskedTicket)},
        {"single sign-on without a ticket", account(L"<IsSSO>True</IsSSO>", pw, L""), 0, 1,
         L"SSO not match, xml: " + account(L"<IsSSO>True</IsSSO>", masked, L"")},
        {"missing userID", account(L"", pw, L"", L""), 0, 0,
         L"account is empty, xml: " + account(L"", masked, L"", L"")},
        {"malformed", L"<accountInfo><userID>u1</accountInfo>", 0, 0,
         L"parse account info failed, xml: <accountInfo><userID>u1</accountInfo>"},
        {"malformed with a password", L"<accountInfo><password>pw</password>", 0, 0,
         L"parse account info failed, xml: <accountInfo>" + masked},
        {"password left open", L"<accountInfo><password>pw", 0, 0,
         L"parse account info failed, xml: <accountInfo><password>******"},
        {"ticket left open", L"<accountInfo><IsSSO>true</IsSSO><sessionTicket>tk", 0, 0,
         L"parse account info failed, xml: <accountInfo><IsSSO>true</IsSSO><sessionTicket>******"},
    };
    for (const Case& c : cases) {
        AccountRecord record;
        EXPECT_EQ(c.result, CMeetingApi::ParseAccountInfo(c.text, record)) << c.name;
        std::vector<mtgtrace::Record> lines = mtgtrace::takeRecords();
        if (c.line.empty()) {
            EXPECT_TRUE(lines.empty()) << c.name;
            EXPECT_EQ(c.isSSO, record.IsSSO) << c.name;
            EXPECT_EQ(L"srv", record.serverName) << c.name;
            EXPECT_EQ(L"st", record.site) << c.name;
            EXPECT_EQ(L"u1", record.userID) << c.name;
            continue;
        }
        ASSERT_EQ(1u, lines.size()) << c.name;
        EXPECT_EQ(8, lines[0].level) << c.name;
        EXPECT_EQ(L"CMeetingApi::ParseAccountInfo " + c.line, lines[0].text) << c.name;
    }
}

TEST_F(AccountTest, TheRecordHoldsTheLastAccountsUnescapedValues) {
    AccountRecord record;
    ASSERT_EQ(1, CMeetingApi::ParseAccountInfo(
                     L"<accountInfo><serverName>old</serverName><site>s</site><userID>u</userID>"
                     L"<password>p</password></accountInfo>\n"
                     L"<accountInfo><serverName>h:1</serverName><site>a&amp;b</site>"
                     L"<userID>&lt;u&gt;</userID><sessionTicket>t</sessionTicket>"
                     L"<IsSSO>true</IsSSO></accountInfo>",
                     record));
    EXPECT_EQ(L"h:1", record.serverName);
    EXPECT_EQ(L"a&b", record.site);
    EXPECT_EQ(L"<u>", record.userID);
    EXPECT_EQ(L"", record.password) << "the first account's values are cleared";
    EXPECT_EQ(L"t", record.sessionTicket);
    EXPECT_EQ(1, record.IsSSO);
}

TEST_F(AccountTest, MaskingCoversEveryPairAndOnlyWholeElements) {
    struct Case {
        std::wstring text;
        std::wstring opening;
        std::wstring closing;
        std::wstring masked;
    };
    const std::vector<Case> cases = {
        {L"a<password>x</password>b", L"<password>", L"</password>",
         L"a<password>******</password>b"},
        // An element left open hides the rest of the text.
        {L"<password>x", L"<password>", L"</password>", L"<password>******"},
        {L"</password><password>x", L"<password>", L"</password>", L"</password><password>******"},
        {L"<password>1</password><password>2<a/>", L"<password", L"</password",
         L"<password>******</password><password>******"},
        {L"<password x='1", L"<password", L"</password", L"<password******"},
        {L"<password x='1'</password>", L"<password", L"</password", L"<password******</password>"},
        {L"<password", L"<password", L"</password", L"<password"},
        {L"<password>1</password><password>2</password>", L"<password>", L"</password>",
         L"<password>******</password><password>******</password>"},
        {L"<password a='1'>x</password >", L"<password", L"</password",
         L"<password a='1'>******</password >"},
        {L"<passwordHint>h</passwordHint><password/>", L"<password", L"</password",
         L"<passwordHint>h</passwordHint><password/>"},
        {L"<sessionTicket>t</sessionTicket >", L"<sessionTicket", L"</sessionTicket",
         L"<sessionTicket>******</sessionTicket >"},
        // Any letter case, any namespace prefix, attributes or none.
        {L"<PASSWORD>hunter2</PASSWORD>", L"<password", L"</password",
         L"<PASSWORD>******</PASSWORD>"},
        {L"<a:password xmlns:a='urn:x'>hunter2</a:password>", L"<password", L"</password",
         L"<a:password xmlns:a='urn:x'>******</a:password>"},
        {L"<PASSWORD>hunter2", L"<password>", L"</password>", L"<PASSWORD>******"},
        {L"<a:password x='1'>hunter2", L"<password", L"</password", L"<a:password x='1'>******"},
        {L"<a:Password>x</b:PassWord>y", L"<password", L"</password",
         L"<a:Password>******</b:PassWord>y"},
        {L"<s:SESSIONTICKET\n>t</s:sessionticket>", L"<sessionTicket", L"</sessionTicket",
         L"<s:SESSIONTICKET\n>******</s:sessionticket>"},
        // Other names that begin or end alike are not secrets.
        {L"<a:passwordHint>h</a:passwordHint><oldpassword>o</oldpassword><a:password/>",
         L"<password", L"</password",
         L"<a:passwordHint>h</a:passwordHint><oldpassword>o</oldpassword><a:password/>"},
        {L"<password>x</passwordHint>y</password>", L"<password", L"</password",
         L"<password>******</password>"},
        {L"", L"<password>", L"</password>", L""},
    };
    for (const Case& c : cases) {
        std::wstring out = L"stale";
        CMeetingApi::MaskTagValue(c.text, c.opening, c.closing, out);
        EXPECT_EQ(c.masked, out) << std::string(c.text.begin(), c.text.end());
    }
}

// Whatever shape an account text has, the trace line of its refusal shows
// neither the password nor the session ticket.
TEST_F(AccountTest, NoSecretInAnyTraceLine) {
    const std::wstring password = L"S3cr3t-pw";
    const std::wstring ticket = L"T1ck3t-sso";
    const std::wstring texts[] = {
        L"<accountInfo><serverName>s</serverName><password>" + password,
        L"<accountInfo><password>" + password + L"</password",
        L"<accountInfo><password>" + password + L"</password></accountInfo>trailing",
        L"<accountInfo><password x=\"1\">" + password,
        L"<accountInfo><password " + password,
        L"<accountInfo>\n<password\n>" + password + L"\n</password\n></accountInfo>",
        L"<accountInfo><password><![CDATA[" + password + L"]]></password></accountInfo>",
        L"<accountInfo><password>x</password><password>" + password,
        L"<accountInfo><sessionTicket>" + ticket + L"</sessionTicket><password>" + password,
        L"<accountInfo><IsSSO>true</IsSSO><sessionTicket>" + ticket,
        L"<accountInfo><serverName>s</serverName><site>t</site><userID>u</userID><IsSSO>TRUE"
        L"</IsSSO><password>" +
            password + L"</password></accountInfo>",
        L"<password>" + password + L"</password>",
        L"<accountInfo><PASSWORD>" + password,
        L"<accountInfo><a:password xmlns:a=\"urn:a\">" + password + L"</a:password>",
        L"<accountInfo><Password>" + password + L"</PassWord></accountInfo>",
        L"<accountInfo><IsSSO>TRUE</IsSSO><x:SessionTicket id='1'>" + ticket,
    };
    for (const std::wstring& text : texts) {
        AccountRecord record;
        EXPECT_EQ(0, CMeetingApi::ParseAccountInfo(text, record));
        std::vector<mtgtrace::Record> lines = mtgtrace::takeRecords();
        ASSERT_EQ(1u, lines.size());
        EXPECT_EQ(std::wstring::npos, lines[0].text.find(password))
            << std::string(lines[0].text.begin(), lines[0].text.end());
        EXPECT_EQ(std::wstring::npos, lines[0].text.find(ticket));
        EXPECT_NE(std::wstring::npos, lines[0].text.find(L"******"));
    }
}

TEST_F(AccountTest, TracedURLsKeepSchemeHostPortAndPath) {
    const std::pair<std::wstring, std::wstring> urls[] = {
        {L"https://h.example/a/b?ticket=1#x", L"https://h.example/a/b"},
        {L"https://user:pw@h.example:8443/p", L"https://h.example:8443/p"},
        {L"https://[::1]:443/p?q", L"https://[::1]:443/p"},
        {L"https://h.example?q=1", L"https://h.example/"},
        {L"HTTP://H.example/a/../b", L"http://H.example/b"},
        {L"https://h.example/caf\u00e9", L"https://h.example/caf\u00e9"},
        {L"no scheme?q", L"(a URL that could not be read)"},
        {L"", L""},
    };
    for (const auto& [url, traced] : urls)
        EXPECT_EQ(traced, CMeetingApi::TraceableURL(url));
}

} // namespace
