// The address and number helpers.
#include "OstwickUtils.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Pieces = std::vector<std::string>;

TEST(OstwickUtils, SplitKeepsInnerAndLeadingEmptyPieces) {
    struct Case {
        const char* text;
        Pieces pieces;
    } cases[] = {
        {"a,b", {"a", "b"}}, {"a,,b", {"a", "", "b"}},
        {"a,", {"a"}},       {",a", {"", "a"}},
        {",", {""}},         {"", {}},
        {"abc", {"abc"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OstwickUtils::split(std::string(c.text), ','), c.pieces) << c.text;
        std::string text = c.text;
        EXPECT_EQ(OstwickUtils::split(std::wstring(text.begin(), text.end()), ','), c.pieces)
            << c.text;
    }
    EXPECT_EQ(OstwickUtils::split(std::wstring(L"zo\u00eb,b"), ','), (Pieces{"zo\xc3\xab", "b"}));
}

TEST(OstwickUtils, AddressesAreCleanedStepByStep) {
    struct Case {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"12345;phone-context=dialstring", "12345"},
        {"+15551234;phone-context=defaultprofile", "+15551234"},
        {"555phone-context=dialstring", "555"},
        {"Name <abc>", "abc"},
        {"Name (4321)", "4321"},
        {"a\r\nb", "a"},
        {"a\nb", "a"},
        {"<>", "<>"},
        {"()", "()"},
        {"x <y", "x <y"},
        {"x (y", "x (y"},
        {"<a> (b)", "a"},
        {"x <> (b)", "x <> (b)"}, // a '<' rules out the parenthesis rule
        {"1 (408) 555-1234", "408"},
        {"alice@example.com", "alice@example.com"},
        {" sip:Bob@Example.com ", " sip:Bob@Example.com "},
    };
    for (const auto& c : cases) {
        std::string address = c.text;
        OstwickUtils::normalizeContact(address);
        EXPECT_EQ(address, c.normalized) << c.text;
    }

    struct Strip {
        const char* text;
        const char* stripped;
    } strips[] = {
        {"sip:abc", "abc"},     {"xsip:abc", "abc"},    {"abc", "abc"},
        {"SIP:abc", "SIP:abc"}, {"sip:sip:a", "sip:a"},
    };
    for (const auto& s : strips) {
        std::string address = s.text;
        OstwickUtils::stripSipPrefix(address);
        EXPECT_EQ(address, s.stripped) << s.text;
    }
}

TEST(OstwickUtils, NumbersAndNumericJidsAreRecognised) {
    struct Case {
        const char* text;
        bool number;
        bool numericJid;
    } cases[] = {
        {"12345", true, false},
        {"+1234567890", true, false},
        {"1 (408) 555-1234", true, false},
        {"1(408)555-1234", true, false},
        {"", false, false},
        {"+", false, false},
        {"408-555-1234", false, false},
        {"(408) 555-1234", false, false},
        {"+1 408 555 1234", false, false},
        {"12345 ", false, false},
        {"12345\n", false, false},
        {"1234@example.com", false, true},
        {"1234@x", false, true},
        {"1234@", false, false},
        {"a1234@example.com", false, false},
        {"12a4@example.com", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(OstwickUtils::isPhoneNumber(c.text), c.number) << '"' << c.text << '"';
        EXPECT_EQ(OstwickUtils::isNumericJid(c.text), c.numericJid) << '"' << c.text << '"';
    }
    EXPECT_EQ(OstwickUtils::toWideList({"a", "zo\xc3\xab", ""}),
              (std::vector<std::wstring>{L"a", L"zo\u00eb", L""}));
}

} // namespace
