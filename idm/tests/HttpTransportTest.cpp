// The HTTP transport against loopback servers: redirects, cookies, headers, time-outs and TLS.
#include "HttpTransport.h"
#include "IdmTestSupport.h"

#include <FennicLogControl.h>
#include <fennic/idm/HttpUtilsImpl.h>

#include <arpa/inet.h>
#include <condition_variable>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using fennic::idm::Cookie;
using fennic::idm::HttpUtils;
using fennic::idm::HttpUtilsImpl;
using fennic::idm::HttpUtilsResult;
using fennic::idm::Properties;
using httptest::HttpTestServer;
using idm_test::RecordingVerifier;

HttpUtils::Request get(const std::string& url, bool followRedirects = true) {
    HttpUtils::Request request;
    request.url = url;
    request.followRedirects = followRedirects;
    return request;
}

// A route that answers 200 with a fixed text.
httplib::Server::Handler text(const std::string& body) {
    return [body](const httplib::Request&, httplib::Response& response) {
        response.set_content(body, "text/plain");
    };
}

// A route that answers 302 to `location`.
httplib::Server::Handler redirectTo(const std::string& location) {
    return [location](const httplib::Request&, httplib::Response& response) {
        response.status = 302;
        response.set_header("Location", location);
    };
}

// One GET on a new transport.
HttpUtilsResult::Result fetch(const std::string& url, HttpUtils::Response& response,
                              HttpUtils::CertVerifier* verifier = nullptr,
                              bool followRedirects = true) {
    HttpUtilsImpl transport;
    transport.setCertVerifier(verifier);
    return transport.execute(get(url, followRedirects), response);
}

// Restores the transfer limits a test lowered.
class HttpTransport : public ::testing::Test {
protected:
    void TearDown() override { fennic::idm::transferLimits() = fennic::idm::TransferLimits(); }
};

TEST_F(HttpTransport, EmptyUrlNeverReachesTheNetwork) {
    HttpUtilsImpl transport;
    HttpUtils::Response response;
    response.body = "left over";
    response.responseCode = 99;
    fenniclogger::FennicLogCapture capture;
    EXPECT_EQ(transport.execute(get(""), response), HttpUtilsResult::URL_NOT_SET_ERROR);
    EXPECT_EQ(response.responseCode, 0);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(response.originalUrl, "");
    EXPECT_TRUE(capture.contains("url not set"));
    EXPECT_FALSE(capture.contains("About to perform curl connection"));
}

TEST_F(HttpTransport, RedirectNotFollowed) {
    HttpTestServer server;
    server.get("/start", redirectTo("/next"));
    ASSERT_TRUE(server.start());

    HttpUtils::Response response;
    ASSERT_EQ(fetch(server.url("/start"), response, nullptr, false), HttpUtilsResult::SUCCESS);
    EXPECT_EQ(response.responseCode, 302);
    EXPECT_EQ(response.redirectCount, 0);
    EXPECT_EQ(response.redirectUrls, std::vector<std::string>{"/next"});
    EXPECT_EQ(response.originalUrl, server.url("/start"));
    EXPECT_EQ(response.lastUrl, server.url("/start"));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpTransport, RedirectChainFollowed) {
    HttpTestServer server;
    // Each step sends a header of its own.
    server.get("/one", [](const httplib::Request& request, httplib::Response& response) {
        redirectTo("/two")(request, response);
        response.set_header("X-First", "1");
    });
    server.get("/two", [&server](const httplib::Request& request, httplib::Response& response) {
        redirectTo(server.url("/three"))(request, response);
        response.set_header("X-Second", "2");
    });
    server.get("/three", [](const httplib::Request& request, httplib::Response& response) {
        text("arrived")(request, response);
        response.set_header("X-Final", "3");
    });
    ASSERT_TRUE(server.start());

    HttpUtils::Response response;
    ASSERT_EQ(fetch(server.url("/one"), response), HttpUtilsResult::SUCCESS);
    EXPECT_EQ(response.responseCode, 200);
    EXPECT_EQ(response.body, "arrived");
    EXPECT_EQ(response.redirectCount, 2);
    EXPECT_EQ(response.redirectUrls, (std::vector<std::string>{"/two", server.url("/three")}));
    EXPECT_EQ(response.lastUrl, server.url("/three"));
    // Headers of the last response only.
    EXPECT_NE(response.getHeader("X-Final"), nullptr);
    EXPECT_EQ(response.getHeader("X-First"), nullptr);
    EXPECT_EQ(response.getHeader("X-Second"), nullptr);
}

