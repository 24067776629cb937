// MultiHttpClient against a loopback server and file:// URLs: downloads that
// replace their file only on success, limits, protocols, cancellation, and
// listeners that call back into the client.
#include <fennic/http/EdgePolicy.h>
#include <fennic/http/HttpClientListener.h>
#include <fennic/netutils/NetUtilsFactory.h>

#include <httptest/HttpTestServer.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace fennic::http;

struct Outcome {
    bool failed = false;
    int status = 0;
    Response response;
};

class Recorder : public HttpClientListener {
public:
    void onRequestFailure(int requestId, int status) override {
        Outcome outcome;
        outcome.failed = true;
        outcome.status = status;
        store(requestId, std::move(outcome));
    }
    void onResponseReceived(Response response) override {
        Outcome outcome;
        outcome.status = response.statusCode;
        const int id = response.requestId;
        outcome.response = std::move(response);
        store(id, std::move(outcome));
    }
    void onProgressUpdated(int, double, double) override {}

    // Waits for the request's one report; the limit only ends a broken test.
    Outcome await(int id) {
        std::unique_lock<std::mutex> lock(mutex_);
        EXPECT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30),
                                      [&] { return outcomes_.count(id) != 0; }))
            << "no report for request " << id;
        return outcomes_[id];
    }
    int reports(int id) {
        std::lock_guard<std::mutex> lock(mutex_);
        return counts_[id];
    }

    std::function<void(int)> onReport; // called before the outcome is stored

private:
    void store(int id, Outcome outcome) {
        if (onReport)
            onReport(id);
        std::lock_guard<std::mutex> lock(mutex_);
        outcomes_[id] = std::move(outcome);
        ++counts_[id];
        changed_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<int, Outcome> outcomes_;
    std::map<int, int> counts_;
};

class MultiHttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/netutils-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        server_.get("/photo", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("PNGDATA", "image/png");
        });
        server_.get("/big", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(std::string(100, 'x'), "application/octet-stream");
        });
        server_.get("/to-file", [this](const httplib::Request&, httplib::Response& res) {
            res.set_redirect("file://" + path("secret"));
        });
        server_.get("/slow", [this](const httplib::Request&, httplib::Response& res) {
            std::unique_lock<std::mutex> lock(slowMutex_);
            slowArrived_ = true;
            slowChanged_.notify_all();
            slowChanged_.wait(lock, [this] { return slowRelease_; });
            res.set_content("late", "text/plain");
        });
        server_.post("/echo", [](const httplib::Request& req, httplib::Response& res) {
            res.set_header("X-Seen", req.get_header_value("X-Test"));
            res.set_content(req.body, "text/plain");
        });
        server_.http().Options("/echo", [](const httplib::Request&, httplib::Response& res) {
            res.set_header("Allow", "POST, OPTIONS");
            res.status = 204;
        });
        ASSERT_TRUE(server_.start());
        client_ = factory_.createMultiHttpClient();
    }
    void TearDown() override {
        releaseSlow();
        client_.reset();
        std::system(("rm -rf '" + root_ + "'").c_str());
    }

    std::string path(const std::string& name) const { return root_ + "/" + name; }
    std::string windowsPath(const std::string& name) const { return root_ + "\\" + name; }
    std::string read(const std::string& name) const {
        std::ifstream in(path(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    bool exists(const std::string& name) const { return access(path(name).c_str(), F_OK) == 0; }
    // Names in the folder, to see that no scratch file was left behind.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        if (DIR* dir = opendir(root_.c_str())) {
            while (dirent* entry = readdir(dir))
                if (entry->d_name[0] != '.')
                    names.insert(entry->d_name);
            closedir(dir);
        }
        return names;
    }
    std::shared_ptr<Request> request(const std::string& url) {
        auto r = std::make_shared<Request>(url);
        r->useSystemProxy(false); // loopback, whatever proxy the environment names
        r->setListener(recorder_);
        return r;
    }
    int download(const std::string& url, const std::string& file) {
        int id = -1;
        EXPECT_EQ(0, client_->queueDownload(request(url), &id, windowsPath(file)));
        return id;
    }
    void releaseSlow() {
        std::lock_guard<std::mutex> lock(slowMutex_);
        slowRelease_ = true;
        slowChanged_.notify_all();
    }
    void awaitSlowRequest() {
        std::unique_lock<std::mutex> lock(slowMutex_);
        slowChanged_.wait(lock, [this] { return slowArrived_; });
    }

    std::string root_;
    httptest::HttpTestServer server_;
    fennic::netutils::NetUtilsFactory factory_;
    std::shared_ptr<MultiHttpClient> client_;
    std::shared_ptr<Recorder> recorder_ = std::make_shared<Recorder>();
    std::mutex slowMutex_;
    std::condition_variable slowChanged_;
    bool slowArrived_ = false;
    bool slowRelease_ = false;
};

