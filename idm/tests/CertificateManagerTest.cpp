// The certificate manager: selection and listener, the invalid-certificate policy with its
// memory of acceptances, and the three ways of verifying a server certificate.
#include "CertificateTestSupport.h"

#include <FennicLogControl.h>
#include <fennic/idm/CertificateManagerImpl.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>

using namespace fennic::idm;
using httptest::CertificateRequest;
using httptest::Credential;
using idm_test::pki;
using idm_test::RecordingDialog;
using idm_test::RecordingListener;

namespace {

struct ServerCertificates {
    Credential selfSigned; // localhost, its own root
    Credential xmpp;       // valid, XMPP address chat.example, common name chat.example
    ServerCertificates() {
        CertificateRequest request;
        request.commonName = "localhost";
        request.dnsNames = {"localhost"};
        selfSigned = pki().selfSigned(request);
        request.commonName = "chat.example";
        request.dnsNames = {};
        request.otherNames = {{"1.3.6.1.5.5.7.8.5", "chat.example"}};
        xmpp = pki().issue(request);
    }
};

const ServerCertificates& servers() {
    static const ServerCertificates* const made = new ServerCertificates;
    return *made;
}

class CertificateManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        idm_test::clearStores();
        idm_test::trustPki(true);
    }
    void TearDown() override { idm_test::clearStores(); }

    X509* valid() const { return pki().server().certificate.get(); }
    X509* untrusted() const { return servers().selfSigned.certificate.get(); }
    X509* revoked() const { return pki().revoked().certificate.get(); }
};

TEST_F(CertificateManagerTest, PolicyMatrix) {
    enum Kind { VALID, UNTRUSTED, REVOKED };
    const struct {
        InvalidCertBehaviour::Action behaviour;
        bool withDialog;
        bool answer;
        Kind kind;
        bool trusted;
        int asks;
        int notifies;
    } rows[] = {
        // Valid certificates pass whatever the policy, without a dialog call.
        {InvalidCertBehaviour::REJECT, true, false, VALID, true, 0, 0},
        {InvalidCertBehaviour::PROMPT, true, false, VALID, true, 0, 0},
        // No dialog: only ACCEPT lets an invalid certificate through.
        {InvalidCertBehaviour::ACCEPT, false, false, UNTRUSTED, true, 0, 0},
        {InvalidCertBehaviour::PROMPT, false, false, UNTRUSTED, false, 0, 0},
        {InvalidCertBehaviour::REJECT, false, false, UNTRUSTED, false, 0, 0},
        {static_cast<InvalidCertBehaviour::Action>(3), false, false, UNTRUSTED, false, 0, 0},
        // A dialog: ACCEPT and REJECT notify, PROMPT asks.
        {InvalidCertBehaviour::ACCEPT, true, false, UNTRUSTED, true, 0, 1},
        {InvalidCertBehaviour::REJECT, true, true, UNTRUSTED, false, 0, 1},
        {static_cast<InvalidCertBehaviour::Action>(3), true, true, UNTRUSTED, false, 0, 1},
        {InvalidCertBehaviour::PROMPT, true, true, UNTRUSTED, true, 1, 0},
        {InvalidCertBehaviour::PROMPT, true, false, UNTRUSTED, false, 1, 0},
        // Revoked: never asked, never accepted; notified when a dialog is set.
        {InvalidCertBehaviour::ACCEPT, false, true, REVOKED, false, 0, 0},
        {InvalidCertBehaviour::ACCEPT, true, true, REVOKED, false, 0, 1},
        {InvalidCertBehaviour::PROMPT, true, true, REVOKED, false, 0, 1},
        {InvalidCertBehaviour::REJECT, true, true, REVOKED, false, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message()
                     << "behaviour " << row.behaviour << " dialog " << row.withDialog << " answer "
                     << row.answer << " kind " << row.kind);
        CertificateManagerImpl manager(nullptr);
        RecordingDialog dialog;
        dialog.answer = row.answer;
        EXPECT_EQ(
            manager.setInvalidCertBehaviour(row.behaviour, row.withDialog ? &dialog : nullptr),
            CertificateManager::SUCCESS);
        X509* certificate = row.kind == VALID       ? valid()
                            : row.kind == UNTRUSTED ? untrusted()
                                                    : revoked();
        EXPECT_EQ(manager.verifyCertificate(certificate, "localhost"), row.trusted);
        EXPECT_EQ(dialog.count("ask"), row.asks);
        EXPECT_EQ(dialog.count("notify"), row.notifies);
        for (const auto& call : dialog.calls) {
            EXPECT_EQ(call.certificateName, "localhost");
            EXPECT_EQ(call.serverName, "localhost");
            EXPECT_EQ(call.error, row.kind == REVOKED ? CertificateError::INVALID_REVOKED
                                                      : CertificateError::UNTRUSTED_ROOT);
        }
    }
}

