// The meeting API object against a loopback HTTPS server whose CA is made
// in the test: what each operation sends, what the sinks receive, failed
// and cancelled requests, and what the trace shows.
#include <gtest/gtest.h>

#include <cwchar>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <httptest/HttpTestServer.h>
#include <httptest/TestPki.h>
#include <httptest/TlsTesting.h>
#include <mtgtrace/MtgTrace.h>
#include <mtgxmlbridge/condll.h>

#include "connection_points.h"
#include "meeting_api.h"
#include "sinks.h"
#include "xml_tree.h"

using namespace mtgxml;
using sinks::Delivery;
using sinks::DeliveryLog;
using sinks::RecordingSink;

namespace {

const wchar_t kUntrusted[] = L"The site cert is invalid, the certificate used is untrusted";
const wchar_t kRevoked[] = L"The site cert is invalid, the certificate used is revoked";

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

// Requests that wait at the server until the test lets them go.
class Gate {
public:
    // Called by the handler: tells the test the request arrived, then waits.
    void pass() {
        arrived_.set_value();
        released_.wait();
    }
    void waitUntilArrived() { arrivedFuture_.wait(); }
    void open() { release_.set_value(); }

private:
    std::promise<void> arrived_;
    std::future<void> arrivedFuture_ = arrived_.get_future();
    std::promise<void> release_;
    std::shared_future<void> released_ = release_.get_future().share();
};

class MeetingApiTest : public testing::Test {
protected:
    void SetUp() override {
        mtgwebcall_set_trust(trust_.authorities().c_str(), trust_.revocations().c_str());
        previousLevel_ = ZORVEXSETTRACELEVEL(1);
        server_ = httptest::httpsServer(pki_.server());
        server_->post("/ZorvexService/XMLService",
                      [](const httplib::Request& request, httplib::Response& response) {
                          response.set_content("<answer>" + std::to_string(request.body.size()) +
                                                   " \xE2\x82\xAC</answer>",
                                               "text/xml; charset=utf-8");
                      });
        server_->get(R"(/site/(pt|featureconfig)\.php)",
                     [](const httplib::Request& request, httplib::Response& response) {
                         response.set_content("page " + request.matches[1].str(), "text/plain");
                     });
        auto gated = [this](const httplib::Request& request, httplib::Response& response) {
            gates_.at(request.matches[1].str())->pass();
            response.set_content("gate " + request.matches[1].str(), "text/plain");
        };
        server_->get(R"(/gate/(\w+))", gated).post(R"(/gate/(\w+))", gated);
        ASSERT_TRUE(server_->start());
        host_ = L"127.0.0.1:" + std::to_wstring(server_->port());

        ASSERT_EQ(S_OK, TriConnectionPointContainer()->FindConnectionPoint(IID_IMeetingApiEvents,
                                                                           &point_));
        ASSERT_EQ(S_OK, point_->Advise(sink_, &cookie_));
        api_ = static_cast<IMeetingApi*>(MeetingApiObject());
        mtgtrace::takeRecords();
    }
    void TearDown() override {
        point_->Unadvise(cookie_);
        point_->Release();
        sink_->Release();
        ZORVEXSETTRACELEVEL(previousLevel_);
        mtgwebcall_set_trust(nullptr, nullptr);
    }

    static RecordingSink* makeSink(DeliveryLog* log) {
        auto* sink = new RecordingSink(1, log);
        sink->deleteAtZero = true;
        sink->AddRef();
        return sink;
    }

    std::wstring account(const std::wstring& extra = L"<password>pw&amp;1</password>") const {
        return L"<accountInfo><serverName>" + host_ +
               L"</serverName><site>site</site><userID>me</userID>" + extra + L"</accountInfo>";
    }
    std::wstring url(const std::string& path) const { return wide(server_->url(path)); }

    // The deliveries so far once `count` have arrived.
    std::vector<Delivery> answers(size_t count) { return log_.waitFor(count); }

    std::vector<std::wstring> traceLines() {
        std::vector<std::wstring> lines;
        for (const mtgtrace::Record& record : mtgtrace::takeRecords())
            lines.push_back(std::to_wstring(record.level) + L" " + record.text);
        return lines;
    }

