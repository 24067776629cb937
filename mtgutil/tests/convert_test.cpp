// Code-page conversion, the UTF-8 coder and the string class.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <mtgutil/convert.h>

#include <win32_testing.h>

namespace {

constexpr unsigned kNul = AT_NUL_TERMINATED;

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
        {"two, three and four bytes", 65001, L"\u00e9\u20ac\U0001F600", 3, 16, 9,
         "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"surrogate pair in two elements", 65001, std::wstring{wchar_t(0xD83D), wchar_t(0xDE00)}, 2,
         16, 4, "\xf0\x9f\x98\x80"},
        {"lone surrogate becomes U+FFFD", 65001, std::wstring{wchar_t(0xD800), L'x'}, 2, 16, 4,
         "\xef\xbf\xbdx"},
        {"beyond U+10FFFF becomes U+FFFD", 65001, std::wstring{wchar_t(0x110000)}, 1, 16, 3,
         "\xef\xbf\xbd"},
        {"long ASCII run", 65001, std::wstring(40, L'q') + L"\u00e9", 41, 64, 42,
         std::string(40, 'q') + "\xc3\xa9"},
        {"long ASCII run, short buffer", 65001, std::wstring(40, L'q'), 40, 33, 33,
         std::string(33, 'q')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<char> out(c.outLength + 1, '\x7f');
        unsigned r = at_str_convert(c.codePage, out.data(), c.outLength, c.in.c_str(), c.inLength);
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(std::string(out.data(), c.bytes.size()), c.bytes);
    }
}

TEST(StrConvertTest, MultibyteToWideAndBetweenCodePages) {
    wchar_t wide[16];
    std::fill(std::begin(wide), std::end(wide), L'#');
    EXPECT_EQ(at_str_convert(65001, wide, 16, "h\xc3\xa9\xf0\x9f\x98\x80", 7), 3u);
    EXPECT_EQ(std::wstring(wide, 3), L"h\u00e9\U0001F600");
    EXPECT_EQ(wide[3], L'#');
    // Malformed bytes become U+FFFD, one per maximal bad sequence.
    EXPECT_EQ(at_str_convert(65001, wide, 16, "a\x80\xe2\x82z", 5), 4u);
    EXPECT_EQ(std::wstring(wide, 4), L"a\uFFFD\uFFFDz");
    EXPECT_EQ(at_str_convert(65001, wide, 16, "abc", kNul), 3u);
    EXPECT_EQ(wide[3], 0);
    EXPECT_EQ(at_str_convert(65001, wide, 2, "abc", 3), 2u);

    char out[16] = {};
    EXPECT_EQ(at_str_convert(65001, out, 16, 65001, "gr\xc3\xbc\xc3\x9f", 6), 6u);
    EXPECT_STREQ(out, "gr\xc3\xbc\xc3\x9f");
    EXPECT_EQ(at_str_convert(65001, out, 16, 65001, "abc", kNul), 0u); // needs a count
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
        {L"\U0001F600", 1, 4, "\xf0\x9f\x98\x80"},
        {L"\U0001F600", 1, 3, ""},
        {std::wstring(L"ab\0cd", 5), 5, 10, "ab"}, // a NUL ends the text
        {L"abc", kNul, 10, "abc"},
    };
    for (const Case& c : cases) {
        unsigned char out[16] = {};
        unsigned r = at_rstr_convert(out, c.room, c.in.c_str(), c.inLength);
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
        {"\xf0\x9f\x98\x80!", 5, 8, L"\U0001F600!"},  // one element per code point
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

// Runs in a child whose ANSI code page is UTF-8: a wide source of four
// UTF-8 bytes per element fits whole.
WIN32_TEST_CHILD(ansiIsUtf8) {
    AT::CStringA s("<");
    AT::_cstring_set(s, 1, L"\u00e9\u20ac\U0001F600", 3);
    if (s.str() != "<\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80")
        return 1;
    AT::CStringW w;
    AT::_cstring_set(w, 0, "\xc3\xa9", AT_NUL_TERMINATED);
    return w.str() == L"\u00e9" ? 0 : 2;
}

TEST(CStringSetTest, WideToNarrowHasRoomForUtf8) {
    char folder[] = "/tmp/mtgutil-machine-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::ofstream(std::string(folder) + "/machine.conf") << "ansi.codepage = UTF-8\n";
    auto child = win32testing::spawnChild("ansiIsUtf8", {}, {{"OSTWICK_MACHINE_ROOT", folder}});
    EXPECT_EQ(child.wait(), 0);
    std::filesystem::remove_all(folder);
}

} // namespace
