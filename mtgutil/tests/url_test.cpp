// URL encoding and decoding.
#include <gtest/gtest.h>

#include <string>

#include <mtgutil/url.h>

namespace {

TEST(UrlTest, Encode) {
    struct Case {
        std::string in;
        int length;
        std::string expected;
    };
    const Case cases[] = {
        {"a b/\xe9", 5, "a+b%2f%e9"},         {"abc", 0, ""}, {"abc", -4, ""},
        {std::string("A\0z", 3), 3, "A%00z"}, // a NUL does not end the input
        {"Az09-_.~*", 9, "Az09-_.%7e%2a"},
    };
    for (const Case& c : cases) {
        std::string out(3 * c.in.size() + 1, '#');
        ata_urlenc(c.in.data(), out.data(), c.length);
        EXPECT_EQ(std::string(out.c_str()), c.expected);
    }
}

TEST(UrlTest, Decode) {
    struct Case {
        std::string in;
        std::string expected;
        int units;
    };
    const Case cases[] = {
        {"a%2Fb+c", "a/b c", 5},
        {"%zz1", "1", 2},
        {"ab%4", "ab", 2},
        {"ab%", "ab", 2},
        {"", "", 0},
        {"%e9%C3", "\xe9\xc3", 2},
        {"%#0x", "x", 2}, // only hexadecimal digits make a byte
        {"%0:y", "y", 2},
        {"%00z", std::string("\0z", 2), 2},
    };
    for (const Case& c : cases) {
        std::string out(c.in.size() + 1, '#');
        int units = ata_urldec(c.in.c_str(), out.data());
        EXPECT_EQ(units, c.units) << c.in;
        EXPECT_EQ(out.substr(0, c.expected.size() + 1), c.expected + '\0') << c.in;
    }
}

} // namespace