    httptest::TestPki pki_;
    httptest::TrustFiles trust_{pki_};
    DeliveryLog log_;
    // The server goes first, once its handlers have left the gates.
    std::map<std::string, std::unique_ptr<Gate>> gates_;
    std::unique_ptr<httptest::HttpTestServer> server_;
    std::wstring host_;
    // A delivery may still hold the sink after the test has seen its answer:
    // the sink goes with its last reference.
    RecordingSink* sink_ = makeSink(&log_);
    conIConnectionPoint* point_ = nullptr;
    ULONG cookie_ = 0;
    IMeetingApi* api_ = nullptr;
    int previousLevel_ = 1;
};

TEST_F(MeetingApiTest, AccountOperationsPostTheirRequestAndAnswerWithTheirCallType) {
    auto* api = static_cast<CMeetingApi*>(api_);
    SYSTEMTIME from{2015, 3, 1, 9, 7, 5, 3, 0};
    SYSTEMTIME to{2015, 3, 2, 10, 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        LONG callType;
        std::vector<std::string> types; // the xsi:type of each operation sent
    };
    const std::string t = "java:com.meridane.service.binding.";
    const std::vector<Case> cases = {
        {"user", [&] { return api->GetUserInfoAsync(account()); }, 1, {t + "user.GetUser"}},
        {"site",
         [&] { return api->GetSiteInfoAsync(account()); },
         0,
         {t + "site.GetSite", t + "user.GetUser", t + "ep.GetAPIVersion"}},
        {"one-click settings",
         [&] { return api->GetOneClickSettingsAsync(account()); },
         2,
         {t + "ep.GetOneClickSettings"}},
        {"summary list",
         [&] { return api->ListSummarySessionsAsync(account(), &from, &to, 77); },
         3,
         {t + "ep.LstsummarySession", t + "ep.LstsummarySession"}},
        {"calendar list",
         [&] { return api->ListCalendarSessionsAsync(account(), &from, &to, 0); },
         3,
         {t + "ep.LstCalendarSession", t + "ep.LstCalendarSession"}},
        {"one meeting with join URL",
         [&] { return api->GetMeetInfoAsync(account(), L"123", 1); },
         4,
         {t + "meeting.GetMeeting", t + "meeting.GetjoinurlMeeting"}},
        {"two meetings",
         [&] { return api->GetMeetInfoAsync(account(), L"1,2", 0); },
         4,
         {t + "meeting.GetMeeting", t + "meeting.GetMeeting"}},
        {"first session of two",
         [&] { return api->GetSessonInfoAsync(account(), L"5, 6"); },
         10,
         {t + "ep.GetSessionInfo"}},
    };
    for (const Case& c : cases) {
        server_->clearRequests();
        size_t before = log_.all().size();
        ASSERT_EQ(S_OK, c.call()) << c.name;
        Delivery answer = answers(before + 1).back();
        EXPECT_EQ(c.callType, answer.callType) << c.name;

        auto requests = server_->requests();
        ASSERT_EQ(1u, requests.size()) << c.name;
        EXPECT_EQ("POST", requests[0].method) << c.name;
        EXPECT_EQ("text/xml", requests[0].header("Content-type")) << c.name;
        EXPECT_EQ(L"<answer>" + std::to_wstring(requests[0].body.size()) + L" \u20ac</answer>",
                  answer.text)
            << c.name << ": decoded as UTF-8";
        std::optional<xmltree::Node> message = xmltree::parse(requests[0].body);
        ASSERT_TRUE(message) << c.name;
        std::vector<std::string> types;
        for (const xmltree::Node& op : message->children.at(1).children)
            types.push_back(op.attributes.at(0).second);
        EXPECT_EQ(c.types, types) << c.name;
        const xmltree::Node& security = message->children.at(0).children.at(0);
        EXPECT_EQ("pw&1", security.children.at(1).text) << c.name;
    }
    // Session and meeting keys of the last cases.
    EXPECT_EQ(1u, server_->requests().size());
    EXPECT_NE(std::string::npos, server_->requests()[0].body.find("<sessionKey>5</sessionKey>"));
}

TEST_F(MeetingApiTest, RefusedArgumentsSendNothing) {
    auto* api = static_cast<CMeetingApi*>(api_);
    SYSTEMTIME day{2015, 3, 1, 9, 0, 0, 0, 0};
    struct Case {
        const char* name;
        std::function<HRESULT()> call;
        HRESULT result;
        std::wstring line; // the trace line, "" for none
    };
    const std::vector<Case> cases = {
        {"no key", [&] { return api->GetMeetInfoAsync(account(), L" , ", 1); }, E_FAIL,
         L"8 CMeetingApi::GetMeetInfoAsync strMeetID is not valid, strMeetID:  , "},
        {"no session key", [&] { return api->GetSessonInfoAsync(account(), L""); }, E_FAIL,
         L"8 CMeetingApi::GetSessonInfoAsync strMeetID is not valid, strMeetID: "},
        {"bad account", [&] { return api->GetUserInfoAsync(L"<accountInfo>"); }, E_FAIL,
         L"8 CMeetingApi::ParseAccountInfo parse account info failed, xml: <accountInfo>"},
        {"empty site", [&] { return api->GetMPInfo(host_, L""); }, E_FAIL,
         L"8 CMeetingApi::GetMPInfo strServerName.empty() || strSite.empty()"},
        {"empty server", [&] { return api->GetPTInfo(L"", L"site"); }, E_FAIL,
         L"8 CMeetingApi::GetPTInfo strServerName.empty() || strSite.empty()"},
        {"empty url", [&] { return api->SendURLRequestAsync(L"", L"body"); }, E_FAIL, L""},
        {"empty invite url", [&] { return api->GetInviteURLByQS(L"", L""); }, E_FAIL,
         L"1 CMeetingApi::GetInviteURLByQS CMeetingApi::GetInviteURLByQS, URL = "},
        {"null date", [&] { return api->ListSummarySessionsAsync(account(), nullptr, &day, 0); },
         E_POINTER, L""},
        {"null end date",
         [&] { return api->ListCalendarSessionsAsync(account(), &day, nullptr, 0); }, E_POINTER,
         L""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.result, c.call()) << c.name;
        std::vector<std::wstring> lines = traceLines();
        EXPECT_EQ(c.line.empty() ? std::vector<std::wstring>{} : std::vector<std::wstring>{c.line},
                  lines)
            << c.name;
    }
    EXPECT_TRUE(server_->requests().empty());
    EXPECT_TRUE(log_.all().empty());
}

TEST_F(MeetingApiTest, PagesAreAskedForWithoutABody) {
    ASSERT_EQ(S_OK, api_->GetMPInfo(host_, L"site"));
    EXPECT_EQ(9, answers(1)[0].callType);
    EXPECT_EQ(L"page pt", answers(1)[0].text);
    ASSERT_EQ(S_OK, api_->GetPTInfo(host_, L"site"));
    EXPECT_EQ(8, answers(2)[1].callType);
    EXPECT_EQ(L"page featureconfig", answers(2)[1].text);

    auto requests = server_->requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("GET", requests[0].method);
    EXPECT_EQ("/site/pt.php", requests[0].path);
    EXPECT_EQ(0u, requests[0].query.find("AT=HELP&NeedGetMPInfo=1&Rnd="));
    EXPECT_EQ("/site/featureconfig.php", requests[1].path);
    EXPECT_EQ(0u, requests[1].query.find("AT=GC&TYPE=PT&Rnd="));
    // The traced URL keeps the port and leaves out the query.
    std::vector<std::wstring> lines = traceLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(L"1 ServerURL: https://" + host_ + L"/site/pt.php", lines[0]);
}

TEST_F(MeetingApiTest, CallersURLsAreSentAsGivenAndTracedWithoutTheirQuery) {
    gates_["a"] = std::make_unique<Gate>();
    gates_["b"] = std::make_unique<Gate>();
    gates_["a"]->open();
    gates_["b"]->open();
    ASSERT_EQ(S_OK, api_->SendURLRequestAsync(url("/gate/a?token=secret"), L"<x>\u00e9</x>"));
    EXPECT_EQ(11, answers(1)[0].callType);
    ASSERT_EQ(S_OK, api_->GetInviteURLByQS(url("/gate/b?ticket=secret"), L""));
    EXPECT_EQ(12, answers(2)[1].callType);
    EXPECT_EQ(L"gate b", answers(2)[1].text);

    auto requests = server_->requests();
    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ("POST", requests[0].method);
    EXPECT_EQ("token=secret", requests[0].query);
    EXPECT_EQ("<x>\xC3\xA9</x>", requests[0].body);
    EXPECT_EQ("GET", requests[1].method);
    EXPECT_EQ((std::vector<std::wstring>{
                  L"1 Request: <x>\u00e9</x>",
                  L"1 CMeetingApi::GetInviteURLByQS CMeetingApi::GetInviteURLByQS, URL = "
                  L"https://" +
                      host_ + L"/gate/b",
                  L"1 ServerURL: https://" + host_ + L"/gate/b"}),
              traceLines());
}

// Every URL line of a caller's URL, at every level, through both operations
// that take one: the user information never shows, nor any piece of the
// authority when a '/', '?' or '#' in a user name or password ends it early
// (the host and port read then are the user name and the password's head).
// A request that starts is answered before the next row; the hosts that
// such a URL names are on this machine, at closed ports where they can be.
TEST_F(MeetingApiTest, TracedURLsNeverShowTheirUserInformation) {
    void* out = nullptr;
    ASSERT_EQ(S_OK, conDllGetClassObject(&CLSID_MtgXmlBridge, &IID_IMeetingApi, nullptr, &out));
    auto* api = static_cast<IMeetingApi*>(out);
    const std::wstring unread = L"(a URL that could not be read)";
    const std::wstring page = L"/site/pt.php";
    struct Row {
        const char* what;
        std::wstring url;
        std::wstring traced; // the URL as every URL line shows it
        std::vector<std::wstring> secrets;
    };
    const Row rows[] = {
        {"user, password, port, query and fragment",
         L"https://alice:hunter2@" + host_ + page + L"?ticket=t1ck3t#fr4g",
         L"https://" + host_ + page,
         {L"alice", L"hunter2", L"t1ck3t", L"fr4g"}},
        {"user only, scheme in capitals",
         L"HTTPS://alice@" + host_ + page,
         L"https://" + host_ + page,
         {L"alice"}},
        {"password only",
         L"https://:hunter2@" + host_ + page,
         L"https://" + host_ + page,
         {L"hunter2"}},
        {"IPv6 literal",
         L"https://alice:hunter2@[::1]:1/p",
         L"https://[::1]:1/p",
         {L"alice", L"hunter2"}},
        {"three slashes",
         L"https:///alice:hunter2@127.0.0.1:1/p",
         L"https://127.0.0.1:1/p",
         {L"alice", L"hunter2"}},
        {"backslash in the password",
         L"https://alice:hun\\ter2@127.0.0.1:1/p",
         L"https://127.0.0.1:1/p",
         {L"alice", L"hun", L"ter2"}},
        {"one slash after the scheme",
         L"https:/alice:hunter2@host/p",
         L"https://host/p",
         {L"alice", L"hunter2"}},
        {"no scheme", L"//alice:hunter2@host/p", unread, {L"alice", L"hunter2"}},
        {"no slashes", L"https:alice:hunter2@host/p", unread, {L"alice", L"hunter2"}},
        {"no scheme and no slashes", L"alice:hunter2@host/p", unread, {L"alice", L"hunter2"}},
        {"'/' in the password", L"https://user:s3cr/et@host/p", unread, {L"user", L"s3cr", L"et@"}},
        {"'/' in a password of digits first",
         L"https://localhost:1/s3cret@host/p",
         unread,
         {L"localhost", L"s3cret"}},
        {"'/' in the user name",
         L"https://localhost/al1ce:hunter2@host/p",
         unread,
         {L"localhost", L"al1ce", L"hunter2"}},
        {"'?' in a password of digits first",
         L"https://localhost:1?s3cret@host/p",
         unread,
         {L"localhost", L"s3cret"}},
        {"'?' in the user name",
         L"https://localhost?al1ce:hunter2@host/p",
         unread,
         {L"localhost", L"al1ce", L"hunter2"}},
        {"'#' in a password of digits first",
         L"https://localhost:1#s3cret@host/p",
         unread,
         {L"localhost", L"s3cret"}},
        {"'@' in the user name",
         L"https://alice@x:hunter2@127.0.0.1:1/p",
         unread,
         {L"alice", L"hunter2"}},
        {"port out of range",
         L"https://alice:hunter2@host:99999/p",
         unread,
         {L"alice", L"hunter2"}},
        {"space in the password", L"https://alice:hunter 2@host/p", unread, {L"alice", L"hunter"}},
        // Without user information, an '@' outside the authority reads as
        // the '?' forms above do: such a URL is not traced either.
        {"'@' in the query",
         L"https://" + host_ + page + L"?mail=alice@example.com",
         unread,
         {L"alice"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        const size_t before = log_.all().size();
        // A request that the helper cannot start is refused with E_FAIL.
        api->SendURLRequestAsync(row.url, L"");
        api->GetInviteURLByQS(row.url, L"");
        std::vector<std::wstring> lines = traceLines();
        size_t started = 0;
        for (const std::wstring& line : lines)
            started += line.starts_with(L"1 ServerURL: ");
        answers(before + started);
        for (const std::wstring& line : traceLines())
            lines.push_back(line);

        size_t urlLines = 0;
        for (const std::wstring& line : lines) {
            SCOPED_TRACE(std::string(line.begin(), line.end()));
            for (const wchar_t* label : {L" ServerURL: ", L", URL = "}) {
                size_t at = line.find(label);
                if (at != std::wstring::npos) {
                    ++urlLines;
                    EXPECT_EQ(row.traced, line.substr(at + wcslen(label)));
                }
            }
            for (const std::wstring& secret : row.secrets)
                EXPECT_EQ(std::wstring::npos, line.find(secret))
                    << std::string(secret.begin(), secret.end());
        }
        EXPECT_EQ(3u, urlLines);
    }
    api->Release();
}

TEST_F(MeetingApiTest, RequestTracesMaskThePasswordAndTheTicket) {
    ASSERT_EQ(S_OK, api_->GetUserInfoAsync(account()));
    ASSERT_EQ(S_OK, api_->GetUserInfoAsync(
                        account(L"<IsSSO>TRUE</IsSSO><sessionTicket>tick&lt;et</sessionTicket>")));
    answers(2);
    std::vector<std::wstring> lines = traceLines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_NE(std::wstring::npos, lines[0].find(L"<password>******</password>"));
    EXPECT_NE(std::wstring::npos, lines[1].find(L"<sessionTicket>******</sessionTicket >"));
    for (const std::wstring& line : lines) {
        EXPECT_EQ(0u, line.find(L"1 Request: <?xml"));
        EXPECT_EQ(std::wstring::npos, line.find(L"pw&amp;1"));
        EXPECT_EQ(std::wstring::npos, line.find(L"tick"));
    }
    // A caller's own body is traced with the same masks, whatever the
    // spelling of its elements.
    gates_["own"] = std::make_unique<Gate>();
    gates_["own"]->open();
    ASSERT_EQ(S_OK, api_->SendURLRequestAsync(url("/gate/own"),
                                              L"<m><PASSWORD>hunter2</PASSWORD><a:sessionticket "
                                              L"a:v='1'>tick</a:sessionticket></m>"));
    answers(3);
    EXPECT_EQ(
        (std::vector<std::wstring>{L"1 Request: <m><PASSWORD>******</PASSWORD><a:sessionticket "
                                   L"a:v='1'>******</a:sessionticket></m>"}),
        traceLines());
}

TEST_F(MeetingApiTest, ARequestThatCannotStartFailsWithoutAnAnswer) {
    EXPECT_EQ(E_FAIL, api_->SendURLRequestAsync(L"ftp://127.0.0.1/file?user=x", L""));
    EXPECT_EQ((std::vector<std::wstring>{L"8 ServerURL: ftp://127.0.0.1/file"}), traceLines());
    EXPECT_EQ(nullptr, CMeetingApi::TrackedRequest());
    // The next request's answer is the only one.
    ASSERT_EQ(S_OK, api_->GetMPInfo(host_, L"site"));
    EXPECT_EQ(9, answers(1).back().callType);
    EXPECT_EQ(1u, log_.all().size());
}

TEST_F(MeetingApiTest, FailedRequestsAnswerWithTheirCertificateText) {
    httptest::TestPki stranger;
    int closedPort;
    {
        auto closed = httptest::httpsServer(pki_.server());
        ASSERT_TRUE(closed->start());
        closedPort = closed->port();
    }
    struct Case {
        const char* name;
        const httptest::Credential* credential; // null: nobody listens
        std::wstring text;
    };
    const Case cases[] = {
        {"revoked", &pki_.revoked(), kRevoked},
        {"untrusted", &stranger.server(), kUntrusted},
        {"expired", &pki_.expired(), kUntrusted},
        {"refused connection", nullptr, L""},
    };
    size_t count = 0;
    for (const Case& c : cases) {
        std::unique_ptr<httptest::HttpTestServer> server;
        std::wstring target = L"https://127.0.0.1:" + std::to_wstring(closedPort) + L"/";
        if (c.credential) {
            server = httptest::httpsServer(*c.credential);
            server->get("/", [](const httplib::Request&, httplib::Response& response) {
                response.set_content("served", "text/plain");
            });
            ASSERT_TRUE(server->start()) << c.name;
            target = wide(server->url("/"));
        }
        ASSERT_EQ(S_OK, api_->SendURLRequestAsync(target, L"")) << c.name;
        Delivery answer = answers(++count).back();
        EXPECT_EQ(11, answer.callType) << c.name;
        EXPECT_EQ(c.text, answer.text) << c.name;
        std::vector<std::wstring> lines = traceLines();
        ASSERT_EQ(2u, lines.size()) << c.name;
        EXPECT_EQ(L"8 CMeetingApi::OnXMLResponse pcontext->pcontent_head_ == NULL, callType: 11",
                  lines[1])
            << c.name;
    }
}

TEST_F(MeetingApiTest, StopCancelsOnlyTheLaterRequestAndNothingOnceItCompleted) {
    for (const char* name : {"early", "late", "first", "second", "done", "tracked"})
        gates_[name] = std::make_unique<Gate>();

    // Two in flight: Stop cancels the later one, which answers with an
    // empty text; the earlier one goes on.
    ASSERT_EQ(S_OK, api_->SendURLRequestAsync(url("/gate/early"), L""));
    ASSERT_EQ(S_OK, api_->SendURLRequestAsync(url("/gate/late"), L""));
    gates_["early"]->waitUntilArrived();
    gates_["late"]->waitUntilArrived();
    traceLines();
    EXPECT_EQ(S_OK, api_->Stop());
    EXPECT_EQ(L"", answers(1)[0].text);
    EXPECT_EQ((std::vector<std::wstring>{
                  L"1 CMeetingApi::Stop CMeetingApi::Stop() m_hSessionHandle != NULL",
                  L"8 CMeetingApi::OnXMLResponse pcontext->pcontent_head_ == NULL, callType: 11"}),
              traceLines());
    EXPECT_EQ(S_OK, api_->Stop());
    EXPECT_TRUE(traceLines().empty()) << "nothing is tracked any more";
    gates_["early"]->open();
    EXPECT_EQ(L"gate early", answers(2)[1].text);
    gates_["late"]->open();

    // Once the later request has completed, Stop cancels nothing, not even
    // the earlier one still running.
    ASSERT_EQ(S_OK, api_->SendURLRequestAsync(url("/gate/first"), L""));
    ASSERT_EQ(S_OK, api_->SendURLRequestAsync(url("/gate/second"), L""));
    gates_["first"]->waitUntilArrived();
    gates_["second"]->open();
    EXPECT_EQ(L"gate second", answers(3)[2].text);
    EXPECT_EQ(nullptr, CMeetingApi::TrackedRequest());
    traceLines();
    EXPECT_EQ(S_OK, api_->Stop());
    EXPECT_TRUE(traceLines().empty());
    gates_["first"]->open();
    EXPECT_EQ(L"gate first", answers(4)[3].text);

    // An earlier request completing leaves the later one tracked.
    ASSERT_EQ(S_OK, api_->SendURLRequestAsync(url("/gate/done"), L""));
    ASSERT_EQ(S_OK, api_->SendURLRequestAsync(url("/gate/tracked"), L""));
    gates_["tracked"]->waitUntilArrived();
    gates_["done"]->open();
    EXPECT_EQ(L"gate done", answers(5)[4].text);
    traceLines();
    EXPECT_EQ(S_OK, api_->Stop());
    EXPECT_EQ(L"", answers(6)[5].text);
    EXPECT_EQ(L"1 CMeetingApi::Stop CMeetingApi::Stop() m_hSessionHandle != NULL",
              traceLines().at(0));
    gates_["tracked"]->open();
    EXPECT_EQ(6u, log_.all().size());
}

} // namespace
