// The library's own certificate manager as the TLS verifier, as the single sign-on helper equips
// every transport, against live HTTPS servers: trusted, untrusted, wrong name, revoked by a list
// fetched from the certificate's distribution point, a chain whose intermediate only the server
// sends, and an IPv6 address.
#include "CertificateTestSupport.h"

#include <fennic/idm/CertificateManagerImpl.h>
#include <fennic/idm/HttpHelperImpl.h>
#include <fennic/idm/HttpResponse.h>
#include <fennic/idm/Properties.h>
#include <httptest/CrlPublisher.h>
#include <httptest/TlsTesting.h>

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

using namespace fennic::idm;
using httptest::CertificateRequest;
using httptest::Credential;
using idm_test::pki;
using idm_test::RecordingDialog;

namespace {

class LiveVerification : public ::testing::Test {
protected:
    void SetUp() override {
        idm_test::clearStores();
        ASSERT_TRUE(publisher.started());
        CertificateRequest ca;
        ca.commonName = "Live Root";
        ca.ca = true;
        root = pki().selfSigned(ca);
        idm_test::putInStore("Root", "live-root.pem", root.certificate.get());
        publisher.publish("root.crl", pki().crlOf(root).get());
        manager.setInvalidCertBehaviour(InvalidCertBehaviour::REJECT, &dialog);
        manager.setProperties(&properties);
    }
    void TearDown() override { idm_test::clearStores(); }

    // A server certificate for localhost and the loopback addresses.
    Credential serverCertificate(const Credential& issuer, const std::string& list,
                                 const std::string& name = "localhost") const {
        CertificateRequest request;
        request.commonName = name;
        request.dnsNames = {name};
        if (name == "localhost")
            request.ipAddresses = {"127.0.0.1", "::1"};
        request.crlUri = publisher.url(list);
        return pki().issueBy(issuer, request);
    }

    // Fetches the server's page through the helper; the server answers 200.
    HttpHelper::Result fetch(const httptest::TlsConfig& tls, bool localhostName = false,
                             const std::string& address = "127.0.0.1") {
        httptest::HttpTestServer server(tls);
        server.http().set_keep_alive_max_count(1);
        server.get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("hello", "text/plain");
        });
        if (!server.start(address)) {
            ADD_FAILURE() << "the server did not start on " << address;
            return HttpHelper::INTERNAL_ERROR;
        }
        HttpHelperImpl helper(&manager, nullptr);
        helper.setProperties(&properties);
        std::vector<std::string> cookies;
        HttpResponse* response = nullptr;
        const HttpHelper::Result result = helper.doGet(
            SsoMode::TOKEN, localhostName ? server.localhostUrl("/") : server.url("/"), cookies,
            response);
        if (result == HttpHelper::SUCCESS && response) {
            EXPECT_EQ(response->getBody(), "hello");
        }
        delete response;
        return result;
    }

    // The error the dialog was told of last; VALID when it was told nothing.
    CertificateError::Error told() const {
        return dialog.calls.empty() ? CertificateError::VALID : dialog.calls.back().error;
    }

    httptest::CrlPublisher publisher;
    Credential root;
    RecordingDialog dialog;
    Properties properties;
    CertificateManagerImpl manager{nullptr};
};

TEST_F(LiveVerification, TrustedUntrustedWrongNameAndRevoked) {
    const Credential trusted = serverCertificate(root, "root.crl");
    EXPECT_EQ(fetch(httptest::tlsFor(trusted)), HttpHelper::SUCCESS);
    EXPECT_EQ(fetch(httptest::tlsFor(trusted), true), HttpHelper::SUCCESS);
    EXPECT_TRUE(dialog.calls.empty());
    EXPECT_EQ(publisher.fetches("root.crl"), 1) << "the list is fetched once and kept";

    struct Case {
        const char* name;
        Credential certificate;
        CertificateError::Error error;
    };
    CertificateRequest selfSigned;
    selfSigned.commonName = "localhost";
    selfSigned.dnsNames = {"localhost"};
    selfSigned.ipAddresses = {"127.0.0.1"};
    const Case cases[] = {
        {"untrusted", pki().selfSigned(selfSigned), CertificateError::UNTRUSTED_ROOT},
        {"wrong name", serverCertificate(root, "root.crl", "other.example"),
         CertificateError::CN_NO_MATCH},
        {"revoked", serverCertificate(root, "revoking-root.crl"), CertificateError::INVALID_REVOKED},
        {"distribution point unreachable", serverCertificate(root, "missing.crl"),
         CertificateError::REVOCATION_OFFLINE},
    };
    publisher.publish("revoking-root.crl",
                      pki().crlOf(root, {cases[2].certificate.certificate.get()}).get());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dialog.calls.clear();
        EXPECT_EQ(fetch(httptest::tlsFor(c.certificate)),
                  HttpHelper::FAILED_TO_VALIDATE_SERVER_CERT_OF_INITIAL_HOST);
        EXPECT_EQ(told(), c.error);
    }
    EXPECT_EQ(publisher.fetches("revoking-root.crl"), 1);

    // Without the revocation switch an unreachable point is no reason to refuse.
    properties.setValue(Properties::REVOCATION_INFO_REQUIRED, "false");
    dialog.calls.clear();
    EXPECT_EQ(fetch(httptest::tlsFor(cases[3].certificate)), HttpHelper::SUCCESS);
    EXPECT_TRUE(dialog.calls.empty());
}

TEST_F(LiveVerification, IntermediateSentByTheServer) {
    CertificateRequest ca;
    ca.commonName = "Live Intermediate";
    ca.ca = true;
    ca.crlUri = publisher.url("root.crl");
    const Credential intermediate = pki().issueBy(root, ca);
    publisher.publish("intermediate.crl", pki().crlOf(intermediate).get());
    const Credential leaf = serverCertificate(intermediate, "intermediate.crl");

    httptest::TlsConfig tls = httptest::tlsFor(leaf);
    tls.chain = {intermediate.certificate.get()};
    EXPECT_EQ(fetch(tls), HttpHelper::SUCCESS);
    EXPECT_TRUE(dialog.calls.empty());
    EXPECT_EQ(publisher.fetches("root.crl"), 1);
    EXPECT_EQ(publisher.fetches("intermediate.crl"), 1);

    // The same server without its intermediate: no chain to a trusted root.
    EXPECT_EQ(fetch(httptest::tlsFor(leaf)),
              HttpHelper::FAILED_TO_VALIDATE_SERVER_CERT_OF_INITIAL_HOST);
    EXPECT_NE(told(), CertificateError::VALID);
}

TEST_F(LiveVerification, IPv6AddressMatchesTheAddressName) {
    {
        httptest::HttpTestServer probe;
        if (!probe.start("::1"))
            GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    const Credential leaf = serverCertificate(root, "root.crl");
    EXPECT_EQ(fetch(httptest::tlsFor(leaf), false, "::1"), HttpHelper::SUCCESS);
    EXPECT_TRUE(dialog.calls.empty());

    // A certificate without that address is refused for it.
    CertificateRequest request;
    request.commonName = "localhost";
    request.dnsNames = {"localhost"};
    request.ipAddresses = {"127.0.0.1"};
    request.crlUri = publisher.url("root.crl");
    EXPECT_EQ(fetch(httptest::tlsFor(pki().issueBy(root, request)), false, "::1"),
              HttpHelper::FAILED_TO_VALIDATE_SERVER_CERT_OF_INITIAL_HOST);
    EXPECT_EQ(told(), CertificateError::CN_NO_MATCH);
}

} // namespace
