// Single sign-on runs against a scripted server: the OpenAM flow in both modes and the helper's
// results, with Negotiate tokens from the program's KDC.
#include "IdmTestSupport.h"
#include "KdcTestSupport.h"

#include <fennic/idm/HttpHelperImpl.h>
#include <fennic/idm/OpenAmProvider.h>
#include <fennic/idm/TokenManagerImpl.h>

#include <FennicLogControl.h>
#include <atomic>
#include <gtest/gtest.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/x509.h>

namespace {

using namespace fennic::idm;
using httptest::HttpTestServer;
using idm_test::realm;

// The password value holds "&amp;", so a correct run posts it decoded and then encoded as %26, as
// the flow tests check.
const char* const kFormPage = "<html><body><form method=\"post\" action=\"j_security_check\">"
                              "<input type=\"hidden\" name=\"j_username\" value=\"alice\">"
                              "<input type=\"hidden\" name=\"j_password\" value=\"AQIC&amp;5w\">"
                              "</form></body></html>";

// A web server behind an identity provider, on one HTTPS port:
//   GET  /app/start                  302 to https://localhost:<port>/sso/UI/Login?module=...
//   GET  /sso/UI/Login               certificate mode: 302 to /app/welcome; token mode: 401
//                                    "Negotiate" unless the request carries a token the KDC's
//                                    key for HTTP/localhost accepts, then 302 to /app/welcome
//   GET  /app/welcome                200, the login form (or `welcomeBody`)
//   POST /app/start/j_security_check `formStatus`, the session cookie with a 200 (the same
//        /app/welcome/j_security_check for a run that starts at the form)
struct SsoServer {
    // The handlers capture this and read token, formStatus, welcomeBody, cookieName and sessionKey
    // only when a request arrives. Tests may therefore change those fields after construction but
    // before start(), and the assignment of token after the routes are registered still takes
    // effect.
    explicit SsoServer(bool tokenMode) : server(idm_test::serverTls()) {
        server.get("/app/start", [this](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location",
                                server.localhostUrl(std::string("/sso/UI/Login?module=") +
                                                    (token ? "WindowsDesktopSSO" : "Cert")));
        });
        server.get("/sso/UI/Login",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       // In token mode, a login request without a token the KDC accepts gets a 401
                       // Negotiate challenge. The client must answer it with an Authorization
                       // header on a second request.
                       if (token && !acceptedToken(request.get_header_value("Authorization"))) {
                           response.status = 401;
                           response.set_header("WWW-Authenticate", "Negotiate");
                           return;
                       }
                       response.status = 302;
                       response.set_header("Location", server.url("/app/welcome"));
                   });
        server.get("/app/welcome", [this](const httplib::Request&, httplib::Response& response) {
            response.set_content(welcomeBody, "text/html");
        });
        // The pattern matches both post paths, because the post URL derives from wherever the run
        // started.
        server.post("/app/(start|welcome)/j_security_check", [this](const httplib::Request&,
                                                                    httplib::Response& response) {
            response.status = formStatus;
            // The session cookie is set only on a 200. The default key is wrapped in double
            // quotes, which the helper tests expect to see removed.
            if (formStatus == 200)
                response.set_header("Set-Cookie", cookieName + "=" + sessionKey + "; Path=/");
            response.set_content("done", "text/plain");
        });
        token = tokenMode;
        // The form's token (as the page has it, as it means and as it is
        // posted) and the session key.
        for (const char* secret : {"AQIC&amp;5w", "AQIC&5w", "AQIC%265w", "AQIC5wM2LY4S"})
            idm_test::usedSecret(secret);
    }

    // The header must begin exactly with "Negotiate ". The rest is base64-decoded and handed to
    // the KDC with the keytab for localhost, and only accepted tokens are counted.
    bool acceptedToken(const std::string& header) {
        const std::string prefix = "Negotiate ";
        if (header.compare(0, prefix.size(), prefix) != 0)
            return false;
        idm_test::usedSecret(header.substr(prefix.size()));
        const kdctest::Acceptance accepted = realm().kdc.accept(
            idm_test::decodeBase64(header.substr(prefix.size())), realm().localhostKeytab);
        if (accepted.accepted)
            ++tokensAccepted;
        return accepted.accepted;
    }

    HttpTestServer server;
    bool token = false;
    int formStatus = 200;
    std::string welcomeBody = kFormPage;
    std::string cookieName = "iPlanetDirectoryPro";
    std::string sessionKey = "\"AQIC5wM2LY4S\"";
    // Atomic because the handler updates it on the server's side while the test reads it after the
    // run.
    std::atomic<int> tokensAccepted{0};
};