TEST_F(HttpTransport, RedirectLoopEndsAtTheLimit) {
    fennic::idm::transferLimits().maxRedirects = 3;
    HttpTestServer server;
    server.get("/loop", redirectTo("/loop"));
    ASSERT_TRUE(server.start());

    HttpUtils::Response response;
    EXPECT_EQ(fetch(server.url("/loop"), response), HttpUtilsResult::UNKNOWN_ERROR);
    EXPECT_EQ(server.requests().size(), 4u);
}

// A redirect whose target carries user information is refused: libcurl would
// send that name and password as Basic credentials to wherever the server
// pointed. The caller's own URL may carry them, but a redirect does not
// repeat them. Not following redirects, the target is only recorded.
TEST_F(HttpTransport, RedirectToUserInformationIsRefused) {
    HttpTestServer server;
    std::string target;
    server.get("/go", [&target](const httplib::Request& request, httplib::Response& response) {
        redirectTo(target)(request, response);
    });
    server.get("/", text("reached"));
    server.get("/next", text("reached"));
    ASSERT_TRUE(server.start());
    const std::string hostAndPort = "127.0.0.1:" + std::to_string(server.port());
    struct Case {
        const char* name;
        std::string start;
        std::string target;
        const char* firstAuthorization; // of the request to /go
    } cases[] = {
        {"user and password", server.url("/go"), "http://user:pass@" + hostAndPort + "/", ""},
        {"user name only", server.url("/go"), "http://user@" + hostAndPort + "/", ""},
        {"empty user information", server.url("/go"), "http://:@" + hostAndPort + "/", ""},
        {"the caller's own, kept by a relative redirect", "http://user:pass@" + hostAndPort + "/go",
         "/next", "Basic dXNlcjpwYXNz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        target = c.target;
        server.clearRequests();
        fenniclogger::FennicLogCapture capture;
        HttpUtils::Response response;
        EXPECT_EQ(fetch(c.start, response), HttpUtilsResult::UNKNOWN_ERROR);
        EXPECT_EQ(response.redirectUrls, std::vector<std::string>{c.target});
        const auto requests = server.requests();
        ASSERT_EQ(requests.size(), 1u) << "the target is never asked";
        EXPECT_EQ(requests[0].path, "/go");
        EXPECT_EQ(requests[0].header("Authorization"), c.firstAuthorization);
        const auto refused = capture.find("Refusing a url with user information");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].level, FennicLogLevel_Error);
        EXPECT_EQ(refused[0].file, "src\\HttpUtilsImpl.cpp");
        EXPECT_EQ(refused[0].function, "curlPrerequest");
        EXPECT_FALSE(capture.contains(":pass@")) << "no line shows the password";

        server.clearRequests();
        HttpUtils::Response notFollowed;
        EXPECT_EQ(fetch(c.start, notFollowed, nullptr, false), HttpUtilsResult::SUCCESS);
        EXPECT_EQ(notFollowed.responseCode, 302);
        EXPECT_EQ(notFollowed.redirectUrls, std::vector<std::string>{c.target});
        EXPECT_EQ(server.requests().size(), 1u);
    }
}

