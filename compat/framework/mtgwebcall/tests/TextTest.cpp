// Response decoding by character set and list splitting.
#include <gtest/gtest.h>

#include <mtgwebcall/Text.h>

#include <string>
#include <vector>

namespace {

TEST(TextTest, ResponsesAreDecodedByTheirCharacterSet) {
    struct Case {
        const char* name;
        std::string bytes;
        std::wstring text;
    };
    const std::vector<Case> cases = {
        {"plain UTF-8", "<a>\xC3\xA9\xE4\xB8\xAD</a>", L"<a>\u00e9\u4e2d</a>"},
        {"UTF-8 mark", "\xEF\xBB\xBFok", L"ok"},
        {"UTF-16LE mark", std::string("\xFF\xFEo\0k\0", 6), L"ok"},
        {"UTF-16BE mark with a pair", std::string("\xFE\xFF\xD8\x3D\xDE\x00", 6), L"\U0001F600"},
        {"XML declaration", "<?xml version='1.0' encoding='ISO-8859-1'?><a>\xE9</a>",
         L"<?xml version='1.0' encoding='ISO-8859-1'?><a>\u00e9</a>"},
        {"meta charset", "<meta charset=\"windows-1252\"><p>\x80</p>",
         L"<meta charset=\"windows-1252\"><p>\u20ac</p>"},
        {"unknown charset", "<?xml version='1.0' encoding='no-such'?>\xC3\xA9",
         L"<?xml version='1.0' encoding='no-such'?>\u00e9"},
        {"malformed UTF-8",
         "a\xFF"
         "b",
         L"a\uFFFDb"},
        {"truncated sequence", "a\xE4\xB8", L"a\uFFFD"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.text, NormalizeContentByCharset(c.bytes.data(), int(c.bytes.size()))) << c.name;
    EXPECT_EQ(L"", NormalizeContentByCharset(nullptr, 4));
    EXPECT_EQ(L"", NormalizeContentByCharset("abc", 0));
}

TEST(TextTest, ListsAreSplitAtTheDelimiter) {
    struct Case {
        std::wstring text;
        bool skipEmpty;
        std::vector<std::wstring> pieces;
    };
    const std::vector<Case> cases = {
        {L"123", true, {L"123"}},
        {L"1,2,3", true, {L"1", L"2", L"3"}},
        {L" 1 ,, 2 ,", true, {L"1", L"2"}},
        {L"", true, {}},
        {L",", true, {}},
        {L"1,,2", false, {L"1", L"", L"2"}},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> out;
        EXPECT_EQ(int(c.pieces.size()), GetArrayFromString(c.text, L",", c.skipEmpty, out))
            << std::string(c.text.begin(), c.text.end());
        EXPECT_EQ(c.pieces, out);
    }
    std::vector<std::wstring> kept = {L"x"};
    GetArrayFromString(L"a::b", L"::", true, kept);
    EXPECT_EQ((std::vector<std::wstring>{L"x", L"a", L"b"}), kept);
}

} // namespace
