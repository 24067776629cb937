#include <fennic/PhoneNumber.h>

#include <gtest/gtest.h>

namespace {

using fennic::PhoneNumber;
using Forms = std::set<std::string>;

std::shared_ptr<PhoneNumber> number(const std::string& text, const std::string& sip = "") {
    return std::make_shared<PhoneNumber>(text, "Work", sip);
}

TEST(PhoneNumberTest, Normalisation) {
    struct Case {
        const char* in;
        const char* dial;
    } cases[] = {
        {"(425) 555-0100", "4255550100"},
        {"abc", "222"},
        {"DEF", "333"},
        {"tuv", "888"},
        {"qZ", "79"},
        {" +1 425 555 0100", "14255550100"}, // "+" only as the first byte
        {"+44 (20) 7946.0000", "+442079460000"},
        {"*72#,9", "*72#,9"},
        {"1-800-FLOWERS", "18003569377"},
        {"+\xC3\xA4+", "+"},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(number(c.in)->getDialString(), c.dial) << c.in;
}

TEST(PhoneNumberTest, EquivalenceMatrixOfNationalForms) {
    const std::string n = "4255550100";
    auto plus1N = number("+1" + n), nat = number(n), oneN = number("1" + n);
    struct Case {
        std::shared_ptr<PhoneNumber> a, b;
        bool equivalent;
    } cases[] = {
        {plus1N, nat, true}, {nat, plus1N, true}, {plus1N, oneN, true},   {oneN, plus1N, true},
        {nat, oneN, false},  {oneN, nat, false},  {plus1N, plus1N, true}, {nat, nullptr, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.a->isEquivalent(c.b), c.equivalent)
            << c.a->getNumber() << " vs " << (c.b ? c.b->getNumber() : "null");
}

TEST(PhoneNumberTest, EquivalentForms) {
    struct Case {
        const char* dial;
        Forms forms;
    } cases[] = {
        {"+14255550100", {"+14255550100", "14255550100", "4255550100"}},
        {"+442079460000", {"+442079460000", "442079460000", "2079460000"}},
        {"+3538612345", {"+3538612345", "3538612345", "8612345"}}, // three digits
        {"+1", {"+1", "1"}},
        {"+2115551234", {"+2115551234", "2115551234"}}, // 211 is not in the table
        {"4255550100", {"4255550100"}},
        {"+", {"+"}},
        {"", {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fennic::DialPlanManager::getInstance().getEquivalentNumbers(c.dial), c.forms)
            << c.dial;
}

TEST(PhoneNumberTest, CountryCodes) {
    struct Case {
        const char* number;
        const char* code;
    } cases[] = {
        {"+442079460000", "44"}, {"+1425", "1"},    {"+1", ""},
        {"+7123", "7"},          {"+35312", "353"}, {"+353", ""},
        {"+998123", "998"},      {"44207", ""},     {"+", ""},
        {"+8001234", ""},        {"+6701234", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fennic::getCountryCode(c.number), c.code) << c.number;

    int known = 0;
    for (int code = 0; code < 1000; ++code)
        known += fennic::isCountryCode(std::to_string(code));
    EXPECT_EQ(known, 192);
    for (const char* absent : {"211", "262", "381", "382", "596", "670", "800", "808", "870", "881",
                               "882", "883", "888", "979", "", "01", "12345"})
        EXPECT_FALSE(fennic::isCountryCode(absent)) << absent;
}

TEST(PhoneNumberTest, EmptyDialStringAndNoSipIsEquivalentToNothing) {
    auto blank = number("()-");
    EXPECT_FALSE(blank->isEquivalent(blank));
    EXPECT_FALSE(blank->isEquivalent(number("()-")));
}

TEST(PhoneNumberTest, SipAddressParsing) {
    struct Case {
        const char* sip;
        const char* uri;
        const char* user;
        const char* host;
    } cases[] = {
        {"sip:ann@Example.com", "ann@Example.com", "ann", "Example.com"},
        {"sips:ann@host:5061;transport=tls", "ann@host:5061;transport=tls", "ann", "host"},
        {"host.example.com", "host.example.com", "", "host.example.com"},
        {"a@b@c", "a@b@c", "a@b", "c"},
    };
    for (const Case& c : cases) {
        auto n = number("", c.sip);
        EXPECT_EQ(n->getSipUri(), c.uri) << c.sip;
        EXPECT_EQ(n->getSipUser(), c.user) << c.sip;
        EXPECT_EQ(n->getSipHost(), c.host) << c.sip;
    }
    EXPECT_EQ(number("", "sip:d\\27art@x")->getDisplaySipUri(), "d'art@x");
    EXPECT_EQ(number("", "sip:dart@x")->getDisplaySipUri(), "dart@x");
}

TEST(PhoneNumberTest, SipRule) {
    struct Case {
        const char* a;
        const char* b;
        bool equivalent;
    } cases[] = {
        {"sip:ann@EXAMPLE.com", "sip:ann@example.com", true},
        {"sip:Ann@example.com", "sip:ann@example.com", false},
        {"sip:ann@example.com", "sips:ann@example.com:5061", true},
        {"sip:ann@a.com", "sip:ann@b.com", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(number("", c.a)->isEquivalent(number("", c.b)), c.equivalent)
            << c.a << " " << c.b;
    // The SIP rule fails on the user's case, the dial strings still match.
    EXPECT_TRUE(number("555", "sip:Ann@x")->isEquivalent(number("555", "sip:ann@x")));
    // Not symmetric: only this number's SIP address enables the rule.
    EXPECT_FALSE(number("", "")->isEquivalent(number("", "sip:ann@x")));
}

} // namespace