TEST_F(HttpTransport, CookiesLiveWithTheInstance) {
    HttpTestServer server;
    server.get("/set", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Set-Cookie", "sid=abc123; Path=/");
    });
    server.get("/empty", [](const httplib::Request&, httplib::Response& response) {
        response.set_header("Set-Cookie", "blank=; Path=/app");
    });
    server.get("/check", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_header_value("Cookie"), "text/plain");
    });
    ASSERT_TRUE(server.start());

    HttpUtilsImpl transport;
    HttpUtils::Response first;
    ASSERT_EQ(transport.execute(get(server.url("/set")), first), HttpUtilsResult::SUCCESS);
    const Cookie* sid = first.getCookie("sid");
    ASSERT_NE(sid, nullptr);
    EXPECT_EQ(sid->getValue(), "abc123");
    EXPECT_EQ(sid->getDomain(), "127.0.0.1");
    EXPECT_EQ(sid->getPath(), "/");
    EXPECT_FALSE(sid->isSecureConnectionRequired());
    EXPECT_EQ(sid->getExpirationDate(), 0);

    HttpUtils::Response second;
    ASSERT_EQ(transport.execute(get(server.url("/check")), second), HttpUtilsResult::SUCCESS);
    EXPECT_EQ(second.body, "sid=abc123");
    // The response lists every cookie the instance knows, old ones included.
    EXPECT_NE(second.getCookie("sid"), nullptr);

    // A cookie with an empty value keeps its name, domain and path.
    HttpUtils::Response blank;
    ASSERT_EQ(transport.execute(get(server.url("/empty")), blank), HttpUtilsResult::SUCCESS);
    const Cookie* empty = blank.getCookie("blank");
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->getValue(), "");
    EXPECT_EQ(empty->getDomain(), "127.0.0.1");
    EXPECT_EQ(empty->getPath(), "/app");

    HttpUtilsImpl fresh;
    HttpUtils::Response other;
    ASSERT_EQ(fresh.execute(get(server.url("/check")), other), HttpUtilsResult::SUCCESS);
    EXPECT_EQ(other.body, "");
    EXPECT_TRUE(other.cookies.empty());
}

TEST_F(HttpTransport, RequestCarriesMethodBodyHeadersAndGivenCookies) {
    HttpTestServer server;
    server.post("/form", text("ok"));
    ASSERT_TRUE(server.start());

    HttpUtils::Request request = get(server.url("/form"));
    request.method = 1;
    request.body = std::string("a=1&b=\0two", 10);
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Order", "first"}};
    request.cookies = {Cookie("127.0.0.1\tFALSE\t/\tFALSE\t0\tgiven\tvalue")};
    HttpUtilsImpl transport;
    HttpUtils::Response response;
    ASSERT_EQ(transport.execute(request, response), HttpUtilsResult::SUCCESS);
    EXPECT_EQ(response.body, "ok");

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].body, request.body);
    EXPECT_EQ(requests[0].header("X-Order"), "first");
    EXPECT_EQ(requests[0].header("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(requests[0].header("Cookie"), "given=value");
}

TEST_F(HttpTransport, BodyLargerThanTheCapFails) {
    fennic::idm::transferLimits().maxBodyBytes = 1000;
    HttpTestServer server;
    server.get("/big", text(std::string(5000, 'b')));
    server.get("/chunked", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider("text/plain", [](size_t, httplib::DataSink& sink) {
            const std::string chunk(600, 'c');
            sink.write(chunk.data(), chunk.size());
            sink.write(chunk.data(), chunk.size());
            sink.done();
            return true;
        });
    });
    server.get("/small", text(std::string(1000, 's')));
    ASSERT_TRUE(server.start());

    HttpUtilsImpl transport;
    for (const char* path : {"/big", "/chunked"}) {
        HttpUtils::Response response;
        EXPECT_EQ(transport.execute(get(server.url(path)), response),
                  HttpUtilsResult::UNKNOWN_ERROR)
            << path;
    }
    HttpUtils::Response small;
    EXPECT_EQ(transport.execute(get(server.url("/small")), small), HttpUtilsResult::SUCCESS);
    EXPECT_EQ(small.body.size(), 1000u);
}

TEST_F(HttpTransport, StalledServerTimesOut) {
    fennic::idm::transferLimits().totalTimeoutMs = 300;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    HttpTestServer server;
    server.get("/stall", [&](const httplib::Request&, httplib::Response& response) {
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return release; });
        response.set_content("late", "text/plain");
    });
    ASSERT_TRUE(server.start());

    HttpUtils::Response response;
    EXPECT_EQ(fetch(server.url("/stall"), response), HttpUtilsResult::CONNECTION_TIMEOUT_ERROR);
    {
        std::lock_guard<std::mutex> lock(mutex);
        release = true;
    }
    released.notify_all();
}

