// Base64 against OpenSSL's encoder on random input.
#include <fennic/Encoding.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <random>
#include <string>
#include <vector>

namespace {

const unsigned char* randomBytesOf(const std::string& text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

std::string randomBase64(const std::string& input, bool lineBreaks = false) {
    return fennic::encodeBase64(randomBytesOf(input), static_cast<unsigned>(input.size()),
                                lineBreaks);
}

TEST(Encoding, AgreesWithOpenSslOnRandomInput) {
    std::mt19937 random(20261213);
    for (int round = 0; round < 300; ++round) {
        std::string input(random() % 200 + 1, '\0');
        for (char& byte : input)
            byte = static_cast<char>(random());
        std::vector<unsigned char> expected(4 * ((input.size() + 2) / 3) + 1);
        const int length =
            EVP_EncodeBlock(expected.data(), randomBytesOf(input), static_cast<int>(input.size()));
        ASSERT_EQ(randomBase64(input), std::string(reinterpret_cast<char*>(expected.data()), length))
            << "length " << input.size();

        // With line breaks: the same text, cut into lines of 72 characters.
        std::string broken = randomBase64(input, true);
        std::string joined;
        for (size_t at = 0; at < broken.size();) {
            size_t end = broken.find("\r\n", at);
            if (end == std::string::npos) {
                EXPECT_LE(broken.size() - at, 72u);
                joined += broken.substr(at);
                break;
            }
            EXPECT_EQ(end - at, 72u);
            joined += broken.substr(at, end - at);
            at = end + 2;
        }
        EXPECT_EQ(joined, randomBase64(input)) << "length " << input.size();
    }
}

} // namespace