TEST_F(MultiHttpClientTest, DownloadsReplaceTheFileOnlyOnSuccess) {
    std::ofstream(path("source.png"), std::ios::binary) << "LOCAL";
    std::ofstream(path("kept.png"), std::ios::binary) << "OLD";

    const int local = download("file://" + path("source.png"), "local.png");
    const int remote = download(server_.url("/photo"), "remote.png");
    const int missing = download(server_.url("/nothing"), "kept.png");

    const Outcome localOutcome = recorder_->await(local);
    EXPECT_FALSE(localOutcome.failed);
    EXPECT_EQ(0, localOutcome.status);
    EXPECT_EQ("LOCAL", read("local.png"));

    const Outcome remoteOutcome = recorder_->await(remote);
    EXPECT_FALSE(remoteOutcome.failed);
    EXPECT_EQ(200, remoteOutcome.status);
    EXPECT_EQ("", remoteOutcome.response.body);
    EXPECT_EQ("PNGDATA", read("remote.png"));

    const Outcome missingOutcome = recorder_->await(missing);
    EXPECT_FALSE(missingOutcome.failed);
    EXPECT_EQ(404, missingOutcome.status);
    EXPECT_EQ("OLD", read("kept.png"));

    EXPECT_EQ((std::set<std::string>{"kept.png", "local.png", "remote.png", "source.png"}),
              entries());
    EXPECT_NE(local, remote);
    EXPECT_NE(remote, missing);
}

TEST_F(MultiHttpClientTest, FailuresAreReportedOnceAndLeaveNoFile) {
    std::ofstream(path("secret"), std::ios::binary) << "S";
    struct Case {
        const char* name;
        std::string url;
        long long limit;
        int status;
    };
    const Case cases[] = {
        {"body above the limit", server_.url("/big"), 10, RequestStatus::TOO_LARGE},
        {"redirect to a local file", server_.url("/to-file"), 1000,
         RequestStatus::TRANSPORT_FAILED},
        {"protocol not allowed", "ftp://127.0.0.1/x", 1000, RequestStatus::TRANSPORT_FAILED},
        {"nobody listening", "http://127.0.0.1:1/x", 1000, RequestStatus::TRANSPORT_FAILED},
    };
    for (const Case& c : cases) {
        auto r = request(c.url);
        r->getOptions()->maxResponseBytes = c.limit;
        int id = -1;
        ASSERT_EQ(0, client_->queueDownload(r, &id, windowsPath("out.png"))) << c.name;
        const Outcome outcome = recorder_->await(id);
        EXPECT_TRUE(outcome.failed) << c.name;
        EXPECT_EQ(c.status, outcome.status) << c.name;
        EXPECT_EQ(1, recorder_->reports(id)) << c.name;
        EXPECT_FALSE(exists("out.png")) << c.name;
    }
    EXPECT_EQ(std::set<std::string>{"secret"}, entries());
}

TEST_F(MultiHttpClientTest, RequestsThatCannotBeQueuedGiveAnErrorNumber) {
    int id = -1;
    EXPECT_EQ(EINVAL, client_->queueRequest(nullptr, &id));
    EXPECT_EQ(EINVAL, client_->queueRequest(request(""), &id));
    auto put = request(server_.url("/echo"));
    put->getOptions()->method = 2;
    EXPECT_EQ(EINVAL, client_->queueRequest(put, &id));
    EXPECT_EQ(ENOENT,
              client_->queueDownload(request(server_.url("/photo")), &id, path("no/such/x.png")));
    EXPECT_EQ(-1, id);
}

