#include <fennic/ContactName.h>
#include <fennic/EmailAddress.h>
#include <fennic/JID.h>

#include <gtest/gtest.h>

namespace {

using fennic::ContactName;
using fennic::EmailAddress;
using fennic::JID;

TEST(ContactNameTest, ComposesFullNameOnlyWhenMissing) {
    struct Case {
        const char* full;
        const char* first;
        const char* last;
        bool lastFirst;
        const char* expected;
    } cases[] = {
        {"", "F", "L", false, "F L"}, {"", "F", "L", true, "L F"},
        {"", "", "L", false, "L"},    {"", "F", "", true, "F"},
        {"", "", "", false, ""},      {"Given", "F", "L", false, "Given"},
    };
    for (const Case& c : cases) {
        ContactName name(c.full, c.first, c.last, "M", "", "Dr", "Jr", c.lastFirst, " ");
        EXPECT_EQ(name.getFullName(), c.expected) << c.first << "/" << c.last;
    }
}

TEST(ContactNameTest, DisplayNamePrefersNickname) {
    EXPECT_EQ(ContactName("", "F", "L", "", "Nick", "", "", false, " ").getDisplayName(), "Nick");
    EXPECT_EQ(ContactName("", "F", "L", "", "", "", "", false, "-").getDisplayName(), "F-L");
}

TEST(EmailAddressTest, SplitsAtLastAt) {
    struct Case {
        const char* address;
        const char* user;
        const char* domain;
    } cases[] = {
        {"ann@example.com", "ann", "example.com"},
        {"a@b@c", "a@b", "c"},
        {"plain", "", ""},
        {"@example.com", "", ""},
        {"ann@", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EmailAddress email(c.address, "work");
        EXPECT_EQ(email.getUser(), c.user) << c.address;
        EXPECT_EQ(email.getDomain(), c.domain) << c.address;
    }
}

TEST(EmailAddressTest, EquivalenceIsExactAndNeedsBothSides) {
    auto ann = std::make_shared<EmailAddress>("ann@example.com", "");
    EXPECT_TRUE(EmailAddress("ann@example.com", "x").isEquivalentTo(ann));
    EXPECT_FALSE(EmailAddress("Ann@Example.com", "").isEquivalentTo(ann));
    EXPECT_FALSE(EmailAddress("ann@example.com", "").isEquivalentTo(EmailAddress::Empty));
    EXPECT_FALSE(EmailAddress("", "").isEquivalentTo(std::make_shared<EmailAddress>("", "")));
}

TEST(JidTest, ParsesNodeDomainResource) {
    struct Case {
        const char* text;
        const char* node;
        const char* domain;
        const char* resource;
        const char* bare;
    } cases[] = {
        {"ann@example.com/desk", "ann", "example.com", "desk", "ann@example.com"},
        {"ann@example.com", "ann", "example.com", "", "ann@example.com"},
        {"host/res", "", "host", "res", "host"},
        {"host", "", "host", "", "host"},
        {"a/b@c/d", "a/b", "c", "d", "a/b@c"},
        {"", "", "", "", ""},
    };
    for (const Case& c : cases) {
        JID jid(c.text, "im");
        EXPECT_EQ(jid.getNode(), c.node) << c.text;
        EXPECT_EQ(jid.getDomain(), c.domain) << c.text;
        EXPECT_EQ(jid.getResource(), c.resource) << c.text;
        EXPECT_EQ(jid.getBareJid(), c.bare) << c.text;
    }
}

TEST(JidTest, EquivalenceIgnoresDomainCaseOnly) {
    auto ann = std::make_shared<JID>("ann@Example.COM", "");
    EXPECT_TRUE(JID("ann@example.com/x", "").isEquivalentTo(ann));
    EXPECT_FALSE(JID("Ann@example.com", "").isEquivalentTo(ann));
    EXPECT_FALSE(JID("ann@example.com", "").isEquivalentTo(JID::Empty));
}

TEST(JidTest, UnescapesTheTenSequences) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"d\\27artagnan", "d'artagnan"},
        {"\\20\\22\\26\\27\\2f\\3a\\3c\\3e\\40\\5c", " \"&'/:<>@\\"},
        {"a\\5c20b", "a\\20b"},  // the result is not unescaped again
        {"plain", ""},           // nothing replaced
        {"\\41", ""},            // unknown sequence only
        {"a\\3Ab", ""},          // upper-case hex is not an escape
        {"x\\40y\\4", "x@y\\4"}, // truncated escape at the end is copied
        {"\\4", ""},
        {"\\", ""},
        {"a\\\\40", "a\\@"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fennic::unescapeJidNode(c.in), c.out) << c.in;
    EXPECT_EQ(JID("d\\27artagnan@x", "").getUnescaped(), "d'artagnan@x");
    EXPECT_EQ(JID("ann@x", "").getUnescaped(), "");
}

} // namespace