// Hands out copies of the test PKI's client certificate and key (the
// receiver owns them) and accepts every server certificate.
class FakeCertificateManager : public CertificateManager {
public:
    Result selectUserCertificate(std::string&) override { return SUCCESS; }
    // Returns NO_CERTIFICATE_SELECTED when selected is false. Otherwise it gives out fresh
    // duplicates of the certificate and key, and handedOut counts how many times that happened.
    Result getSelectedUserCertificate(CertificateInfo& info) override {
        if (!selected)
            return NO_CERTIFICATE_SELECTED;
        info.certificate = X509_dup(idm_test::pki().client().certificate.get());
        info.privateKey = EVP_PKEY_dup(idm_test::pki().client().key.get());
        ++handedOut;
        return SUCCESS;
    }
    Result authenticateWithSmartCard() override { return SUCCESS; }
    Result setInvalidCertBehaviour(InvalidCertBehaviour::Action,
                                   InvalidCertificateDialog*) override {
        return SUCCESS;
    }
    bool verifyCertificate(const unsigned char*, int, CertificateEncoding::Format,
                           const std::string&) override {
        return false;
    }
    // Records every host checked and accepts it. The buffer and XMPP overloads refuse everything,
    // so any test that passes proves only this overload was used.
    bool verifyCertificate(const X509*, const std::string& host) override {
        verifiedHosts.push_back(host);
        return true;
    }
    bool verifyXmppCertificate(const X509*, const std::string&) override { return false; }
    Result getUserName(std::string&) override { return NO_CERTIFICATE_SELECTED; }
    Result clearSelectedCertificate() override { return SUCCESS; }
    void disableOpenSSLEngine() override {}
    void enableOpenSSLEngine() override {}

    bool selected = true;
    int handedOut = 0;
    std::vector<std::string> verifiedHosts;
};

// A token manager that answers with a fixed token.
class FixedTokenManager : public TokenManager {
public:
    explicit FixedTokenManager(std::string token) : token(std::move(token)) {}
    // Returns SUCCESS with whatever token it was built with, even an empty one, and records each
    // host it is asked about.
    Result getToken(const std::string&, const std::string& host, TokenType::Type,
                    std::string& out) override {
        hosts.push_back(host);
        out = token;
        return SUCCESS;
    }
    Result getUserName(std::string&) override { return USERNAME_NOT_FOUND; }
    void setResourceDomain(const std::string&) override {}

    std::string token;
    std::vector<std::string> hosts;
};

class SingleSignOn : public ::testing::Test {
protected:
    void SetUp() override {
        // Tickets for the test user are needed before TokenManagerImpl can build Negotiate tokens,
        // so each test starts with a fresh request for them.
        ASSERT_TRUE(realm().kdc.obtainTickets(idm_test::kUser, idm_test::kPassword))
            << realm().kdc.lastError();
        tokens.setResourceDomain(idm_test::kDomain);
    }

    // A transport as the helper equips it for the mode.
    std::unique_ptr<HttpUtilsImpl> transportFor(OpenAmMode::Mode mode) {
        // Every transport verifies servers through the recording verifier; only certificate mode
        // also gets the test PKI's client certificate and key.
        auto transport = std::make_unique<HttpUtilsImpl>();
        transport->setCertVerifier(&verifier);
        if (mode == OpenAmMode::CERTIFICATE)
            transport->setClientCertificateInfo(idm_test::pki().client().certificate.get(),
                                                idm_test::pki().client().key.get());
        return transport;
    }

    idm_test::RecordingVerifier verifier;
    TokenManagerImpl tokens;
};