TEST_F(MultiHttpClientTest, PostAndOptionsSendTheirBodyAndHeaders) {
    auto post = request(server_.url("/echo"));
    post->getOptions()->method = HttpRequestOptions::METHOD_POST;
    post->getOptions()->body = "hello";
    post->getOptions()->headers =
        std::make_shared<HeaderList>(HeaderList{{"X-Test", "yes"}, {"X-Other", "1"}});
    int postId = -1;
    ASSERT_EQ(0, client_->queueRequest(post, &postId));
    auto options = request(server_.url("/echo"));
    options->getOptions()->method = HttpRequestOptions::METHOD_OPTIONS;
    int optionsId = -1;
    ASSERT_EQ(0, client_->queueRequest(options, &optionsId));

    const Outcome posted = recorder_->await(postId);
    EXPECT_EQ(200, posted.status);
    EXPECT_EQ("hello", posted.response.body);
    ASSERT_TRUE(posted.response.headers);
    bool seen = false;
    for (const auto& [name, value] : *posted.response.headers)
        seen = seen || (name == "X-Seen" && value == "yes");
    EXPECT_TRUE(seen);
    EXPECT_EQ(204, recorder_->await(optionsId).status);
}

TEST_F(MultiHttpClientTest, CancelEndsRunningRequestsAsCancelled) {
    const int slow = download(server_.url("/slow"), "slow.png");
    awaitSlowRequest();
    client_->cancelAllRequests();
    const Outcome outcome = recorder_->await(slow);
    EXPECT_TRUE(outcome.failed);
    EXPECT_EQ(RequestStatus::CANCELLED, outcome.status);
    releaseSlow();
    EXPECT_FALSE(exists("slow.png"));
    EXPECT_TRUE(entries().empty());

    // The client goes on working after a cancel.
    EXPECT_EQ(200, recorder_->await(download(server_.url("/photo"), "after.png")).status);
}

TEST_F(MultiHttpClientTest, ListenersMayQueueFromTheirCallbackAndIdsAreUniqueAcrossClients) {
    auto other = factory_.createMultiHttpClient();
    std::mutex idsMutex;
    int chained = -1;
    recorder_->onReport = [&](int id) {
        std::lock_guard<std::mutex> lock(idsMutex);
        if (chained == -1 && id != chained) {
            // Runs on the client's thread: queueing must not wait for it.
            EXPECT_EQ(0, client_->queueRequest(request(server_.url("/photo")), &chained));
        }
    };
    int first = -1, second = -1;
    ASSERT_EQ(0, client_->queueRequest(request(server_.url("/photo")), &first));
    ASSERT_EQ(0, other->queueRequest(request(server_.url("/photo")), &second));
    EXPECT_NE(first, second);
    recorder_->await(first);
    recorder_->await(second);
    int next;
    {
        std::lock_guard<std::mutex> lock(idsMutex);
        next = chained;
    }
    ASSERT_GT(next, 0);
    EXPECT_EQ("PNGDATA", recorder_->await(next).response.body);
    recorder_->onReport = nullptr;
}

TEST_F(MultiHttpClientTest, ClientsKeepTheirEdgePolicyAndPipeliningChoice) {
    EXPECT_EQ(EdgePolicy::USE_EDGE_IF_REQUIRED_POLICY, client_->getEdgePolicy());
    client_->setEdgePolicy(EdgePolicy::NEVER_USE_EDGE_POLICY);
    EXPECT_EQ(EdgePolicy::NEVER_USE_EDGE_POLICY, client_->getEdgePolicy());
    EXPECT_TRUE(client_->isPipeliningEnabled());
    client_->disablePipelining();
    EXPECT_FALSE(client_->isPipeliningEnabled());
    EXPECT_EQ(200, recorder_->await(download(server_.url("/photo"), "p.png")).status);
}

} // namespace