// A loopback port with a listener whose accept queue is full, so a new
// connection is never answered and can only time out.
class SilentPort {
public:
    SilentPort() {
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            listen(listener, 0) != 0 ||
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        port = ntohs(address.sin_port);
        for (int i = 0; i < 4; ++i) {
            int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
            fillers.push_back(client);
        }
    }
    ~SilentPort() {
        for (int fd : fillers)
            close(fd);
        close(listener);
    }
    int port = -1;

private:
    int listener = -1;
    std::vector<int> fillers;
};

TEST_F(HttpTransport, ConnectTimeoutComesFromTheProperties) {
    // Should the port answer after all, the transfer still ends soon.
    fennic::idm::transferLimits().totalTimeoutMs = 5000;
    SilentPort silent;
    ASSERT_GT(silent.port, 0);
    Properties properties;
    properties.setValue(Properties::CONNECT_TIMEOUT_MS, "250");
    HttpUtilsImpl transport;
    transport.setProperties(&properties);
    fenniclogger::FennicLogCapture capture;
    HttpUtils::Response response;
    EXPECT_EQ(
        transport.execute(get("http://127.0.0.1:" + std::to_string(silent.port) + "/"), response),
        HttpUtilsResult::CONNECTION_TIMEOUT_ERROR);
    EXPECT_TRUE(capture.contains("Setting connect timeout value in milliseconds to : 250"));
    // Ended while connecting, not by the limit on the whole transfer. libcurl
    // words a connect time-out several ways ("Failed to connect to ... after",
    // "Connection timeout after"), depending on how far the attempt got; the
    // whole transfer's limit is always "Operation timed out".
    EXPECT_TRUE(capture.contains("curlCode=[28] error message=["));
    EXPECT_FALSE(capture.contains("Operation timed out"));
}

TEST_F(HttpTransport, DefaultConnectTimeoutWithoutProperties) {
    HttpUtilsImpl transport;
    fenniclogger::FennicLogCapture capture;
    HttpUtils::Response response;
    transport.execute(get("http://127.0.0.1:1/"), response);
    EXPECT_TRUE(capture.contains("Setting connect timeout value in milliseconds to : 20000"));
}

TEST_F(HttpTransport, RefusedPort) {
    int port;
    {
        HttpTestServer closed;
        ASSERT_TRUE(closed.start());
        port = closed.port();
    } // nothing listens there any more
    HttpUtils::Response response;
    EXPECT_EQ(fetch("http://127.0.0.1:" + std::to_string(port) + "/", response),
              HttpUtilsResult::HOST_UNREACHABLE_ERROR);
    EXPECT_EQ(response.responseCode, 0);
}

TEST(CurlCodeToResult, Table) {
    struct Case {
        int code;
        HttpUtilsResult::Result result;
    };
    const Case cases[] = {
        {CURLE_OK, HttpUtilsResult::SUCCESS},
        {CURLE_COULDNT_RESOLVE_HOST, HttpUtilsResult::UNRESOLVED_HOST_ERROR},
        {CURLE_COULDNT_CONNECT, HttpUtilsResult::HOST_UNREACHABLE_ERROR},
        {CURLE_OPERATION_TIMEDOUT, HttpUtilsResult::CONNECTION_TIMEOUT_ERROR},
        {51, HttpUtilsResult::CERTIFICATE_VALIDATION_ERROR},
        {CURLE_PEER_FAILED_VERIFICATION, HttpUtilsResult::CERTIFICATE_VALIDATION_ERROR},
        {CURLE_SSL_CONNECT_ERROR, HttpUtilsResult::SSL_HANDSHAKE_ERROR},
        {CURLE_SSL_CERTPROBLEM, HttpUtilsResult::SSL_HANDSHAKE_ERROR},
        {CURLE_GOT_NOTHING, HttpUtilsResult::UNKNOWN_ERROR},
        {CURLE_WRITE_ERROR, HttpUtilsResult::UNKNOWN_ERROR},
        {CURLE_TOO_MANY_REDIRECTS, HttpUtilsResult::UNKNOWN_ERROR},
        {CURLE_COULDNT_RESOLVE_PROXY, HttpUtilsResult::UNKNOWN_ERROR},
        {-1, HttpUtilsResult::UNKNOWN_ERROR},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fennic::idm::curlCodeToResult(c.code, "text"), c.result) << c.code;

    fenniclogger::FennicLogCapture capture;
    fennic::idm::curlCodeToResult(CURLE_SSL_CERTPROBLEM, "bad key");
    EXPECT_TRUE(capture.contains("curlCode=[58] error message=[bad key] result=[7]"));
}