TEST_F(SingleSignOn, CertificateModeFollowsTheRedirectsAndPostsTheForm) {
    struct Case {
        int formStatus;
        OpenAmProvider::Result expected;
    } cases[] = {{200, OpenAmProvider::SUCCESS},
                 {401, OpenAmProvider::FORM_AUTHENTICATION_FAILED},
                 {500, OpenAmProvider::UNEXPECTED_HTTP_RESPONSE}};
    // The form's status decides the result: 200 is success, 401 a refused form, and anything else
    // an unexpected response.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.formStatus);
        SsoServer sso(false);
        sso.formStatus = c.formStatus;
        ASSERT_TRUE(sso.server.start());
        OpenAmProvider provider(OpenAmMode::CERTIFICATE, nullptr);
        auto transport = transportFor(OpenAmMode::CERTIFICATE);
        HttpUtils::Response out;
        std::string idpServer = "stale";
        // The start URL carries a query, and idpServer starts non-empty, to show it is
        // overwritten.
        EXPECT_EQ(provider.doGet(*transport, sso.server.url("/app/start?lang=en"), out, idpServer,
                                 nullptr),
                  c.expected);
        // The host of the first redirect's Location, without its port.
        EXPECT_EQ(idpServer, "localhost");
        // out holds the final post's response, whatever its status.
        EXPECT_EQ(out.responseCode, c.formStatus);
        EXPECT_EQ(out.getCookie("iPlanetDirectoryPro") != nullptr, c.formStatus == 200);

        const auto requests = sso.server.requests();
        // Four requests in order: start, login, welcome page and post. The login request shows the
        // client certificate was presented.
        ASSERT_EQ(requests.size(), 4u);
        EXPECT_EQ(requests[1].clientCommonName, "test-client");
        EXPECT_EQ(requests[3].method, "POST");
        // The post goes to the start URL's path with the query dropped, not to the welcome page
        // the form came from.
        EXPECT_EQ(requests[3].path, "/app/start/j_security_check");
        EXPECT_EQ(requests[3].body, "j_username=alice&j_password=AQIC%265w");
    }
}

TEST_F(SingleSignOn, CertificateModeWithOneRedirectIsUnexpected) {
    SsoServer sso(false);
    ASSERT_TRUE(sso.server.start());
    OpenAmProvider provider(OpenAmMode::CERTIFICATE, nullptr);
    auto transport = transportFor(OpenAmMode::CERTIFICATE);
    HttpUtils::Response out;
    std::string idpServer;
    // The login page redirects once, straight to the form.
    EXPECT_EQ(provider.doGet(*transport, sso.server.localhostUrl("/sso/UI/Login?module=Cert"), out,
                             idpServer, nullptr),
              OpenAmProvider::UNEXPECTED_HTTP_RESPONSE);
    EXPECT_EQ(out.responseCode, 200);
    EXPECT_EQ(idpServer, "");
    EXPECT_EQ(sso.server.requests().size(), 2u);
}

TEST_F(SingleSignOn, TokenModeAnswersTheChallengeWithAKerberosTicket) {
    SsoServer sso(true);
    ASSERT_TRUE(sso.server.start());
    OpenAmProvider provider(OpenAmMode::TOKEN, &tokens);
    auto transport = transportFor(OpenAmMode::TOKEN);
    HttpUtils::Response out;
    std::string idpServer;
    EXPECT_EQ(provider.doGet(*transport, sso.server.url("/app/start"), out, idpServer, nullptr),
              OpenAmProvider::SUCCESS);
    // Exactly one Negotiate token was accepted: the retry after the challenge.
    EXPECT_EQ(sso.tokensAccepted.load(), 1);
    EXPECT_EQ(idpServer, "localhost");
    ASSERT_NE(out.getCookie("iPlanetDirectoryPro"), nullptr);

    const auto requests = sso.server.requests();
    // Five requests in order: start, login without Authorization (answered 401), login again with
    // a Negotiate token, welcome page and post.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[1].header("Authorization"), "");
    EXPECT_EQ(requests[2].path, "/sso/UI/Login");
    EXPECT_EQ(requests[2].query.find("module=WindowsDesktopSSO") != std::string::npos, true);
    EXPECT_EQ(requests[2].header("Authorization").rfind("Negotiate ", 0), 0u);
    EXPECT_EQ(requests[3].path, "/app/welcome");
    EXPECT_EQ(requests[4].path, "/app/start/j_security_check");
    for (const auto& request : requests)
        EXPECT_EQ(request.clientCommonName, "") << "no client certificate in token mode";
}