TEST_F(CertificateManagerTest, DefaultBehaviourRejects) {
    CertificateManagerImpl manager(nullptr);
    EXPECT_FALSE(manager.verifyCertificate(untrusted(), "localhost"));
    EXPECT_TRUE(manager.verifyCertificate(valid(), "localhost"));
}

TEST_F(CertificateManagerTest, PromptMemory) {
    CertificateManagerImpl manager(nullptr);
    RecordingDialog dialog;
    manager.setInvalidCertBehaviour(InvalidCertBehaviour::PROMPT, &dialog);

    // A refusal is not remembered.
    dialog.answer = false;
    EXPECT_FALSE(manager.verifyCertificate(untrusted(), "localhost"));
    EXPECT_FALSE(manager.verifyCertificate(untrusted(), "localhost"));
    EXPECT_EQ(dialog.count("ask"), 2);

    // An acceptance is, for the same error and server.
    dialog.answer = true;
    EXPECT_TRUE(manager.verifyCertificate(untrusted(), "localhost"));
    fenniclogger::FennicLogCapture capture;
    dialog.answer = false;
    EXPECT_TRUE(manager.verifyCertificate(untrusted(), "localhost"));
    EXPECT_EQ(dialog.count("ask"), 3);
    EXPECT_TRUE(capture.contains("We've already accepted this certificate."));

    // Another server presenting the same certificate is asked about anew.
    EXPECT_FALSE(manager.verifyCertificate(untrusted(), "127.0.0.1"));
    EXPECT_EQ(dialog.count("ask"), 4);

    // The same certificate with another error: the entry goes, the user is
    // asked, and the new acceptance is kept.
    idm_test::putInStore("Root", "self.pem", untrusted());
    dialog.answer = true;
    EXPECT_TRUE(manager.verifyCertificate(untrusted(), "www.localhost"));
    ASSERT_EQ(dialog.count("ask"), 5);
    EXPECT_EQ(dialog.calls.back().error, CertificateError::CN_NO_MATCH);
    idm_test::clearStores();
    idm_test::trustPki(true);
    EXPECT_TRUE(manager.verifyCertificate(untrusted(), "localhost"));
    EXPECT_EQ(dialog.count("ask"), 5); // still UNTRUSTED_ROOT for localhost
    idm_test::putInStore("Root", "self.pem", untrusted());
    dialog.answer = false;
    EXPECT_TRUE(manager.verifyCertificate(untrusted(), "www.localhost"));
    EXPECT_EQ(dialog.count("ask"), 5);

    // Neither clearing the selection nor a new behaviour forgets.
    manager.clearSelectedCertificate();
    manager.setInvalidCertBehaviour(InvalidCertBehaviour::PROMPT, &dialog);
    EXPECT_TRUE(manager.verifyCertificate(untrusted(), "www.localhost"));
    EXPECT_EQ(dialog.count("ask"), 5);

    // Without a certificate there is nothing to remember it by: refused unasked.
    capture.clear();
    EXPECT_FALSE(manager.verifyXmppCertificate(nullptr, "chat.example"));
    EXPECT_TRUE(capture.contains("Unable to create certificate fingerprint."));
    EXPECT_EQ(dialog.count("ask"), 5);
}

