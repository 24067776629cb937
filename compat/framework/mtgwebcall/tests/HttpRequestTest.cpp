// Requests against a loopback HTTPS server with a CA made in the test:
// delivery, certificate failures, start failures and cancelling.
#include <gtest/gtest.h>

#include <mtgwebcall/HttpRequest.h>

#include <httptest/HttpTestServer.h>
#include <httptest/TestPki.h>
#include <httptest/TlsTesting.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace {

struct Outcome {
    long status = -1;
    long error = -1;
    std::string body;
    std::thread::id thread;
    void* owner = nullptr;
    unsigned long passThrough = 0;
};

// Starts a request whose completion records what it saw; the future is
// ready once the completion ran. The context frees itself.
class Call {
public:
    session_context* start(const std::wstring& url, http_method_t method, const std::string& body,
                           const wchar_t* headers = nullptr) {
        context_ = invoke2(
            url.c_str(), headers, body.data(), int(body.size()), 3,
            [this](long status, session_context* context) {
                Outcome outcome;
                outcome.status = status;
                outcome.error = get_http_error(context);
                int length = 0;
                if (const char* data = get_response_data(context, length))
                    outcome.body.assign(data, size_t(length));
                outcome.thread = std::this_thread::get_id();
                outcome.owner = get_http_owner(context);
                outcome.passThrough = get_http_pass_through(context);
                set_auto_delete(context, true);
                if (++calls_ == 1)
                    done_.set_value(outcome);
            },
            this, method, 42);
        return context_;
    }
    Outcome wait() {
        Outcome outcome = done_.get_future().get();
        return outcome;
    }
    int calls() const { return calls_; }
    session_context* context() const { return context_; }

private:
    std::promise<Outcome> done_;
    std::atomic<int> calls_{0};
    session_context* context_ = nullptr;
};

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

class HttpRequestTest : public testing::Test {
protected:
    void SetUp() override {
        mtgwebcall_set_trust(trust_.authorities().c_str(), trust_.revocations().c_str());
    }
    void TearDown() override { mtgwebcall_set_trust(nullptr, nullptr); }

    httptest::TestPki pki_;
    httptest::TrustFiles trust_{pki_};
};

TEST_F(HttpRequestTest, PostsTheBodyAndHeadersAndCompletesOnceOnAWorker) {
    auto server = httptest::httpsServer(pki_.server());
    server->post("/svc", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("<ok/>", "text/xml");
    });
    ASSERT_TRUE(server->start());

    Call call;
    ASSERT_NE(nullptr, call.start(wide(server->url("/svc")), HTTP_METHOD_POST, "<q>\xC3\xA9</q>",
                                  L"Content-type:text/xml\r\ncontent-language:utf-8\r\n"));
    Outcome outcome = call.wait();
    EXPECT_EQ(200, outcome.status);
    EXPECT_EQ(HTTP_ERROR_NONE, outcome.error);
    EXPECT_EQ("<ok/>", outcome.body);
    EXPECT_NE(std::this_thread::get_id(), outcome.thread);
    EXPECT_EQ(&call, outcome.owner);
    EXPECT_EQ(42u, outcome.passThrough);
    EXPECT_EQ(1, call.calls());

    auto requests = server->requests();
    ASSERT_EQ(1u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ("<q>\xC3\xA9</q>", requests[0].body);
    EXPECT_EQ("text/xml", requests[0].header("content-type"));
    EXPECT_EQ("utf-8", requests[0].header("content-language"));
}

TEST_F(HttpRequestTest, GetAndAnEmptyPostSendTheirMethods) {
    auto server = httptest::httpsServer(pki_.server());
    auto answer = [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.method + " " + request.get_param_value("a"), "text/plain");
    };
    server->get("/m", answer).post("/m", answer);
    ASSERT_TRUE(server->start());

    Call get, post;
    ASSERT_NE(nullptr, get.start(wide(server->url("/m?a=1")), HTTP_METHOD_GET, ""));
    ASSERT_NE(nullptr, post.start(wide(server->url("/m?a=2")), HTTP_METHOD_POST, ""));
    EXPECT_EQ("GET 1", get.wait().body);
    EXPECT_EQ("POST 2", post.wait().body);
}

TEST_F(HttpRequestTest, CertificateFailuresHaveTheirNumbers) {
    httptest::TestPki stranger;
    httptest::CertificateRequest otherHost;
    otherHost.commonName = "elsewhere.example";
    otherHost.dnsNames = {"elsewhere.example"};
    httptest::Credential wrongName = pki_.issue(otherHost);
    struct Case {
        const char* name;
        const httptest::Credential& credential;
        long error;
    };
    const Case cases[] = {
        {"expired", pki_.expired(), HTTP_ERROR_CERT_DATE_INVALID},
        {"revoked", pki_.revoked(), HTTP_ERROR_CERT_REVOKED},
        {"untrusted", stranger.server(), HTTP_ERROR_INVALID_CA},
        {"other host", wrongName, HTTP_ERROR_CERT_CN_INVALID},
    };
    for (const Case& c : cases) {
        auto server = httptest::httpsServer(c.credential);
        server->get("/", [](const httplib::Request&, httplib::Response& response) {
            response.set_content("secret", "text/plain");
        });
        ASSERT_TRUE(server->start()) << c.name;
        Call call;
        ASSERT_NE(nullptr, call.start(wide(server->url("/")), HTTP_METHOD_GET, "")) << c.name;
        Outcome outcome = call.wait();
        EXPECT_EQ(c.error, outcome.error) << c.name;
        EXPECT_EQ("", outcome.body) << c.name;
        EXPECT_TRUE(server->requests().empty()) << c.name;
    }
}