TEST_F(SingleSignOn, TokenModeFailures) {
    struct Case {
        const char* token; // null: the KDC's own token, for another service's key
        OpenAmProvider::Result expected;
        size_t requests;
        int outStatus;
    } cases[] = {
        {"", OpenAmProvider::FAILED_TO_GET_TOKEN, 2, 401},
        {"bm90IGEgdG9rZW4=", OpenAmProvider::TOKEN_AUTHENTICATION_FAILED, 3, 401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.token);
        SsoServer sso(true);
        ASSERT_TRUE(sso.server.start());
        FixedTokenManager fixed(c.token);
        OpenAmProvider provider(OpenAmMode::TOKEN, &fixed);
        auto transport = transportFor(OpenAmMode::TOKEN);
        HttpUtils::Response out;
        std::string idpServer;
        EXPECT_EQ(provider.doGet(*transport, sso.server.url("/app/start"), out, idpServer, nullptr),
                  c.expected);
        EXPECT_EQ(sso.server.requests().size(), c.requests);
        EXPECT_EQ(out.responseCode, c.outStatus);
        EXPECT_EQ(idpServer, "localhost") << "kept although a later step failed";
        // The token manager is asked exactly once, for the host of the login URL.
        EXPECT_EQ(fixed.hosts, std::vector<std::string>{"localhost"});
    }
    // Without a token manager the run cannot answer the challenge.
    SsoServer sso(true);
    ASSERT_TRUE(sso.server.start());
    OpenAmProvider provider(OpenAmMode::TOKEN, nullptr);
    auto transport = transportFor(OpenAmMode::TOKEN);
    HttpUtils::Response out;
    std::string idpServer;
    // With no token manager the challenge is reported as INTERNAL_ERROR.
    EXPECT_EQ(provider.doGet(*transport, sso.server.url("/app/start"), out, idpServer, nullptr),
              OpenAmProvider::INTERNAL_ERROR);
}

// A Negotiate token is made for the host the request goes to, as libcurl
// reads the URL, and travels over TLS only: a page that sends the run to a
// URL whose user information names another host ("victim@attacker"), or to
// plain HTTP, gets no token, although the KDC would issue one for the name.
// (The redirect to user information is not even followed.)
TEST_F(SingleSignOn, TokensGoOnlyToTheHostTheyAreFor) {
    HttpTestServer plain;
    SsoServer tls(true);
    // Both servers challenge on /idp and redirect /go to target. The handler captures target by
    // reference, so each row sets it before the run.
    for (HttpTestServer* server : {&plain, &tls.server}) {
        server->get("/idp", [](const httplib::Request&, httplib::Response& response) {
            response.status = 401;
            response.set_header("WWW-Authenticate", "Negotiate");
        });
    }
    std::string target;
    for (HttpTestServer* server : {&plain, &tls.server}) {
        server->get("/go", [&target](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", target);
        });
    }
    ASSERT_TRUE(plain.start());
    ASSERT_TRUE(tls.server.start());
    const std::string victim = idm_test::kServiceHost; // HTTP/<victim> is in the realm
    struct Case {
        const char* name;
        HttpTestServer* server;
        std::string target;
        OpenAmProvider::Result expected;
        std::size_t requests;
        int outStatus;
    } cases[] = {
        {"user information over http", &plain,
         "http://" + victim + ":x@127.0.0.1:" + std::to_string(plain.port()) + "/idp",
         OpenAmProvider::UNKNOWN_ERROR, 1, 0},
        {"user information over https", &tls.server,
         "https://" + victim + ":x@localhost:" + std::to_string(tls.server.port()) + "/idp",
         OpenAmProvider::UNKNOWN_ERROR, 1, 0},
        {"user name only", &tls.server,
         "https://" + victim + "@localhost:" + std::to_string(tls.server.port()) + "/idp",
         OpenAmProvider::UNKNOWN_ERROR, 1, 0},
        {"plain http", &plain, plain.localhostUrl("/idp"), OpenAmProvider::FAILED_TO_GET_TOKEN, 2,
         401},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        target = c.target;
        // Clears the shared server's log so the count below covers this row only.
        c.server->clearRequests();
        OpenAmProvider provider(OpenAmMode::TOKEN, &tokens);
        auto transport = transportFor(OpenAmMode::TOKEN);
        HttpUtils::Response out;
        std::string idpServer;
        EXPECT_EQ(provider.doGet(*transport, c.server->url("/go"), out, idpServer, nullptr),
                  c.expected);
        EXPECT_EQ(out.responseCode, c.outStatus);
        const auto requests = c.server->requests();
        EXPECT_EQ(requests.size(), c.requests) << "no request with a token";
        // No request of any row carried an Authorization header.
        for (const auto& request : requests)
            EXPECT_EQ(request.header("Authorization"), "") << request.path;
    }
}