TEST(HeaderCallback, Lines) {
    struct Case {
        std::string line;
        bool added;
        std::string name;
        std::string value;
        bool redirect;
    };
    const Case cases[] = {
        {"Location: https://idp/x\r\n", true, "Location", "https://idp/x", true},
        {"location: /rel\r\n", true, "location", "/rel", true},
        {"LOCATION:/tight\r\n", true, "LOCATION", "/tight", true},
        {"Content-Type:   text/html \t\r\n", true, "Content-Type", "text/html", false},
        {"X-Empty:\r\n", true, "X-Empty", "", false},
        {"X-Empty: \r\n", true, "X-Empty", "", false},
        {"X-Lf: v\n", true, "X-Lf", "v", false},
        {"Set-Cookie: a=b; Path=/\r\n", true, "Set-Cookie", "a=b; Path=/", false},
        {"X-Url: http://h:1/p\r\n", true, "X-Url", "http://h:1/p", false},
        {":\r\n", true, "", "", false},
        {"\r\n", false, "", "", false},
        {"\n", false, "", "", false},
        {"", false, "", "", false},
        {"x", false, "", "", false},
    };
    for (const Case& c : cases) {
        HttpUtils::Response response;
        std::string data = c.line;
        EXPECT_EQ(fennic::idm::headerCallback(data.data(), 1, data.size(), &response), data.size());
        ASSERT_EQ(response.headers.size(), c.added ? 1u : 0u) << c.line;
        if (c.added) {
            EXPECT_EQ(response.headers[0].first, c.name) << c.line;
            EXPECT_EQ(response.headers[0].second, c.value) << c.line;
        }
        EXPECT_EQ(response.redirectUrls,
                  c.redirect ? std::vector<std::string>{c.value} : std::vector<std::string>{})
            << c.line;
    }
}

TEST(HeaderCallback, StatusLineStartsANewHeaderBlock) {
    HttpUtils::Response response;
    for (std::string line : {"HTTP/1.1 302 Found\r\n", "Location: /b\r\n", "X-A: 1\r\n", "\r\n",
                             "HTTP/1.1 200 OK\r\n", "X-B: 2\r\n"})
        fennic::idm::headerCallback(line.data(), 1, line.size(), &response);
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].first, "X-B");
    EXPECT_EQ(response.redirectUrls, std::vector<std::string>{"/b"});
}

// HTTPS against the loopback TLS server.
class HttpsTransport : public ::testing::Test {
protected:
    void SetUp() override {
        server.get("/", text("secure"));
        server.get("/to-localhost",
                   [this](const httplib::Request& request, httplib::Response& response) {
                       redirectTo(server.localhostUrl("/"))(request, response);
                   });
        ASSERT_TRUE(server.start());
    }

    HttpTestServer server{idm_test::serverTls()};
};

TEST_F(HttpsTransport, NoVerifierRejectsEveryServer) {
    fenniclogger::FennicLogCapture capture;
    HttpUtils::Response response;
    EXPECT_EQ(fetch(server.url("/"), response), HttpUtilsResult::CERTIFICATE_VALIDATION_ERROR);
    EXPECT_TRUE(capture.contains("No Certificate Verifier set, rejecting the certificate"));
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsTransport, VerifierDecidesWithTheHostOfEachConnection) {
    RecordingVerifier verifier;
    HttpUtils::Response response;
    ASSERT_EQ(fetch(server.url("/to-localhost"), response, &verifier), HttpUtilsResult::SUCCESS);
    EXPECT_EQ(response.body, "secure");
    EXPECT_EQ(response.redirectCount, 1);
    // The redirect to another host name opened a second connection, checked
    // for that host.
    EXPECT_EQ(verifier.seenHosts(), (std::vector<std::string>{"127.0.0.1", "localhost"}));
    EXPECT_EQ(verifier.seenSubjects(), (std::vector<std::string>{"localhost", "localhost"}));
}

