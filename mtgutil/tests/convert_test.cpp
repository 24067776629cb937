// Code-page conversion, the UTF-8 coder and the string class.
// Wide text is 32-bit code points on Linux and UTF-16 on Windows: the cases
// hold for both widths (code points above U+FFFF are written with wide()).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <mtgutil/convert.h>

#include "test_support.h"

namespace {

using mtgutil_test::wide;

constexpr unsigned kNul = AT_NUL_TERMINATED;
// A case's input counted whole (its size in elements).
constexpr unsigned kAll = AT_NUL_TERMINATED - 1;
unsigned counted(const std::wstring& in, unsigned length) {
    return length == kAll ? static_cast<unsigned>(in.size()) : length;
}

TEST(StrConvertTest, WideToMultibyte) {
    struct Case {
        const char* name;
        int codePage;
        std::wstring in;
        unsigned inLength;
        unsigned outLength;
        unsigned expected;
        std::string bytes; // the first expected + extra bytes of out
    };
    const Case cases[] = {
        {"counted, no terminator", 65001, L"abc", 3, 13, 3, std::string("abc\x7f", 4)},
        {"terminated input writes the NUL", 65001, L"abc", kNul, 13, 3, std::string("abc\0", 4)},
        {"too small: cleared retry", 65001, L"abc", 3, 2, 2, "ab"},
        {"too small, character not split", 65001, L"a\u00e9", 2, 2, 1, std::string("a\0", 2)},
        {"no room", 65001, L"abc", 3, 0, 0, "\x7f"},
        {"invalid code page", 12345, L"abc", 3, 13, 0, ""},
        {"empty counted input", 65001, L"abc", 0, 13, 0, ""},
        {"two, three and four bytes", 65001, wide(U"\u00e9\u20ac\U0001F600"), kAll, 16, 9,
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"surrogate pair in two elements", 65001, std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, 2,
         16, 4, "\xf0\x9f\x98\x80"},
        {"lone surrogate becomes U+FFFD", 65001, std::wstring{wchar_t(0xD800), L'x'}, 2, 16, 4,
         "\xef\xbf\xbdx"},
        {"lone low surrogate becomes U+FFFD", 65001, std::wstring{wchar_t(0xDE00), L'x'}, 2, 16, 4,
         "\xef\xbf\xbdx"},
        {"long ASCII run", 65001, std::wstring(40, L'q') + L"\u00e9", 41, 64, 42,
         std::string(40, 'q') + "\xc3\xa9"},
        {"long ASCII run, short buffer", 65001, std::wstring(40, L'q'), 40, 33, 33,
         std::string(33, 'q')},
        {"non-ASCII after a long ASCII run", 65001, std::wstring(17, L'q') + L"\u00e9" +
         std::wstring(16, L'r'), kAll, 64, 35, std::string(17, 'q') + "\xc3\xa9" +
         std::string(16, 'r')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> out(c.outLength + 1, '\x7f');
        unsigned r = at_str_convert(c.codePage, out.data(), c.outLength, c.in.c_str(),
                                    counted(c.in, c.inLength));
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(std::string(out.data(), c.bytes.size()), c.bytes);
    }
    // Beyond U+10FFFF: only a 32-bit wide element can hold such a value.
    if constexpr (sizeof(wchar_t) == 4) {
        const wchar_t beyond[] = {static_cast<wchar_t>(0x110000)};
        char out[8] = {};
        EXPECT_EQ(at_str_convert(65001, out, 8, beyond, 1), 3u);
        EXPECT_EQ(std::string(out, 3), "\xef\xbf\xbd");
    }
}

TEST(StrConvertTest, MultibyteToWideAndBetweenCodePages) {
    wchar_t text[16];
    std::fill(std::begin(text), std::end(text), L'#');
    // Above U+FFFF: a surrogate pair where wide text is UTF-16.
    const std::wstring expected = wide(U"h\u00e9\U0001F600");
    ASSERT_EQ(at_str_convert(65001, text, 16, "h\xc3\xa9\xf0\x9f\x98\x80", 7), expected.size());
    EXPECT_EQ(std::wstring(text, expected.size()), expected);
    EXPECT_EQ(text[expected.size()], L'#');
    // Malformed bytes become U+FFFD, one per maximal bad sequence.
    EXPECT_EQ(at_str_convert(65001, text, 16, "a\x80\xe2\x82z", 5), 4u);
    EXPECT_EQ(std::wstring(text, 4), L"a\uFFFD\uFFFDz");
    EXPECT_EQ(at_str_convert(65001, text, 16, "abc", kNul), 3u);
    EXPECT_EQ(text[3], 0);
    EXPECT_EQ(at_str_convert(65001, text, 2, "abc", 3), 2u);
    // A surrogate pair is never split: without room for both halves the
    // text ends before it.
    std::fill(std::begin(text), std::end(text), L'#');
    const std::wstring pair = wide(U"a\U0001F600");
    const size_t fits = pair.size() <= 2 ? pair.size() : 1; // all, or "a" without the pair
    EXPECT_EQ(at_str_convert(65001, text, 2, "a\xf0\x9f\x98\x80", 5), fits);
    EXPECT_EQ(std::wstring(text, fits), pair.substr(0, fits));
    // Long runs: ASCII copied in blocks, the first other character after a
    // block and at the very end.
    const std::string ascii(37, 'k');
    std::vector<wchar_t> many(64, L'#');
    EXPECT_EQ(at_str_convert(65001, many.data(), 64, (ascii + "\xc3\xa9").c_str(), 39), 38u);
    EXPECT_EQ(std::wstring(many.data(), 38), std::wstring(37, L'k') + L"\u00e9");
    EXPECT_EQ(many[38], L'#');

    char out[16] = {};
    EXPECT_EQ(at_str_convert(65001, out, 16, 65001, "gr\xc3\xbc\xc3\x9f", 6), 6u);
    EXPECT_STREQ(out, "gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(at_str_convert(65001, out, 16, 65001, "abc", kNul), 0u); // needs a count
    // Through wide text and back, above U+FFFF too.
    EXPECT_EQ(at_str_convert(65001, out, 16, 65001, "\xf0\x9f\x98\x80!", 5), 5u);
    EXPECT_EQ(std::string(out, 5), "\xf0\x9f\x98\x80!");
}

TEST(StrConvertTest, OtherCodePagesGoThroughTheSystem) {
    wchar_t wide[8] = {};
    EXPECT_EQ(at_str_convert(1252, wide, 8, "\x80z", 2), 2u);
    EXPECT_EQ(std::wstring(wide, 2), L"\u20acz");
    char narrow[8] = {};
    EXPECT_EQ(at_str_convert(1252, narrow, 8, L"\u20ac\u00e9", 2), 2u);
    EXPECT_EQ(std::string(narrow, 2), "\x80\xe9");
    // Too small: as much as fits, through the cleared retry.
    std::memset(narrow, '#', sizeof narrow);
    EXPECT_EQ(at_str_convert(1252, narrow, 2, L"abc", 3), 2u);
    EXPECT_EQ(std::string(narrow, 2), "ab");
    EXPECT_EQ(at_str_convert(1252, wide, 1, "xyz", 3), 1u);
    EXPECT_EQ(wide[0], L'x');
    // From one code page to another.
    EXPECT_EQ(at_str_convert(65001, narrow, 8, 1252, "\xe9t\xe9", 3), 5u);
    EXPECT_EQ(std::string(narrow, 5), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(at_str_convert(12345, wide, 8, "abc", 3), 0u);
}

TEST(RstrConvertTest, WideToUtf8) {
    struct Case {
        std::wstring in;
        unsigned inLength;
        unsigned room;
        std::string expected;
    };
    const Case cases[] = {
        {L"\u00e9", 1, 1, ""},
        {L"\u00e9", 1, 2, "\xc3\xa9"},
        {L"a\u20acb", 3, 4, "a\xe2\x82\xac"},
        {wide(U"\U0001F600"), kAll, 4, "\xf0\x9f\x98\x80"},
        {wide(U"\U0001F600"), kAll, 3, ""},
        {std::wstring(L"ab\0cd", 5), 5, 10, "ab"}, // a NUL ends the text
        {L"abc", kNul, 10, "abc"},
    };
    for (const Case& c : cases) {
        unsigned char out[16] = {};
        unsigned r = at_rstr_convert(out, c.room, c.in.c_str(), counted(c.in, c.inLength));
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out), r), c.expected);
    }
}

TEST(RstrConvertTest, Utf8ToWide) {
    struct Case {
        std::string in;
        unsigned inLength;
        unsigned room;
        std::wstring expected;
    };
    const Case cases[] = {
        {"A\x80"
         "B",
         3, 8, L"A"}, // a continuation byte as lead ends it
        {"\xc3\xa9x", 3, 8, L"\u00e9x"},
        {"\xc3(x", 3, 8, L""}, // bad continuation byte
        {"\xe2\x82\xac", 3, 8, L"\u20ac"},
        {"\xe2\x82", 2, 8, L""},                      // cut short by the input's end
        {"\xf0\x9f\x98\x80!", 5, 8, wide(U"\U0001F600!")}, // a pair where wide text is UTF-16
        // A pair is never split: the text ends before it.
        {"a\xf0\x9f\x98\x80", 5, 2, sizeof(wchar_t) == 2 ? L"a" : wide(U"a\U0001F600")},
        {"\xc0\xaf", 2, 8, L""},                      // overlong
        {"\xed\xa0\x80", 3, 8, L""},                  // encoded surrogate
        {"\xf4\x90\x80\x80", 4, 8, L""},              // beyond U+10FFFF
        {std::string("\xc3\0\xa9", 3), kNul, 8, L""}, // the NUL is not a continuation
        {std::string("ab\0c", 4), 4, 8, L"ab"},
        {"abc", 3, 2, L"ab"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        wchar_t out[8] = {};
        unsigned r = at_rstr_convert(
            out, c.room, reinterpret_cast<const unsigned char*>(c.in.data()), c.inLength);
        EXPECT_EQ(std::wstring(out, r), c.expected);
    }
}

TEST(CStringSetTest, AllWidthPairings) {
    AT::CStringA a("hello");
    AT::_cstring_set(a, 2, "XY", 2);
    EXPECT_EQ(a.str(), "heXY");
    AT::_cstring_set(a, 6, "Z", kNul);
    EXPECT_EQ(a.str(), std::string("heXY\0\0Z", 7));
    AT::_cstring_set(a, 0, "", kNul); // empty source changes nothing
    AT::_cstring_set(a, 0, static_cast<const char*>(nullptr), 3);
    EXPECT_EQ(a.str().size(), 7u);

    AT::CStringA n("ab");
    AT::_cstring_set(n, 1, L"xyz", kNul);
    EXPECT_EQ(n.str(), "axyz");

    AT::CStringW w(L"hello");
    AT::_cstring_set(w, 1, L"EY", 2);
    EXPECT_EQ(w.str(), L"hEY");
    AT::_cstring_set(w, 3, "abc", 3);
    EXPECT_EQ(w.str(), L"hEYabc");

    // A source inside the string itself.
    AT::CStringA self("abcdef");
    AT::_cstring_set(self, 2, self.GetString(), 4);
    EXPECT_EQ(self.str(), "ababcd");
    static_assert(sizeof(AT::CStringA) == sizeof(std::string));
}

} // namespace
