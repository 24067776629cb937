// The property bag and the result enums' output operators.
#include <fennic/idm/Enums.h>
#include <fennic/idm/HttpHelper.h>
#include <fennic/idm/Properties.h>

#include <gtest/gtest.h>
#include <sstream>

namespace {

using fennic::idm::CertificateError;
using fennic::idm::HttpHelper;
using fennic::idm::HttpUtilsResult;
using fennic::idm::Properties;

// A bag with nothing set has no entries, so each static getter returns the default it was handed.
// The bag goes in by pointer, the same form NullBagGivesEveryDefault calls with null.
TEST(Properties, FreshBagReadsTheLibraryDefaults) {
    Properties bag;
    EXPECT_EQ(Properties::getLongValue(&bag, Properties::CONNECT_TIMEOUT_MS, 20000), 20000);
    EXPECT_TRUE(Properties::getBoolValue(&bag, Properties::REVOCATION_INFO_REQUIRED, true));
    EXPECT_EQ(Properties::getValue(&bag, Properties::SESSION_COOKIE_NAME, "iPlanetDirectoryPro"),
              "iPlanetDirectoryPro");
}

TEST(Properties, BoolTexts) {
    struct Case {
        const char* text;
        bool withDefaultFalse;
        bool withDefaultTrue;
    };
    // Each row gives the result under default false and under default true. Only the spellings
    // true, True, TRUE and 1 read as true, and false, FALSE and 0 as false. Any other text yields
    // the default, which is why the last five rows differ between the two columns. That includes
    // "yes", an empty string, "10" and " true" with its leading space.
    const Case cases[] = {
        {"true", true, true}, {"True", true, true},    {"TRUE", true, true},
        {"1", true, true},    {"false", false, false}, {"FALSE", false, false},
        {"0", false, false},  {"yes", false, true},    {" true", false, true},
        {"", false, true},    {"10", false, true},
    };
    for (const Case& c : cases) {
        // A fresh bag per row, so no earlier row's value can be read.
        Properties bag;
        bag.setValue(Properties::REVOCATION_INFO_REQUIRED, c.text);
        EXPECT_EQ(bag.getBoolValue(Properties::REVOCATION_INFO_REQUIRED, false), c.withDefaultFalse)
            << '"' << c.text << '"';
        EXPECT_EQ(bag.getBoolValue(Properties::REVOCATION_INFO_REQUIRED, true), c.withDefaultTrue)
            << '"' << c.text << '"';
    }
}

TEST(Properties, NumberTexts) {
    struct Case {
        const char* text;
        long expected; // with the default 7
    };
    // Digits are read from the start of the text. Leading whitespace and a sign are accepted, and
    // anything after the digits (" ms", "ms") is ignored. Text with no leading digits ("ms", "",
    // "x15000") gives the default 7. The int and long getters are held to the same results
    // wherever the number fits an int.
    const Case cases[] = {
        {"15000", 15000}, {"15000 ms", 15000}, {"15000ms", 15000},
        {" 42", 42},      {"-5", -5},          {"ms", 7},
        {"", 7},          {"x15000", 7},
    };
    for (const Case& c : cases) {
        Properties bag;
        bag.setValue(Properties::CONNECT_TIMEOUT_MS, c.text);
        EXPECT_EQ(bag.getLongValue(Properties::CONNECT_TIMEOUT_MS, 7), c.expected)
            << '"' << c.text << '"';
        EXPECT_EQ(bag.getIntValue(Properties::CONNECT_TIMEOUT_MS, 7), c.expected)
            << '"' << c.text << '"';
    }
    // A number too large for an int falls back to the default there only.
    Properties bag;
    // 4294967296 is 2^32, past the range of a 32-bit int, so getIntValue returns the default.
    // getLongValue still parses it, which the expectation below can hold only where long has 64
    // bits.
    bag.setValue(Properties::CONNECT_TIMEOUT_MS, "4294967296");
    EXPECT_EQ(bag.getIntValue(Properties::CONNECT_TIMEOUT_MS, 7), 7);
    EXPECT_EQ(bag.getLongValue(Properties::CONNECT_TIMEOUT_MS, 7), 4294967296L);
}

TEST(Properties, SettingAgainReplacesAndClearForgetsAll) {
    Properties bag;
    bag.setValue(Properties::SESSION_COOKIE_NAME, "first");
    // A second setValue for the same key replaces the first value rather than adding an entry.
    bag.setValue(Properties::SESSION_COOKIE_NAME, "second");
    bag.setValue(Properties::CONNECT_TIMEOUT_MS, "5000");
    EXPECT_EQ(bag.getValue(Properties::SESSION_COOKIE_NAME, "default"), "second");
    EXPECT_EQ(bag.getLongValue(Properties::CONNECT_TIMEOUT_MS, 20000), 5000);

    // clear drops every key at once, so both reads below fall back to their defaults.
    bag.clear();
    EXPECT_EQ(bag.getValue(Properties::SESSION_COOKIE_NAME, "default"), "default");
    EXPECT_EQ(bag.getLongValue(Properties::CONNECT_TIMEOUT_MS, 20000), 20000);
}

TEST(Properties, NullBagGivesEveryDefault) {
    // With a null bag, each typed getter returns its default without reading anything.
    EXPECT_EQ(Properties::getValue(nullptr, Properties::SESSION_COOKIE_NAME, "name"), "name");
    EXPECT_FALSE(Properties::getBoolValue(nullptr, Properties::REVOCATION_INFO_REQUIRED, false));
    EXPECT_EQ(Properties::getIntValue(nullptr, Properties::CONNECT_TIMEOUT_MS, 3), 3);
    EXPECT_EQ(Properties::getLongValue(nullptr, Properties::CONNECT_TIMEOUT_MS, 4), 4);
}

// Values without a name stay inside each enum's range of values.
template <typename Enum> std::string streamed(Enum value) {
    // Goes through the enum's own operator<<, so the text is whatever that operator writes for the
    // value.
    std::ostringstream out;
    out << value;
    return out.str();
}

// Named values print as their names. The others print as their number: SSL_HANDSHAKE_ERROR prints
// "7", and a cast 9 prints "9".
TEST(ResultOutput, NamesOrNumbers) {
    EXPECT_EQ(streamed(HttpUtilsResult::SUCCESS), "SUCCESS");
    EXPECT_EQ(streamed(HttpUtilsResult::HTTP_CONFIGURATION_ERROR), "HTTP_CONFIGURATION_ERROR");
    EXPECT_EQ(streamed(HttpUtilsResult::CERTIFICATE_VALIDATION_ERROR), "CERTIFICATE_VALIDATION_ERROR");
    EXPECT_EQ(streamed(HttpUtilsResult::SSL_HANDSHAKE_ERROR), "7");
    EXPECT_EQ(streamed(HttpUtilsResult::UNKNOWN_ERROR), "UNKNOWN_ERROR");
    EXPECT_EQ(streamed(static_cast<HttpUtilsResult::Result>(9)), "9");

    EXPECT_EQ(streamed(CertificateError::VALID), "VALID");
    EXPECT_EQ(streamed(CertificateError::INVALID_POLICY), "INVALID_POLICY");
    EXPECT_EQ(streamed(CertificateError::XMPP_IDENTITY_MISMATCH), "14");
    EXPECT_EQ(streamed(CertificateError::UNKNOWN), "UNKNOWN");

    // HttpHelper's Result prints the same way: its named values as names, and a cast 13 as "13".
    EXPECT_EQ(streamed(HttpHelper::FAILED_TO_VALIDATE_SERVER_CERT_OF_INITIAL_HOST),
              "FAILED_TO_VALIDATE_SERVER_CERT_OF_INITIAL_HOST");
    EXPECT_EQ(streamed(HttpHelper::UNKNOWN_ERROR), "UNKNOWN_ERROR");
    EXPECT_EQ(streamed(static_cast<HttpHelper::Result>(13)), "13");
}

} // namespace
