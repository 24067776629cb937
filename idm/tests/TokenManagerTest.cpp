// Negotiate and Kerberos tokens from the token manager, accepted by a real KDC's service key.
#include "IdmTestSupport.h"
#include "KdcTestSupport.h"
#include "WindowsTokenProvider.h"

#include <fennic/idm/TokenManagerImpl.h>

#include <FennicLogControl.h>
#include <gtest/gtest.h>
#include <win32/control.h>

namespace {

using fennic::idm::ProviderTokenType;
using fennic::idm::TokenManager;
using fennic::idm::TokenManagerImpl;
using fennic::idm::TokenProviderResult;
using fennic::idm::TokenType;
using fennic::idm::WindowsTokenProvider;
using idm_test::realm;

const char* const kSpnego = "1.3.6.1.5.5.2";
const char* const kKerberos = "1.2.840.113554.1.2.2";

class Tokens : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(realm().kdc.obtainTickets(idm_test::kUser, idm_test::kPassword))
            << realm().kdc.lastError();
        manager.setResourceDomain(idm_test::kDomain);
    }
    void TearDown() override { CompatWin32_SetMachineSetting("computer.dnsdomain", nullptr); }

    TokenManagerImpl manager;
};

TEST_F(Tokens, ServicePrincipalNames) {
    struct Case {
        const char* service;
        const char* host;
        const char* domain;         // stored; null for none
        const char* computerDomain; // the machine's DNS domain; null for none
        const char* expected;
    } cases[] = {
        {"HTTP", "h", "corp", nullptr, "HTTP/h@CORP"},
        {"HTTP", "h", "corp", "other.example", "HTTP/h@CORP"},
        {"HTTP", "h", nullptr, nullptr, "HTTP/h@"},
        {"HTTP", "sso.corp.example", nullptr, "corp.example", "HTTP/sso.corp.example@CORP.EXAMPLE"},
        {"ldap", "dc1", "Mixed.Case", nullptr, "ldap/dc1@MIXED.CASE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        CompatWin32_SetMachineSetting("computer.dnsdomain", c.computerDomain);
        WindowsTokenProvider provider;
        if (c.domain)
            provider.setResourceDomain(c.domain);
        EXPECT_EQ(provider.generateSPN(c.service, c.host), c.expected);
    }
}

TEST_F(Tokens, NegotiateIsBase64OfSpnegoAndKerberosIsRawBytes) {
    struct Case {
        int type;
        const char* mechanism;
        bool base64;
    } cases[] = {{TokenType::NEGOTIATE, kSpnego, true},
                 {TokenType::KERBEROS, kKerberos, false},
                 {7, kKerberos, false}}; // any other type asks for Kerberos
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        std::string token;
        ASSERT_EQ(manager.getToken("HTTP", idm_test::kServiceHost,
                                   static_cast<TokenType::Type>(c.type), token),
                  TokenManager::SUCCESS);
        idm_test::usedSecret(token);
        std::string bytes = token;
        if (c.base64) {
            EXPECT_EQ(token.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                              "0123456789+/="),
                      std::string::npos);
            bytes = idm_test::decodeBase64(token);
        } else {
            EXPECT_NE(token.find('\0'), std::string::npos) << "raw DER holds zero bytes";
        }
        EXPECT_EQ(kdctest::TestKdc::tokenMechanism(bytes), c.mechanism);
        const kdctest::Acceptance accepted = realm().kdc.accept(bytes, realm().keytab);
        EXPECT_TRUE(accepted.accepted) << accepted.error;
        EXPECT_EQ(accepted.initiator, "alice@OSTWICK.TEST");
    }
}