// A body over 16 MiB fails the request, whether its length is announced or
// not: the helper keeps no more of it. 16 MiB exactly still arrives.
TEST_F(HttpRequestTest, ABodyOverTheLimitFailsTheRequest) {
    constexpr size_t kLimit = size_t(16) << 20;
    auto server = httptest::httpsServer(pki_.server());
    server->get("/limit", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(kLimit, 'a'), "text/plain");
    });
    server->get("/announced", [](const httplib::Request&, httplib::Response& response) {
        response.set_content(std::string(kLimit + 1, 'a'), "text/plain");
    });
    // Goes on far past the limit, in chunks, without announcing a length.
    server->get("/streamed", [](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "text/plain", [](size_t offset, httplib::DataSink& sink) {
                if (offset >= 4 * kLimit) {
                    sink.done();
                    return true;
                }
                const std::string chunk(1 << 16, 'a');
                return sink.write(chunk.data(), chunk.size());
            });
    });
    ASSERT_TRUE(server->start());
    const struct {
        const char* path;
        long error;
        size_t length;
    } cases[] = {{"/limit", HTTP_ERROR_NONE, kLimit},
                 {"/announced", HTTP_ERROR_INVALID_SERVER_RESPONSE, 0},
                 {"/streamed", HTTP_ERROR_INVALID_SERVER_RESPONSE, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Call call;
        ASSERT_NE(nullptr, call.start(wide(server->url(c.path)), HTTP_METHOD_GET, ""));
        Outcome outcome = call.wait();
        EXPECT_EQ(c.error, outcome.error);
        EXPECT_EQ(c.length, outcome.body.size());
    }
}

TEST_F(HttpRequestTest, WithoutTheCaTheSystemStoreDoesNotTrustTheServer) {
    mtgwebcall_set_trust(nullptr, nullptr);
    auto server = httptest::httpsServer(pki_.server());
    server->get("/", [](const httplib::Request&, httplib::Response&) {});
    ASSERT_TRUE(server->start());
    Call call;
    ASSERT_NE(nullptr, call.start(wide(server->url("/")), HTTP_METHOD_GET, ""));
    EXPECT_EQ(HTTP_ERROR_INVALID_CA, call.wait().error);
}

TEST_F(HttpRequestTest, RequestsThatCannotStartGiveNull) {
    const char body[] = "x";
    int calls = 0;
    auto completion = [&calls](long, session_context*) { ++calls; };
    EXPECT_EQ(nullptr,
              invoke2(nullptr, nullptr, nullptr, 0, 3, completion, nullptr, HTTP_METHOD_GET, 0));
    EXPECT_EQ(nullptr,
              invoke2(L"", nullptr, nullptr, 0, 3, completion, nullptr, HTTP_METHOD_GET, 0));
    EXPECT_EQ(nullptr, invoke2(L"file:///etc/passwd", nullptr, nullptr, 0, 3, completion, nullptr,
                               HTTP_METHOD_GET, 0));
    EXPECT_EQ(nullptr, invoke2(L"https://127.0.0.1/", nullptr, body, -1, 3, completion, nullptr,
                               HTTP_METHOD_POST, 0));
    EXPECT_EQ(nullptr, invoke2(L"https://127.0.0.1/", nullptr, body, 1, 3, completion, nullptr,
                               http_method_t(2), 0));
    EXPECT_EQ(0, calls);
}

TEST_F(HttpRequestTest, ARefusedConnectionCompletesWithAnError) {
    int port;
    {
        auto server = httptest::httpsServer(pki_.server());
        ASSERT_TRUE(server->start());
        port = server->port();
    }
    Call call;
    ASSERT_NE(nullptr, call.start(L"https://127.0.0.1:" + std::to_wstring(port) + L"/",
                                  HTTP_METHOD_GET, ""));
    Outcome outcome = call.wait();
    EXPECT_EQ(HTTP_ERROR_CANNOT_CONNECT, outcome.error);
    EXPECT_EQ(0, outcome.status);
}

TEST_F(HttpRequestTest, CancelCompletesARunningRequestOnceAndNothingAfterwards) {
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> arrived;
    auto server = httptest::httpsServer(pki_.server());
    server->get("/slow", [&](const httplib::Request&, httplib::Response& response) {
        arrived.set_value();
        released.wait();
        response.set_content("late", "text/plain");
    });
    ASSERT_TRUE(server->start());

    Call call;
    session_context* context = call.start(wide(server->url("/slow")), HTTP_METHOD_GET, "");
    ASSERT_NE(nullptr, context);
    arrived.get_future().wait();
    EXPECT_TRUE(cancel_http_request(context));
    Outcome outcome = call.wait();
    EXPECT_EQ(HTTP_ERROR_CANCELLED, outcome.error);
    EXPECT_EQ("", outcome.body);
    release.set_value();
    EXPECT_EQ(1, call.calls());
}

TEST_F(HttpRequestTest, ACompletedContextKeptByItsCallerIsNotCancelled) {
    auto server = httptest::httpsServer(pki_.server());
    server->get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("x", "text/plain");
    });
    ASSERT_TRUE(server->start());
    std::promise<void> done;
    session_context* context = invoke2(
        wide(server->url("/")).c_str(), nullptr, nullptr, 0, 3,
        [&done](long, session_context*) { done.set_value(); }, nullptr, HTTP_METHOD_GET, 0);
    ASSERT_NE(nullptr, context);
    done.get_future().wait();
    EXPECT_FALSE(cancel_http_request(context));
    int length = 0;
    ASSERT_NE(nullptr, get_response_data(context, length));
    EXPECT_EQ(1, length);
    free_http_context(context);
}

} // namespace
