// Base64 and Base64url encoding and the hexadecimal conversions.
#include <fennic/Encoding.h>
#include <fennic/idm/IdmUtils.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using fennic::Base64Encoding;
using fennic::Base64urlEncoding;
using fennic::TextEncoder;
using fennic::idm::IdmUtils;

const unsigned char* bytesOf(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

std::string base64(const std::string& input, bool lineBreaks = false) {
    return fennic::encodeBase64(bytesOf(input), static_cast<unsigned>(input.size()), lineBreaks);
}

TEST(Encoding, KnownTexts) {
    Base64urlEncoding urlSafe;
    TextEncoder urlEncoder(&urlSafe);
    struct Case {
        const char* input;
        const char* base64;
        const char* base64url;
    };
    const Case cases[] = {
        {"abc", "YWJj", "YWJj"},
        {"ab", "YWI=", "YWI%3D"},
        {"a", "YQ==", "YQ%3D%3D"},
        {"", "", ""},
        // The two alphabets part at values 62 and 63.
        {"\xfb\xff\xbf", "+/+/", "-_-_"},
    };
    for (const Case& c : cases) {
        const std::string input = c.input;
        EXPECT_EQ(base64(input), c.base64) << c.input;
        EXPECT_EQ(urlEncoder.encode(bytesOf(input), static_cast<unsigned>(input.size()), false),
                  c.base64url)
            << c.input;
    }
    EXPECT_EQ(fennic::encodeBase64(nullptr, 3, false), "");
}

TEST(Encoding, LineBreakAfterEvery72Characters) {
    const std::string exact(54, 'x');
    const std::string broken = base64(exact, true);
    ASSERT_EQ(broken.size(), 74u);
    EXPECT_EQ(broken.substr(72), "\r\n");

    const std::string longer(55, 'x');
    const std::string text = base64(longer, true);
    EXPECT_EQ(text.substr(72, 2), "\r\n");
    EXPECT_EQ(text.substr(74), "eA==");

    Base64urlEncoding urlSafe;
    TextEncoder urlEncoder(&urlSafe);
    EXPECT_EQ(urlEncoder.encode(bytesOf(longer), 55, true).substr(74), "eA%3D%3D");
}

TEST(Encoding, Alphabets) {
    Base64Encoding standard;
    Base64urlEncoding urlSafe;
    EXPECT_EQ(std::string(standard.alphabet()).substr(62), "+/");
    EXPECT_EQ(std::string(urlSafe.alphabet()).substr(62), "-_");
    EXPECT_FALSE(standard.isUrlSafe());
    EXPECT_TRUE(urlSafe.isUrlSafe());
    EXPECT_STREQ(urlSafe.decodePadding(), "=");
    EXPECT_EQ(standard.decodeTable()['/'], 63);
    EXPECT_EQ(standard.decodeTable()['_'], 0xFF);
    EXPECT_EQ(urlSafe.decodeTable()['_'], 63);
    EXPECT_EQ(urlSafe.decodeTable()['='], 0);
    for (int value = 0; value < 64; ++value)
        EXPECT_EQ(standard.decodeTable()[static_cast<unsigned char>(standard.alphabet()[value])],
                  value);
}

TEST(Hex, StringToBytes) {
    struct Case {
        const char* text;
        unsigned long capacity;
        std::vector<unsigned char> expected;
    };
    const Case cases[] = {
        {"0aFF", 8, {0x0A, 0xFF}},
        {"0AFF", 8, {0x0A, 0xFF}},
        {"abc", 8, {0xAB, 0x0C}},
        {"", 8, {}},
        {"0102030405", 3, {0x01, 0x02, 0x03}}, // stops at the capacity
        {"zz1g", 8, {0x00, 0x01}},             // not hexadecimal: the leading digits only
    };
    for (const Case& c : cases) {
        std::vector<unsigned char> bytes(c.capacity + 1, 0xEE);
        const unsigned long count = IdmUtils::stringToBytes(c.text, bytes.data(), c.capacity);
        ASSERT_EQ(count, c.expected.size()) << c.text;
        EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.begin() + count), c.expected)
            << c.text;
        EXPECT_EQ(bytes[count], 0xEE) << c.text << ": wrote past its count";
    }
}

TEST(Hex, BytesToStringAndBack) {
    const unsigned char bytes[] = {0x0A, 0xFF, 0x00, 0x10, 0x9c};
    EXPECT_EQ(IdmUtils::bytesToString(bytes, 2), "0AFF");
    EXPECT_EQ(IdmUtils::bytesToString(bytes, 5), "0AFF00109C");
    EXPECT_EQ(IdmUtils::bytesToString(bytes, 0), "");

    unsigned char back[5] = {};
    ASSERT_EQ(IdmUtils::stringToBytes("0AFF00109C", back, sizeof back), 5u);
    EXPECT_EQ(std::vector<unsigned char>(back, back + 5),
              std::vector<unsigned char>(bytes, bytes + 5));
}

} // namespace