TEST_F(Tokens, UnknownPrincipalAndMissingTicketsFail) {
    for (int type : {TokenType::NEGOTIATE, TokenType::KERBEROS}) {
        std::string token = "untouched";
        EXPECT_EQ(manager.getToken("HTTP", "nobody.ostwick.test",
                                   static_cast<TokenType::Type>(type), token),
                  TokenManager::UNKNOWN_PRINCIPAL);
        EXPECT_EQ(token, "untouched");
    }
    ASSERT_TRUE(realm().kdc.destroyTickets());
    std::string token;
    EXPECT_EQ(manager.getToken("HTTP", idm_test::kServiceHost, TokenType::NEGOTIATE, token),
              TokenManager::TOKEN_FAILURE);
}

TEST_F(Tokens, ExplicitCredentialsCrossToTheSecurityPackageUnnarrowed) {
    ASSERT_TRUE(realm().kdc.destroyTickets());
    struct Case {
        const char* user;
        const char* password;
        TokenManager::Result expected;
        const char* initiator;
    } cases[] = {
        {idm_test::kUser, idm_test::kPassword, TokenManager::SUCCESS, "alice@OSTWICK.TEST"},
        {idm_test::kWideUser, idm_test::kWidePassword, TokenManager::SUCCESS,
         "j\xc3\xbcrgen@OSTWICK.TEST"},
        {idm_test::kWideUser, "p\xc3\xa4sswOrd", TokenManager::TOKEN_FAILURE, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.user);
        manager.setCredentials(c.user, c.password, idm_test::kDomain);
        std::string token;
        ASSERT_EQ(manager.getToken("HTTP", idm_test::kServiceHost, TokenType::NEGOTIATE, token),
                  c.expected);
        idm_test::usedSecret(token);
        std::string name;
        EXPECT_EQ(manager.getUserName(name), TokenManager::SUCCESS);
        EXPECT_EQ(name, c.user);
        if (!c.initiator)
            continue;
        const kdctest::Acceptance accepted =
            realm().kdc.accept(idm_test::decodeBase64(token), realm().keytab);
        EXPECT_TRUE(accepted.accepted) << accepted.error;
        EXPECT_EQ(accepted.initiator, c.initiator);
    }
}

TEST_F(Tokens, OverlongCredentialsFailBeforeTheSecurityPackageIsLoaded) {
    const std::string longText(256, 'x');
    const std::string fits(255, 'x');
    struct Case {
        std::string user, password, domain;
        const char* line;
    } cases[] = {
        {longText, "p", "d", "username too long"},
        {"u", longText, "d", "password too long"},
        {"u", "p", longText, "domain too long"},
        {longText, longText, longText, "username too long"}, // checked in this order
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        fenniclogger::FennicLogCapture capture;
        manager.setCredentials(c.user, c.password, c.domain);
        std::string token;
        EXPECT_EQ(manager.getToken("HTTP", idm_test::kServiceHost, TokenType::KERBEROS, token),
                  TokenManager::TOKEN_FAILURE);
        EXPECT_TRUE(capture.contains(c.line));
        EXPECT_FALSE(capture.contains("loading security DLL"));
    }
    // 255 characters fit: the package is asked (and refuses the unknown user).
    fenniclogger::FennicLogCapture capture;
    manager.setCredentials(fits, "p", idm_test::kDomain);
    std::string token;
    EXPECT_EQ(manager.getToken("HTTP", idm_test::kServiceHost, TokenType::KERBEROS, token),
              TokenManager::TOKEN_FAILURE);
    EXPECT_TRUE(capture.contains("loading security DLL"));
    EXPECT_FALSE(capture.contains("too long"));
}

TEST_F(Tokens, UserNameOfTheLoggedOnUserIsUtf8) {
    CompatWin32_SetMachineSetting("user.name", idm_test::kWideUser);
    std::string name;
    EXPECT_EQ(manager.getUserName(name), TokenManager::SUCCESS);
    EXPECT_EQ(name, idm_test::kWideUser);
    CompatWin32_SetMachineSetting("user.name", nullptr);
    EXPECT_EQ(manager.getUserName(name), TokenManager::SUCCESS);
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, idm_test::kWideUser);
}

} // namespace