TEST_F(SingleSignOn, NoRedirectWithAndWithoutForm) {
    for (bool withForm : {false, true}) {
        SCOPED_TRACE(withForm);
        SsoServer sso(false);
        if (!withForm)
            sso.welcomeBody = "<html>already signed in</html>";
        ASSERT_TRUE(sso.server.start());
        fenniclogger::FennicLogCapture capture;
        OpenAmProvider provider(OpenAmMode::TOKEN, &tokens);
        auto transport = transportFor(OpenAmMode::TOKEN);
        HttpUtils::Response out;
        std::string idpServer = "stale";
        // Starting at the welcome page there is no redirect, so idpServer is reset to empty. A
        // page with the form is posted to its own path. A page without one is handed back as is,
        // still with SUCCESS.
        EXPECT_EQ(
            provider.doGet(*transport, sso.server.url("/app/welcome"), out, idpServer, nullptr),
            OpenAmProvider::SUCCESS);
        EXPECT_EQ(idpServer, "");
        if (withForm) {
            EXPECT_EQ(out.body, "done");
            ASSERT_EQ(sso.server.requests().size(), 2u);
            EXPECT_EQ(sso.server.requests()[1].path, "/app/welcome/j_security_check");
        } else {
            EXPECT_EQ(out.body, "<html>already signed in</html>");
            EXPECT_TRUE(capture.contains("security_check_form not in buffer"));
            EXPECT_TRUE(capture.contains("No security check form was required"));
        }
    }
}

TEST_F(SingleSignOn, TransportFailuresTellTheInitialHostApart) {
    HttpTestServer server;
    server.get("/away", [](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "http://sso.host.invalid/UI/Login?module=Cert");
    });
    ASSERT_TRUE(server.start());
    struct Case {
        std::string url;
        OpenAmProvider::Result expected;
    } cases[] = {
        {"http://start.host.invalid/app", OpenAmProvider::FAILED_TO_RESOLVE_INITIAL_HOST},
        {server.url("/away"), OpenAmProvider::FAILED_TO_RESOLVE_HOST},
        {"", OpenAmProvider::URL_NOT_SET_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        OpenAmProvider provider(OpenAmMode::CERTIFICATE, nullptr);
        auto transport = transportFor(OpenAmMode::CERTIFICATE);
        HttpUtils::Response out;
        out.responseCode = 999;
        std::string idpServer = "stale";
        EXPECT_EQ(provider.doGet(*transport, c.url, out, idpServer, nullptr), c.expected);
        // In every row the transport failure leaves out untouched and clears idpServer, even after
        // the redirect in the second row.
        EXPECT_EQ(out.responseCode, 999) << "untouched";
        EXPECT_EQ(idpServer, "");
    }
}

// --- The helper -------------------------------------------------------------

class Helper : public SingleSignOn {
protected:
    // Shared by the cases in each test: properties is cleared per row, and the certificate
    // counters are reset where a test checks them.
    FakeCertificateManager certificates;
    Properties properties;
};

