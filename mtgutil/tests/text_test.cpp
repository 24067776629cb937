// Searching, case, copying, wildcard lists, numbers and lines.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <mtgutil/text.h>

namespace {

TEST(TextTest, SearchOnLength) {
    struct Case {
        const char* name;
        unsigned got;
        unsigned expected;
    };
    const Case cases[] = {
        {"chr c", at_rstr_chr("abc", 3, 'c'), 2},
        {"chr x", at_rstr_chr("abc", 3, 'x'), 3},
        {"chr within 2", at_rstr_chr("abc", 2, 'c'), 2},
        {"chr length 0", at_rstr_chr("abc", 0, 'a'), 0},
        {"chr stops at NUL", at_rstr_chr("a\0c", 3, 'c'), 3},
        {"chri b", at_rstr_chri("ABC", 3, 'b'), 1},
        {"chri B", at_rstr_chri("ABC", 3, 'B'), 3},
        {"str lo", at_rstr_str("hello", 5, "lo", 2), 3},
        {"str lox", at_rstr_str("hello", 5, "lox", 3), 5},
        {"str lox/2", at_rstr_str("hello", 5, "lox", 2), 3},
        {"str partial at end", at_rstr_str("hel", 3, "lo", 2), 3},
        {"str empty", at_rstr_str("hello", 5, "", 3), 0},
        {"str null", at_rstr_str("hello", 5, nullptr, 3), 0},
        {"str pattern to NUL", at_rstr_str("hello", 5, "l", 9), 2},
        {"stri", at_rstr_stri("HeLLo", 5, "lLO", 3), 2},
        {"wide chr", at_rstr_chr(L"abc", 3, L'b'), 1},
        {"wide stri", at_rstr_stri(L"XEY", 3, L"ey", 2), 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.got, c.expected) << c.name;
}

TEST(TextTest, SearchOnPointers) {
    const char* hello = "Hello World";
    EXPECT_EQ(at_astr_stri(hello, nullptr, "WORLD"), hello + 6);
    EXPECT_EQ(at_astr_stri(hello, nullptr, ""), hello);
    EXPECT_EQ(at_astr_stri(hello, hello + 9, "world"), nullptr); // ends inside the match
    EXPECT_EQ(at_astr_chri(hello, nullptr, 'w'), hello + 6);
    EXPECT_EQ(at_astr_chri(hello, hello + 5, 'w'), nullptr);
    EXPECT_EQ(at_astr_rchri(hello, nullptr, 'L'), hello + 9);
    EXPECT_EQ(at_astr_rchri(hello, nullptr, 'z'), nullptr);
    const char* abc = "abcabc";
    EXPECT_EQ(at_astr_rstri(abc, nullptr, "ABC"), abc + 3);
    EXPECT_EQ(at_astr_rstri(abc, abc + 5, "ABC"), abc);
    EXPECT_EQ(at_astr_rstri(abc, nullptr, ""), abc + 6);
    EXPECT_EQ(at_astr_rstri(abc, nullptr, "abcabcabc"), nullptr);
    const wchar_t* w = L"one TWO two";
    EXPECT_EQ(at_wstr_rstri(w, nullptr, L"two"), w + 8);
    EXPECT_EQ(at_wstr_stri(w, nullptr, L"two"), w + 4);
    EXPECT_EQ(at_wstr_chri(w, nullptr, L'T'), w + 4);
    EXPECT_EQ(at_wstr_rchri(w, nullptr, L'O'), w + 10);
}

TEST(TextTest, CaseChangesAsciiOnly) {
    char text[] = "abZ\xe9-q";
    at_astr_upr(text, text + 4);
    EXPECT_STREQ(text, "ABZ\xe9-q");
    at_astr_lwr(text, nullptr);
    EXPECT_STREQ(text, "abz\xe9-q");
    wchar_t wide[] = L"a\u00e9Z";
    at_wstr_upr(wide, nullptr);
    EXPECT_STREQ(wide, L"A\u00e9Z");
    at_wstr_lwr(wide, nullptr);
    EXPECT_STREQ(wide, L"a\u00e9z");
}

TEST(TextTest, CopyAndAppend) {
    struct Case {
        int size;
        const char* start;
        const char* source;
        int sourceLength;
        bool append;
        std::string expected;
        int result;
    };
    const Case cases[] = {
        {4, "", "abcdef", -1, false, "abc", 3},  {4, "", "abcdef", 2, false, "ab", 2},
        {4, "", "ab", -1, false, "ab", 2},       {0, "zz", "abcdef", -1, false, "zz", 0},
        {6, "ab", "cdef", -1, true, "abcde", 5}, {6, "ab", "cdef", 1, true, "abc", 3},
        {3, "abcd", "x", -1, true, "ab", 2}, // an unterminated destination is cut
        {0, "ab", "x", -1, true, "ab", 0},
    };
    for (const Case& c : cases) {
        char buffer[16] = {};
        std::strcpy(buffer, c.start);
        int r = c.append ? at_astr_ncat(buffer, c.size, c.source, c.sourceLength)
                         : at_astr_ncpy(buffer, c.size, c.source, c.sourceLength);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(std::string(buffer), c.expected);
    }
    wchar_t wide[4];
    EXPECT_EQ(at_wstr_ncpy(wide, 4, L"wxyz", -1), 3);
    EXPECT_STREQ(wide, L"wxy");
    EXPECT_EQ(at_wstr_ncat(wide, 4, L"q", -1), 3);
}

TEST(TextTest, WildcardLists) {
    struct Case {
        const char* text;
        const char* list;
        char delimiter;
        int caseSensitive;
        int expected;
    };
    const Case cases[] = {
        {"report.txt", "*.doc;*.TXT", ';', 0, 1},
        {"report.txt", "*.doc;*.TXT", ';', 1, 0},
        {"", "a;;b", ';', 0, 1},
        {"", "a;b", ';', 0, 0},
        {"x", "a;;b", ';', 0, 0},
        {"abc", "a?c", ';', 1, 1},
        {"ac", "a?c", ';', 1, 0},
        {"abc", "*", ';', 1, 1},
        {"", "*", ';', 1, 1},
        {"abcbd", "a*b?", ';', 1, 1},
        {"abcbde", "a*b?", ';', 1, 0},
        {"mississippi", "m*iss*ppi", ',', 1, 1},
        {"mississippi", "m*iss*ppx,*sip*", ',', 1, 1},
        {"aaaa", "a*a*a*a*a", ';', 1, 0},
        {"ab", "ab*", ';', 1, 1},
        {"ab", "a", ';', 1, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(at_astr_match(c.text, c.list, c.delimiter, c.caseSensitive), c.expected)
            << c.text << " ~ " << c.list;
    EXPECT_EQ(at_wstr_match(L"Bericht.TXT", L"*.doc|*.txt", L'|', 0), 1);
    // No exponential backtracking: this answers at once.
    std::string as(60, 'a');
    EXPECT_EQ(at_astr_match(as.c_str(), "*a*a*a*a*a*a*a*a*b", ';', 1), 0);
}

TEST(TextTest, Integers) {
    struct Case {
        const char* text;
        int base;
        long expected; // LONG_MIN + 1 marks "unchanged"
        int consumed;  // -1: begin returned
    };
    const long kUnchanged = LONG_MIN + 1;
    const Case cases[] = {
        {"0x1F", 0, 31, 4},
        {"0x1F", 10, 1, 3},
        {"-12abc", 10, -12, 3},
        {"xyz", 10, kUnchanged, -1},
        {" \t+17", 0, 17, 5},
        {"017", 0, 15, 3},
        {"zz", 36, 1295, 2},
        {"12", 1, kUnchanged, -1},
        {"12", 37, kUnchanged, -1},
        {"99999999999999999999999", 10, LONG_MAX, 23}, // saturates
        {"-99999999999999999999999", 10, LONG_MIN, 24},
        {"9223372036854775807", 10, LONG_MAX, 19},
        {"-9223372036854775808", 10, LONG_MIN, 20},
    };
    for (const Case& c : cases) {
        long value = kUnchanged;
        const char* end = at_str_tol(c.text, nullptr, value, c.base);
        EXPECT_EQ(value, c.expected) << c.text;
        EXPECT_EQ(end, c.consumed < 0 ? c.text : c.text + c.consumed) << c.text;
    }
    const char* digits = "12345";
    long value = 0;
    EXPECT_EQ(at_str_tol(digits, digits + 2, value, 10), digits + 2);
    EXPECT_EQ(value, 12);
    const wchar_t* wide = L"-0x10";
    EXPECT_EQ(at_str_tol(wide, nullptr, value, 16), wide + 5);
    EXPECT_EQ(value, -16);
}

TEST(TextTest, Doubles) {
    struct Case {
        const char* text;
        double expected;
        int consumed;
    };
    const double inf = HUGE_VAL;
    const Case cases[] = {
        {"2.5e3", 2500.0, 5}, {"-0.125", -0.125, 6}, {"1e2000", inf, 6}, {"-1e2000", -inf, 7},
        {"1e-2000", 0.0, 7},  {"  .5x", 0.5, 4},     {"7e", 7.0, 1},     {"0.1", 0.1, 3},
    };
    for (const Case& c : cases) {
        double value = 42;
        const char* end = at_str_tod(c.text, nullptr, value);
        EXPECT_EQ(value, c.expected) << c.text;
        EXPECT_EQ(end, c.text + c.consumed) << c.text;
    }
    double value = 42;
    at_str_tod("-1e-2000", nullptr, value);
    EXPECT_EQ(value, 0.0);
    EXPECT_TRUE(std::signbit(value));
    value = 42;
    const char* none = "-x";
    EXPECT_EQ(at_str_tod(none, nullptr, value), none + 1);
    EXPECT_EQ(value, 42);
    EXPECT_EQ(at_str_tod(static_cast<const char*>(nullptr), nullptr, value), nullptr);
    EXPECT_NE(at_str_tod(L"3.25", nullptr, value), nullptr);
    EXPECT_EQ(value, 3.25);
}

TEST(TextTest, Lines) {
    const std::string text = "a\r\nb\n\nc";
    AT::CStrRangeT<char> range{text.data(), text.data() + text.size()};
    AT::CStrRangeT<char> line{nullptr, nullptr};
    std::string lines;
    std::vector<unsigned> offsets;
    unsigned offset = 0;
    while ((offset = at_range_spliteline(range, offset, line)) != 0) {
        lines.append("[").append(line.begin, line.end).append("]");
        offsets.push_back(offset);
    }
    EXPECT_EQ(lines, "[a][b][][c]");
    EXPECT_EQ(offsets, (std::vector<unsigned>{3, 5, 6, 7}));

    const std::wstring wide = L"x\r";
    AT::CStrRangeT<wchar_t> wr{wide.data(), wide.data() + wide.size()};
    AT::CStrRangeT<wchar_t> wl{nullptr, nullptr};
    EXPECT_EQ(at_range_spliteline(wr, 0, wl), 2u); // a final CR is a lone CR
    EXPECT_EQ(std::wstring(wl.begin, wl.end), L"x");
    EXPECT_EQ(at_range_spliteline(wr, 2, wl), 0u);
}

} // namespace