TEST_F(CertificateManagerTest, ChangedErrorReplacesTheRememberedOne) {
    // Accepted as untrusted; then the root is trusted and the name no
    // longer matches: asked again, and the new error is what is kept.
    CertificateManagerImpl manager(nullptr);
    RecordingDialog dialog;
    manager.setInvalidCertBehaviour(InvalidCertBehaviour::PROMPT, &dialog);
    EXPECT_TRUE(manager.verifyCertificate(untrusted(), "other.example"));
    EXPECT_EQ(dialog.calls.back().error, CertificateError::UNTRUSTED_ROOT);
    idm_test::putInStore("Root", "self.pem", untrusted());
    EXPECT_TRUE(manager.verifyCertificate(untrusted(), "other.example"));
    ASSERT_EQ(dialog.count("ask"), 2);
    EXPECT_EQ(dialog.calls.back().error, CertificateError::CN_NO_MATCH);
    EXPECT_TRUE(manager.verifyCertificate(untrusted(), "other.example"));
    EXPECT_EQ(dialog.count("ask"), 2);
}

TEST_F(CertificateManagerTest, StatusLines) {
    CertificateManagerImpl manager(nullptr);
    fenniclogger::FennicLogCapture capture;
    manager.verifyCertificate(valid(), "localhost");
    EXPECT_TRUE(capture.contains("The certificate is valid"));
    EXPECT_TRUE(capture.contains("Certificate localhost is valid"));

    const struct {
        X509* certificate;
        std::string host;
        const char* sentence;
    } rows[] = {
        {untrusted(), "localhost", "\nThe certificate has an untrusted issuer."},
        {pki().expired().certificate.get(), "localhost",
         "\nThe certificate is not within its validity period."},
        {valid(), "other.example", "\nThe certificate common name does not match the server name."},
        {revoked(), "localhost", "\nThe certificate has been revoked."},
    };
    for (const auto& row : rows) {
        capture.clear();
        EXPECT_FALSE(manager.verifyCertificate(row.certificate, row.host));
        EXPECT_TRUE(capture.contains("The server [" + row.host +
                                     "] presented the certificate with the common name "
                                     "localhost \nThe certificate has the following issue:" +
                                     row.sentence))
            << row.sentence;
    }
    EXPECT_TRUE(capture.contains("Certificate localhost is revoked"));
}

TEST_F(CertificateManagerTest, VerifyBytes) {
    CertificateManagerImpl manager(nullptr);
    const std::string der = httptest::TestPki::der(valid());
    const std::string pem = httptest::TestPki::pem(valid());
    auto bytes = [](const std::string& text) {
        return reinterpret_cast<const unsigned char*>(text.data());
    };
    const int derLength = static_cast<int>(der.size());
    const int pemLength = static_cast<int>(pem.size());
    // PEM without a terminating zero, followed by bytes that must not be read.
    const std::string padded = pem + "garbage";
    fenniclogger::FennicLogCapture capture;
    EXPECT_TRUE(
        manager.verifyCertificate(bytes(der), derLength, CertificateEncoding::DER, "localhost"));
    EXPECT_TRUE(capture.contains("Received a DER format Certificate "));
    EXPECT_TRUE(
        manager.verifyCertificate(bytes(padded), pemLength, CertificateEncoding::PEM, "localhost"));
    EXPECT_TRUE(capture.contains("Received a PEM format Certificate "));
    // A zero byte ends PEM text before the length does.
    EXPECT_TRUE(manager.verifyCertificate(bytes(pem), pemLength + 1, CertificateEncoding::PEM,
                                          "localhost"));
    // The length cuts the text short: no certificate.
    capture.clear();
    EXPECT_FALSE(manager.verifyCertificate(bytes(pem), pemLength / 2, CertificateEncoding::PEM,
                                           "localhost"));
    EXPECT_TRUE(capture.contains("Could not create X509 Certificate"));
    EXPECT_FALSE(manager.verifyCertificate(bytes(der), derLength - 1, CertificateEncoding::DER,
                                           "localhost"));
    EXPECT_FALSE(manager.verifyCertificate(nullptr, 0, CertificateEncoding::DER, "localhost"));
    EXPECT_FALSE(manager.verifyCertificate(bytes(der), derLength, CertificateEncoding::DER,
                                           "other.example"));
}