TEST_F(Helper, AuthenticateSucceedsOnlyWithASessionKeyFromASuccessfulFlow) {
    struct Case {
        const char* name;
        int formStatus;
        std::string welcomeBody;
        std::string cookieName;   // set by the server
        std::string propertyName; // the helper's setting; "" for the default
        int expected;
        const char* sessionKey;
    } cases[] = {
        {"quoted key", 200, kFormPage, "iPlanetDirectoryPro", "", HttpHelper::SUCCESS,
         "AQIC5wM2LY4S"},
        {"configured name", 200, kFormPage, "SSOToken", "SSOToken", HttpHelper::SUCCESS,
         "AQIC5wM2LY4S"},
        {"no session cookie", 200, kFormPage, "other", "", HttpHelper::AUTHENTICATION_ERROR, ""},
        {"form refused", 401, kFormPage, "iPlanetDirectoryPro", "",
         HttpHelper::AUTHENTICATION_ERROR, ""},
        {"unexpected status", 503, kFormPage, "iPlanetDirectoryPro", "",
         HttpHelper::UNEXPECTED_HTTP_RESPONSE, ""},
        {"form without values", 200,
         "<form action=\"j_security_check\"><input name=\"j_password\" value=\"\"></form>",
         "iPlanetDirectoryPro", "", HttpHelper::AUTHENTICATION_ERROR, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SsoServer sso(false);
        sso.formStatus = c.formStatus;
        sso.welcomeBody = c.welcomeBody;
        sso.cookieName = c.cookieName;
        ASSERT_TRUE(sso.server.start());
        properties.clear();
        if (!c.propertyName.empty())
            properties.setValue(Properties::SESSION_COOKIE_NAME, c.propertyName);
        HttpHelperImpl helper(&certificates, &tokens);
        helper.setProperties(&properties);
        std::string sessionKey = "stale";
        EXPECT_EQ(
            helper.authenticate(SsoMode::CERTIFICATE, sso.server.url("/app/start"), sessionKey),
            c.expected);
        EXPECT_EQ(sessionKey, c.sessionKey);
    }
}

TEST_F(Helper, AuthenticateWithoutASuccessfulFlowHandsOutNoKey) {
    // The flow fails after the identity provider already set the session
    // cookie: no success and no key.
    SsoServer sso(false);
    // The route answers 500 but still sets the session cookie, so only the failed result must
    // decide that no key is handed out.
    sso.server.get("/late", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 500;
        response.set_header("Set-Cookie", "iPlanetDirectoryPro=AQIC; Path=/");
    });
    ASSERT_TRUE(sso.server.start());
    HttpHelperImpl helper(&certificates, &tokens);
    std::string sessionKey = "stale";
    EXPECT_EQ(helper.authenticate(SsoMode::CERTIFICATE, sso.server.url("/late"), sessionKey),
              HttpHelper::UNEXPECTED_HTTP_RESPONSE);
    EXPECT_EQ(sessionKey, "");
}

TEST_F(Helper, TokenModeSendsNoClientCertificateButVerifiesTheServer) {
    for (SsoMode::Mode mode : {SsoMode::TOKEN, SsoMode::CERTIFICATE}) {
        SCOPED_TRACE(mode);
        SsoServer sso(mode == SsoMode::TOKEN);
        ASSERT_TRUE(sso.server.start());
        certificates.verifiedHosts.clear();
        certificates.handedOut = 0;
        HttpHelperImpl helper(&certificates, &tokens);
        std::string sessionKey;
        EXPECT_EQ(helper.authenticate(mode, sso.server.url("/app/start"), sessionKey),
                  HttpHelper::SUCCESS);
        EXPECT_EQ(sessionKey, "AQIC5wM2LY4S");
        // Server certificates are checked through the certificate manager in both modes. A
        // certificate is taken from it, and presented, only in certificate mode.
        EXPECT_FALSE(certificates.verifiedHosts.empty());
        EXPECT_EQ(certificates.handedOut, mode == SsoMode::CERTIFICATE ? 1 : 0);
        for (const auto& request : sso.server.requests())
            EXPECT_EQ(request.clientCommonName, mode == SsoMode::CERTIFICATE ? "test-client" : "");
    }
    // Without a certificate the run goes on without one.
    certificates.selected = false;
    SsoServer sso(false);
    ASSERT_TRUE(sso.server.start());
    HttpHelperImpl helper(&certificates, &tokens);
    std::string sessionKey;
    // With no selected certificate, the run still succeeds and presents none.
    EXPECT_EQ(helper.authenticate(SsoMode::CERTIFICATE, sso.server.url("/app/start"), sessionKey),
              HttpHelper::SUCCESS);
    for (const auto& request : sso.server.requests())
        EXPECT_EQ(request.clientCommonName, "");
}

