// Number normalisation: the documented vectors, the mended trunk-zero and
// escape rules, and invariants over random input.
#include "NumberNormaliser.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using clicktocall::NormaliseNumber;

std::u16string normalised(const std::u16string& text) {
    std::u16string out = u"untouched";
    EXPECT_EQ(NormaliseNumber(text, out), 0) << std::string(text.begin(), text.end());
    return out;
}

TEST(NumberNormaliser, Vectors) {
    struct Case {
        std::u16string in, out;
    } cases[] = {
        {u"1-555-HELLO", u"155543556"},
        {u"1-555-hello", u"155543556"},
        {u"+1 (0)555 0100", u"+15550100"},
        {u"0+1 555 0100", u"+15550100"},
        {u"(0)555 0100", u"05550100"},
        {u"555%200123", u"5550123"},
        {u"%2%200", u""},
        {u"1234567890123456789012345678901234567890", u"12345678901234567890123456789012"},
        {u"1234*#5", u"1234*#5"},
        {u"()", u""},
        {u"\u00e9\u00e8", u""},
        // A '0' after a closing bracket is the subscriber's, not a trunk zero.
        {u"+1(555)0100", u"+15550100"},
        {u"+44 (0)20 7946 0000", u"+442079460000"},
        // Escapes are decoded before letters become digits.
        {u"%2B1555HELLO", u"+155543556"},
        {u"%2b1 555 0100", u"+15550100"},
        {u"%250", u"0"},
        // The limit applies to the dialable text, not to the input.
        {u"1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3",
         u"12345678901234567890123456789012"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(normalised(c.in), c.out) << std::string(c.in.begin(), c.in.end());
}

TEST(NumberNormaliser, EmptyIsAnErrorAndLeavesTheResult) {
    std::u16string out = u"kept";
    EXPECT_EQ(NormaliseNumber(u"", out), -1);
    EXPECT_EQ(out, u"kept");
}

TEST(NumberNormaliser, RandomTextGivesOnlyDialableCharactersWithinTheLimit) {
    std::mt19937 rng(20261213);
    const std::u16string alphabet = u"0123456789#+*()-. /%2BbAzZ\u00e9\u4e2d";
    for (int round = 0; round < 2000; ++round) {
        std::u16string text;
        std::size_t length = rng() % 60 + 1;
        for (std::size_t i = 0; i < length; ++i)
            text.push_back(rng() % 8 == 0 ? static_cast<char16_t>(rng() % 0xD7FF + 1)
                                          : alphabet[rng() % alphabet.size()]);
        std::u16string out = normalised(text);
        EXPECT_LE(out.size(), clicktocall::kMaxNumberLength);
        EXPECT_EQ(out.find_first_not_of(clicktocall::kDialableCharacters), std::u16string::npos);
        // Normalising a normalised number changes nothing but a trunk zero.
        std::u16string again = normalised(out.empty() ? u"x" : out);
        if (out.find(u'+') == std::u16string::npos && !out.empty()) {
            EXPECT_EQ(again, out);
        }
    }
}

} // namespace
