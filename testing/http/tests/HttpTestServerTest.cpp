// The loopback test server and the test PKI, as other folders' tests rely on them.
#include <httptest/HttpTestServer.h>
#include <httptest/TestPki.h>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace {

using httptest::HttpTestServer;
using httptest::TestPki;

const TestPki& pki() {
    static const TestPki* const shared = new TestPki;
    return *shared;
}

TEST(HttpTestServer, ServesPlainHttpOnAFreeLoopbackPortAndRecordsRequests) {
    HttpTestServer server;
    server.post("/echo", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.body, "text/plain");
    });
    ASSERT_TRUE(server.start());
    EXPECT_GT(server.port(), 0);
    EXPECT_EQ(server.url("/echo"), "http://127.0.0.1:" + std::to_string(server.port()) + "/echo");

    httplib::Client client("127.0.0.1", server.port());
    auto result = client.Post("/echo?x=1", {{"X-Probe", "yes"}}, "hello", "text/plain");
    ASSERT_TRUE(result);
    EXPECT_EQ(result->status, 200);
    EXPECT_EQ(result->body, "hello");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/echo");
    EXPECT_EQ(requests[0].query, "x=1");
    EXPECT_EQ(requests[0].body, "hello");
    EXPECT_EQ(requests[0].header("x-probe"), "yes");
    EXPECT_EQ(requests[0].clientCommonName, "");
}

TEST(HttpTestServer, TwoServersGetDifferentPorts) {
    HttpTestServer first, second;
    ASSERT_TRUE(first.start());
    ASSERT_TRUE(second.start());
    EXPECT_NE(first.port(), second.port());
}

TEST(HttpTestServer, ServesHttpsAndSeesTheClientCertificate) {
    struct Case {
        const char* name;
        bool required;
        bool presented;
        bool served;
    };
    const Case cases[] = {
        {"asked, presented", false, true, true},
        {"asked, none", false, false, true},
        {"required, presented", true, true, true},
        {"required, none", true, false, false},
    };
    for (const Case& c : cases) {
        httptest::TlsConfig tls;
        tls.certificate = pki().server().certificate.get();
        tls.key = pki().server().key.get();
        tls.clientCa = pki().ca().certificate.get();
        tls.requireClientCertificate = c.required;
        HttpTestServer server(tls);
        server.get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("secure", "text/plain");
        });
        ASSERT_TRUE(server.start()) << c.name;
        EXPECT_EQ(server.url("/a").rfind("https://127.0.0.1:", 0), 0u);

        httplib::SSLClient client("127.0.0.1", server.port(),
                                  c.presented ? pki().client().certificate.get() : nullptr,
                                  c.presented ? pki().client().key.get() : nullptr);
        client.set_ca_cert_store(pki().trustStore(false).release());
        client.enable_server_certificate_verification(true);
        // As the server, the client waits for slow answers on a loaded machine.
        client.set_read_timeout(std::chrono::seconds(60));
        auto result = client.Get("/");
        ASSERT_EQ(static_cast<bool>(result), c.served) << c.name << ": " << result.error();
        if (!c.served) {
            EXPECT_TRUE(server.requests().empty()) << c.name;
            continue;
        }
        EXPECT_EQ(result->body, "secure") << c.name;
        ASSERT_EQ(server.requests().size(), 1u) << c.name;
        EXPECT_EQ(server.requests()[0].clientCommonName, c.presented ? "test-client" : "")
            << c.name;
    }
}