TEST_F(CertificateManagerTest, XmppVerification) {
    CertificateManagerImpl manager(nullptr);
    RecordingDialog dialog;
    manager.setInvalidCertBehaviour(InvalidCertBehaviour::ACCEPT, &dialog);
    X509* xmpp = servers().xmpp.certificate.get();
    EXPECT_TRUE(manager.verifyXmppCertificate(xmpp, "alice@chat.example"));
    EXPECT_TRUE(manager.verifyXmppCertificate(xmpp, "chat.example"));
    EXPECT_TRUE(dialog.calls.empty());

    fenniclogger::FennicLogCapture capture;
    EXPECT_TRUE(manager.verifyXmppCertificate(xmpp, "alice@other.example"));
    ASSERT_EQ(dialog.count("notify"), 1);
    EXPECT_EQ(dialog.calls.back().error, CertificateError::XMPP_IDENTITY_MISMATCH);
    EXPECT_EQ(dialog.calls.back().serverName, "other.example");
    EXPECT_TRUE(capture.contains("verification of Xmpp Subject Alt Name failed"));
    EXPECT_TRUE(capture.contains("The server [other.example] presented the certificate with the "
                                 "common name chat.example \nThe certificate has the following "
                                 "issue:\nThe status of the certificate is unknown."));

    // An address that holds "@" only in the user part still names its domain.
    EXPECT_TRUE(manager.verifyXmppCertificate(xmpp, "@chat.example"));
    EXPECT_EQ(dialog.count("notify"), 1);

    // The identity matches but the issuer is nowhere: the chain's error.
    idm_test::clearStores();
    EXPECT_TRUE(manager.verifyXmppCertificate(xmpp, "chat.example"));
    EXPECT_EQ(dialog.calls.back().error, CertificateError::UNKNOWN);
}

TEST_F(CertificateManagerTest, EmptyIdentitiesNeverMatch) {
    // An XMPP server certificate without a common name.
    CertificateRequest request;
    request.otherNames = {{"1.3.6.1.5.5.7.8.5", "chat.example"}};
    const Credential nameless = pki().issue(request);
    CertificateManagerImpl manager(nullptr);
    RecordingDialog dialog;
    manager.setInvalidCertBehaviour(InvalidCertBehaviour::REJECT, &dialog);

    EXPECT_TRUE(manager.verifyCertificate(valid(), "localhost"));
    EXPECT_TRUE(manager.verifyXmppCertificate(nameless.certificate.get(), "alice@chat.example"));
    EXPECT_TRUE(dialog.calls.empty());

    EXPECT_FALSE(manager.verifyCertificate(valid(), ""));
    ASSERT_EQ(dialog.calls.size(), 1u);
    EXPECT_EQ(dialog.calls.back().error, CertificateError::CN_NO_MATCH);
    for (const char* address : {"alice@", "", "@"}) {
        SCOPED_TRACE(address);
        EXPECT_FALSE(manager.verifyXmppCertificate(nameless.certificate.get(), address));
        EXPECT_EQ(dialog.calls.back().error, CertificateError::XMPP_IDENTITY_MISMATCH);
    }
}

// The client side: selection, listener, user name and the certificate with its key.
class CertificateSelection : public CertificateManagerTest {
protected:
    static const Credential& alice() {
        static const Credential* const made = [] {
            CertificateRequest request;
            request.server = false;
            request.commonName = "Alice Example";
            request.keyType = CertificateRequest::KeyType::RSA;
            request.otherNames = {{"1.3.6.1.4.1.311.20.2.3", "alice@corp.example"}};
            return new Credential(pki().issue(request));
        }();
        return *made;
    }
    void SetUp() override {
        CertificateManagerTest::SetUp();
        idm_test::putInStore("My", "alice.pem", alice().certificate.get(), alice().key.get());
        idm_test::putInStore("My", "bob.pem", pki().client().certificate.get());
    }
};