TEST_F(Helper, DoGetHandsOutAResponseOnEveryPath) {
    SsoServer sso(false);
    ASSERT_TRUE(sso.server.start());
    HttpHelperImpl helper(&certificates, &tokens);

    // Cookies are tab-separated lines: domain, subdomain flag, path, secure flag, expiry, name and
    // value. The given one is sent on the first request as "lang=en".
    std::vector<std::string> cookies = {"127.0.0.1\tFALSE\t/\tFALSE\t0\tlang\ten"};
    HttpResponse* response = nullptr;
    EXPECT_EQ(helper.doGet(SsoMode::CERTIFICATE, sso.server.url("/app/start"), cookies, response),
              HttpHelper::SUCCESS);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->getHttpResponseCode(), 200);
    EXPECT_EQ(response->getSessionKey(), "AQIC5wM2LY4S");
    EXPECT_EQ(response->getIdpServer(), "localhost");
    EXPECT_EQ(response->getRequestUrl(), sso.server.url("/app/start"));
    // On return the vector is replaced by the whole jar: the given cookie plus the session cookie,
    // the same list the response holds.
    EXPECT_EQ(cookies.size(), 2u) << "the given cookie and the session cookie";
    EXPECT_EQ(response->getCookies(), cookies);
    EXPECT_EQ(sso.server.requests()[0].header("Cookie"), "lang=en");
    // The caller owns the response and must delete it.
    delete response;

    cookies = {"stale\tFALSE\t/\tFALSE\t0\ta\tb"};
    response = nullptr;
    // A failed run still hands out a response, with code 0, and empties the caller's cookie list.
    EXPECT_EQ(helper.doGet(SsoMode::TOKEN, "http://start.host.invalid/", cookies, response),
              HttpHelper::FAILED_TO_RESOLVE_INITIAL_HOST);
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->getHttpResponseCode(), 0);
    EXPECT_TRUE(cookies.empty());
    delete response;
}

TEST_F(Helper, IdentityProviderOfTheFirstRedirect) {
    HttpTestServer server;
    server.get("/302", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", "https://idp.example:8443/sso/UI/Login?module=Cert");
    });
    server.get("/301", [&](const httplib::Request&, httplib::Response& response) {
        response.status = 301;
        response.set_header("Location", "https://moved.example/");
    });
    server.get("/200", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content("here", "text/plain");
    });
    ASSERT_TRUE(server.start());
    struct Case {
        const char* path;
        HttpHelper::Result expected;
        const char* idpServer;
    } cases[] = {{"/302", HttpHelper::SUCCESS, "idp.example"},
                 {"/301", HttpHelper::UNEXPECTED_HTTP_RESPONSE, "moved.example"},
                 {"/200", HttpHelper::UNEXPECTED_HTTP_RESPONSE, ""}};
    HttpHelperImpl helper(&certificates, &tokens);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string idpServer = "stale";
        EXPECT_EQ(helper.getIdpServer(SsoMode::CERTIFICATE, server.url(c.path), idpServer),
                  c.expected);
        EXPECT_EQ(idpServer, c.idpServer);
    }
    std::string idpServer;
    EXPECT_EQ(helper.getIdpServer(SsoMode::TOKEN, "http://idp.host.invalid/", idpServer),
              HttpHelper::FAILED_TO_RESOLVE_INITIAL_HOST);
}

TEST_F(Helper, CertificateSelectionTestsTheCertificateAndFreesIt) {
    HttpHelperImpl helper(&certificates, &tokens);
    fenniclogger::FennicLogCapture capture;
    // Selecting a certificate fetches it once, as handedOut shows. When none is selected, only the
    // failure is logged.
    helper.certificateSelected(true);
    EXPECT_EQ(certificates.handedOut, 1);
    EXPECT_TRUE(capture.contains("new cert selected, creating new httpUtils instance"));
    certificates.selected = false;
    helper.certificateSelected(true);
    EXPECT_TRUE(capture.contains("Failed to get the users selected certificate"));
    HttpHelperImpl orphan(nullptr, nullptr);
    // With no certificate manager, every certificate is refused.
    EXPECT_FALSE(orphan.verifyCertificate(idm_test::pki().server().certificate.get(), "localhost"));
}

} // namespace