// libcurl keeps a TLS session and offers it again when it has to connect anew,
// as after a server ended an idle connection. The server resumes it, also
// when it asks for client certificates, and still knows the client's.
TEST(HttpTestServer, ResumesTheSessionOfAClientThatConnectsAgain) {
    struct Client {
        bool presented;
        static CURLcode setUp(CURL*, void* sslContext, void* self) {
            auto* context = static_cast<SSL_CTX*>(sslContext);
            if (X509_STORE_add_cert(SSL_CTX_get_cert_store(context),
                                    pki().ca().certificate.get()) != 1)
                return CURLE_SSL_CERTPROBLEM;
            if (static_cast<Client*>(self)->presented &&
                (SSL_CTX_use_certificate(context, pki().client().certificate.get()) != 1 ||
                 SSL_CTX_use_PrivateKey(context, pki().client().key.get()) != 1))
                return CURLE_SSL_CERTPROBLEM;
            return CURLE_OK;
        }
        static size_t keep(char* data, size_t size, size_t count, void* body) {
            static_cast<std::string*>(body)->append(data, size * count);
            return size * count;
        }
    };
    for (bool presented : {true, false}) {
        SCOPED_TRACE(presented ? "client certificate" : "no client certificate");
        httptest::TlsConfig tls;
        tls.certificate = pki().server().certificate.get();
        tls.key = pki().server().key.get();
        tls.clientCa = pki().ca().certificate.get();
        HttpTestServer server(tls);
        server.get("/", [](const httplib::Request& request, httplib::Response& response) {
            response.set_content(SSL_session_reused(request.ssl) ? "resumed" : "new", "text/plain");
        });
        // One request a connection: the client connects again for the next.
        server.http().set_keep_alive_max_count(1);
        ASSERT_TRUE(server.start());

        Client client{presented};
        std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), curl_easy_cleanup);
        ASSERT_TRUE(curl);
        std::vector<std::string> bodies;
        for (int i = 0; i < 2; ++i) {
            std::string body;
            curl_easy_setopt(curl.get(), CURLOPT_URL, server.url("/").c_str());
            curl_easy_setopt(curl.get(), CURLOPT_SSL_CTX_FUNCTION, &Client::setUp);
            curl_easy_setopt(curl.get(), CURLOPT_SSL_CTX_DATA, &client);
            curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Client::keep);
            curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
            const CURLcode code = curl_easy_perform(curl.get());
            ASSERT_EQ(code, CURLE_OK) << "request " << i << ": " << curl_easy_strerror(code);
            bodies.push_back(body);
        }
        EXPECT_EQ(bodies, (std::vector<std::string>{"new", "resumed"}));
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 2u);
        for (const auto& request : requests)
            EXPECT_EQ(request.clientCommonName, presented ? "test-client" : "");
    }
}

TEST(TestPki, VerifiesItsCertificates) {
    struct Case {
        const char* name;
        X509* certificate;
        std::string host;
        bool checkRevocation;
        int expected;
    };
    const Case cases[] = {
        {"server by address", pki().server().certificate.get(), "127.0.0.1", true, X509_V_OK},
        {"server by name", pki().server().certificate.get(), "localhost", true, X509_V_OK},
        {"server by IPv6", pki().server().certificate.get(), "::1", true, X509_V_OK},
        {"server, other name", pki().server().certificate.get(), "example.org", true,
         X509_V_ERR_HOSTNAME_MISMATCH},
        {"server, other address", pki().server().certificate.get(), "10.0.0.1", true,
         X509_V_ERR_IP_ADDRESS_MISMATCH},
        {"client, no host", pki().client().certificate.get(), "", true, X509_V_OK},
        {"expired", pki().expired().certificate.get(), "localhost", true,
         X509_V_ERR_CERT_HAS_EXPIRED},
        {"revoked", pki().revoked().certificate.get(), "localhost", true, X509_V_ERR_CERT_REVOKED},
        {"revoked, no CRL check", pki().revoked().certificate.get(), "localhost", false, X509_V_OK},
    };
    for (const Case& c : cases)
        EXPECT_EQ(pki().verify(c.certificate, c.host, c.checkRevocation), c.expected) << c.name;

    // A certificate of another CA does not chain.
    TestPki other;
    EXPECT_EQ(pki().verify(other.server().certificate.get(), "localhost"),
              X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY);
}

TEST(TestPki, WritesPem) {
    EXPECT_EQ(TestPki::pem(pki().ca().certificate.get()).rfind("-----BEGIN CERTIFICATE-----", 0),
              0u);
    EXPECT_EQ(TestPki::pem(pki().client().key.get()).rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(TestPki::pem(pki().crl()).rfind("-----BEGIN X509 CRL-----", 0), 0u);
    EXPECT_EQ(TestPki::commonName(pki().server().certificate.get()), "localhost");
}

} // namespace