TEST_F(HttpsTransport, RejectedCertificateFailsTheTransfer) {
    RecordingVerifier verifier(false);
    fenniclogger::FennicLogCapture capture;
    HttpUtils::Response response;
    EXPECT_EQ(fetch(server.url("/"), response, &verifier),
              HttpUtilsResult::CERTIFICATE_VALIDATION_ERROR);
    EXPECT_TRUE(capture.contains("Certificate not Verified by application"));
    EXPECT_EQ(verifier.seenHosts().size(), 1u);
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(HttpsTransport, ClientCertificatePresented) {
    RecordingVerifier verifier;
    HttpUtilsImpl withCertificate;
    withCertificate.setCertVerifier(&verifier);
    withCertificate.setClientCertificateInfo(idm_test::pki().client().certificate.get(),
                                             idm_test::pki().client().key.get());
    HttpUtils::Response response;
    ASSERT_EQ(withCertificate.execute(get(server.url("/")), response), HttpUtilsResult::SUCCESS);

    HttpUtils::Response second;
    ASSERT_EQ(fetch(server.url("/"), second, &verifier), HttpUtilsResult::SUCCESS);

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].clientCommonName, "test-client");
    EXPECT_EQ(requests[1].clientCommonName, "");
}

// The verifier a host would give: chain, validity, revocation and name.
TEST(HttpsServers, CertificateTable) {
    struct Case {
        const char* name;
        const httptest::Credential& credential;
        bool useLocalhost;
        HttpUtilsResult::Result expected;
    };
    const auto& pki = idm_test::pki();
    const httptest::Credential otherName =
        pki.issue({"other.example.org", {"other.example.org"}, {}, -1, 30, true});
    const Case cases[] = {
        {"valid, by address", pki.server(), false, HttpUtilsResult::SUCCESS},
        {"valid, by name", pki.server(), true, HttpUtilsResult::SUCCESS},
        {"expired", pki.expired(), false, HttpUtilsResult::CERTIFICATE_VALIDATION_ERROR},
        {"revoked", pki.revoked(), false, HttpUtilsResult::CERTIFICATE_VALIDATION_ERROR},
        {"other name", otherName, true, HttpUtilsResult::CERTIFICATE_VALIDATION_ERROR},
    };
    idm_test::PkiVerifier verifier;
    for (const Case& c : cases) {
        httptest::TlsConfig tls;
        tls.certificate = c.credential.certificate.get();
        tls.key = c.credential.key.get();
        HttpTestServer server(tls);
        server.get("/", text("ok"));
        ASSERT_TRUE(server.start()) << c.name;
        HttpUtils::Response response;
        EXPECT_EQ(
            fetch(c.useLocalhost ? server.localhostUrl("/") : server.url("/"), response, &verifier),
            c.expected)
            << c.name;
    }
}

// TLS 1.2 and 1.3 servers are reached; older versions are refused.
TEST(HttpsServers, ProtocolVersions) {
    struct Case {
        const char* name;
        int minVersion;
        int maxVersion;
        bool reached;
    };
    const Case cases[] = {
        {"TLS 1.2 only", TLS1_2_VERSION, TLS1_2_VERSION, true},
        {"TLS 1.3 only", TLS1_3_VERSION, TLS1_3_VERSION, true},
        {"TLS 1.1 only", TLS1_1_VERSION, TLS1_1_VERSION, false},
        {"TLS 1.0 only", TLS1_VERSION, TLS1_VERSION, false},
    };
    RecordingVerifier verifier;
    for (const Case& c : cases) {
        httptest::TlsConfig tls = idm_test::serverTls();
        tls.minProtocolVersion = c.minVersion;
        tls.maxProtocolVersion = c.maxVersion;
        HttpTestServer server(tls);
        server.get("/", text("ok"));
        ASSERT_TRUE(server.start()) << c.name;
        HttpUtils::Response response;
        const HttpUtilsResult::Result result = fetch(server.url("/"), response, &verifier);
        if (c.reached) {
            EXPECT_EQ(result, HttpUtilsResult::SUCCESS) << c.name;
            EXPECT_EQ(response.body, "ok") << c.name;
        } else {
            EXPECT_EQ(result, HttpUtilsResult::SSL_HANDSHAKE_ERROR) << c.name;
            EXPECT_TRUE(server.requests().empty()) << c.name;
        }
    }
}

} // namespace
