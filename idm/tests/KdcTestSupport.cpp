// The token tests' realm, started once per program before its first case.
#include "KdcTestSupport.h"
#include "IdmTestSupport.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

namespace idm_test {

namespace {

Realm* shared = nullptr;

class RealmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        usedSecret(kPassword);
        usedSecret(kWidePassword);
        shared = new Realm;
        ASSERT_TRUE(shared->kdc.start()) << shared->kdc.lastError();
        ASSERT_TRUE(shared->kdc.addUser(kUser, kPassword)) << shared->kdc.lastError();
        ASSERT_TRUE(shared->kdc.addUser(kWideUser, kWidePassword)) << shared->kdc.lastError();
        shared->keytab = shared->kdc.addService("HTTP/" + std::string(kServiceHost));
        ASSERT_FALSE(shared->keytab.empty()) << shared->kdc.lastError();
        shared->localhostKeytab = shared->kdc.addService("HTTP/localhost");
        ASSERT_FALSE(shared->localhostKeytab.empty()) << shared->kdc.lastError();
    }
    void TearDown() override {
        delete shared;
        shared = nullptr;
    }
};

[[maybe_unused]] auto* const realmEnvironment =
    ::testing::AddGlobalTestEnvironment(new RealmEnvironment);

} // namespace

Realm& realm() {
    return *shared;
}

std::string decodeBase64(const std::string& text) {
    if (text.empty() || text.size() % 4 != 0)
        return std::string();
    std::string bytes(text.size() / 4 * 3, '\0');
    const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                       reinterpret_cast<const unsigned char*>(text.data()),
                                       static_cast<int>(text.size()));
    if (length < 0)
        return std::string();
    size_t padding = 0;
    while (padding < 2 && text[text.size() - 1 - padding] == '=')
        ++padding;
    bytes.resize(static_cast<size_t>(length) - padding);
    return bytes;
}

} // namespace idm_test