TEST_F(CertificateSelection, SelectGetAndClear) {
    RecordingListener listener;
    CertificateManagerImpl manager(&listener);
    std::string name = "untouched";
    EXPECT_EQ(manager.getUserName(name), CertificateManager::NO_CERTIFICATE_SELECTED);
    EXPECT_EQ(name, "untouched");

    std::string fingerprint = idm_test::fingerprintOf(alice().certificate.get());
    EXPECT_EQ(manager.selectUserCertificate(fingerprint), CertificateManager::SUCCESS);
    EXPECT_EQ(manager.selectUserCertificate(fingerprint), CertificateManager::SUCCESS);
    EXPECT_EQ(listener.calls, (std::vector<bool>{true, false}));
    EXPECT_EQ(manager.getUserName(name), CertificateManager::SUCCESS);
    EXPECT_EQ(name, "alice@corp.example");

    CertificateInfo info;
    ASSERT_EQ(manager.getSelectedUserCertificate(info), CertificateManager::SUCCESS);
    ASSERT_NE(info.certificate, nullptr);
    ASSERT_NE(info.privateKey, nullptr);
    EXPECT_EQ(X509_cmp(info.certificate, alice().certificate.get()), 0);
    EXPECT_EQ(X509_check_private_key(info.certificate, info.privateKey), 1);
    X509_free(info.certificate);
    EVP_PKEY_free(info.privateKey);
    EXPECT_EQ(manager.authenticateWithSmartCard(), CertificateManager::SUCCESS);

    EXPECT_EQ(manager.clearSelectedCertificate(), CertificateManager::SUCCESS);
    EXPECT_EQ(listener.calls, (std::vector<bool>{true, false, true}));
    EXPECT_EQ(manager.getUserName(name), CertificateManager::NO_CERTIFICATE_SELECTED);
    CertificateInfo none;
    EXPECT_EQ(manager.getSelectedUserCertificate(none),
              CertificateManager::CERTIFICATE_NOT_ACCESSIBLE);
    EXPECT_EQ(none.certificate, nullptr);
    EXPECT_EQ(manager.authenticateWithSmartCard(), CertificateManager::SMART_CARD_FAILED);
}

TEST_F(CertificateSelection, FailedSelectionLeavesNoHalfSelection) {
    const struct {
        const char* name;
        std::string fingerprint;
    } rows[] = {
        {"not in the store", std::string(40, 'F')},
        {"no private key", idm_test::fingerprintOf(pki().client().certificate.get())},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RecordingListener listener;
        CertificateManagerImpl manager(&listener);
        std::string fingerprint = idm_test::fingerprintOf(alice().certificate.get());
        ASSERT_EQ(manager.selectUserCertificate(fingerprint), CertificateManager::SUCCESS);
        fenniclogger::FennicLogCapture capture;
        std::string other = row.fingerprint;
        EXPECT_EQ(manager.selectUserCertificate(other), CertificateManager::SELECTION_FAILED);
        EXPECT_TRUE(capture.contains("Failed to selected certificate, provider error : "));
        EXPECT_EQ(listener.calls, (std::vector<bool>{true}));
        // Fingerprint and user name went together.
        std::string name = "untouched";
        EXPECT_EQ(manager.getUserName(name), CertificateManager::NO_CERTIFICATE_SELECTED);
        CertificateInfo info;
        EXPECT_EQ(manager.getSelectedUserCertificate(info),
                  CertificateManager::CERTIFICATE_NOT_ACCESSIBLE);
    }
}

TEST_F(CertificateSelection, KeyNotUsableReleasesTheCertificate) {
    CertificateRequest request;
    request.server = false;
    request.commonName = "Eve Curve";
    const Credential eve = pki().issue(request);
    idm_test::putInStore("My", "eve.pem", eve.certificate.get(), eve.key.get());
    CertificateManagerImpl manager(nullptr);
    std::string fingerprint = idm_test::fingerprintOf(eve.certificate.get());
    ASSERT_EQ(manager.selectUserCertificate(fingerprint), CertificateManager::SUCCESS);
    CertificateInfo info;
    EXPECT_EQ(manager.getSelectedUserCertificate(info),
              CertificateManager::PRIVATE_KEY_NOT_ACCESSIBLE);
    EXPECT_EQ(info.certificate, nullptr);
    EXPECT_EQ(info.privateKey, nullptr);

    manager.disableOpenSSLEngine();
    EXPECT_EQ(manager.selectUserCertificate(fingerprint), CertificateManager::SELECTION_FAILED);
    manager.enableOpenSSLEngine();
    EXPECT_EQ(manager.selectUserCertificate(fingerprint), CertificateManager::SUCCESS);
}

} // namespace
