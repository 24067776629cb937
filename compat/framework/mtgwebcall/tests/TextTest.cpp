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

// Converters that let an unpaired surrogate through (SCSU quotes any UTF-16
// unit, UTF-7 carries them in base64): the text still holds characters
// only. A byte of SCSU may also give a supplementary character, two units.
TEST(TextTest, UnpairedSurrogatesBecomeTheReplacementCharacter) {
    const std::string scsu = "charset=scsu ";
    struct Case {
        const char* what;
        std::string bytes;
        std::wstring text;
    };
    const std::vector<Case> cases = {
        {"lone high", scsu + "\x0E\xDB\x6C", L"charset=scsu \uFFFD"},
        {"lone high, then text", scsu + "\x0E\xD8\x3D" "ab", L"charset=scsu \uFFFDab"},
        {"lone low", scsu + std::string("\x0E\xDC\x00", 3), L"charset=scsu \uFFFD"},
        {"reversed pair", scsu + std::string("\x0E\xDE\x00\x0E\xD8\x3D", 6),
         L"charset=scsu \uFFFD\uFFFD"},
        {"valid pair", scsu + std::string("\x0E\xD8\x3D\x0E\xDE\x00", 6),
         L"charset=scsu \U0001F600"},
        {"UTF-7 lone high", "<?xml version='1.0' encoding='UTF-7'?>+2Gw-",
         L"<?xml version='1.0' encoding='UTF-7'?>\uFFFD"},
        // A window on U+1F600: 3000 bytes give 6000 units.
        {"more units than bytes", scsu + "\x0B\x01\xEC" + std::string(3000, '\x80'),
         L"charset=scsu " + std::wstring(3000, L'\U0001F600')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.text, NormalizeContentByCharset(c.bytes.data(), int(c.bytes.size())));
    }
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
