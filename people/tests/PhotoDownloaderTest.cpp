// The HTTP photo downloader and the HTTP client adapter: against a scripted
// network client (status handling, retries, stop, the "Meridane" dimension,
// what the adapter hands the network utilities) and against the real one
// (a file:// photo and a loopback server).
#include <fennic/http/EdgePolicy.h>
#include <fennic/person/PersonError.h>
#include <fennic/person/PhotoDownloader.h>
#include <fennic/person/PhotoManager.h>

#include <FennicLogControl.h>
#include <httptest/HttpTestServer.h>

#include "FakeMultiHttpClient.h"
#include "RecordTestSupport.h"
#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <gtest/gtest.h>

namespace {

using namespace people_test;
using namespace fennic;
using namespace fennic::person;

struct Outcome {
    std::shared_ptr<Data> photo;
    std::string representation;
    std::shared_ptr<Error> error;
};

class DownloadSpy : public PhotoDownloaderListener {
public:
    void onPhotoDownloadComplete(std::shared_ptr<PersonRecord>, std::shared_ptr<Data> photo,
                                 const std::string& representation,
                                 std::shared_ptr<Error> error) override {
        std::lock_guard<std::mutex> lock(mutex);
        outcomes.push_back({photo, representation, error});
    }
    size_t count() {
        std::lock_guard<std::mutex> lock(mutex);
        return outcomes.size();
    }
    Outcome at(size_t i) {
        std::lock_guard<std::mutex> lock(mutex);
        return outcomes.at(i);
    }
    bool awaitCount(size_t n) {
        return eventually([&] { return count() >= n; });
    }

    std::mutex mutex;
    std::vector<Outcome> outcomes;
};

class NamedSource : public TestSource {
public:
    explicit NamedSource(std::string sourceName) : name(std::move(sourceName)) {}
    std::string getSourceName() override { return name; }
    std::string name;
};

std::string kernelPath(std::string path) {
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

bool exists(const std::string& path) {
    return access(kernelPath(path).c_str(), F_OK) == 0;
}

std::string contents(const std::shared_ptr<Data>& data) {
    return data ? std::string(reinterpret_cast<const char*>(data->getBytes()), data->getSize())
                : std::string("<null>");
}

class PhotoDownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The product's state: no cache directory, so downloads go to the
        // private scratch folder.
        PhotoManager::getInstance()->configure(PhotoManager::Configuration{});
        FakeMultiHttpClient::reset();
        downloader = std::make_shared<HttpPhotoDownloader>(&FakeMultiHttpClient::create);
        downloader->addListener(spy);
        source = std::make_shared<NamedSource>("Lync");
        record = std::make_shared<TestRecord>(source);
        record->identifier = "Lync:someone@example.com";
    }
    void TearDown() override { FakeMultiHttpClient::reset(); }

    // The clients the downloader made: pipelined adapter's request and
    // download clients, then the plain adapter's.
    std::shared_ptr<FakeMultiHttpClient> client(size_t i) {
        std::lock_guard<std::mutex> lock(FakeMultiHttpClient::mutex());
        return FakeMultiHttpClient::made().at(i);
    }
    std::shared_ptr<FakeMultiHttpClient> downloads() { return client(1); }

    std::shared_ptr<DownloadSpy> spy = std::make_shared<DownloadSpy>();
    std::shared_ptr<HttpPhotoDownloader> downloader;
    std::shared_ptr<NamedSource> source;
    std::shared_ptr<TestRecord> record;
};

TEST_F(PhotoDownloaderTest, AnErrorStatusFailsAtOnceWithoutRetry) {
    record->photoUrl = "http://photos.example/a b<c.png";
    downloader->startDownload(record, "small");
    ASSERT_EQ(4u, FakeMultiHttpClient::made().size());
    ASSERT_EQ(1u, downloads()->queued().size());
    const auto sent = downloads()->queued()[0];
    EXPECT_EQ("http://photos.example/a%20b%3Cc.png", sent.request->getUrl());
    EXPECT_EQ(photoTempFilePath(record), sent.filePath);
    EXPECT_TRUE(sent.request->usesSystemProxy());

    downloads()->respond(0, 404, "");
    ASSERT_TRUE(spy->awaitCount(1));
    EXPECT_EQ(PersonError::PhotoDownloadFailed, spy->at(0).error);
    EXPECT_EQ(nullptr, spy->at(0).photo);
    EXPECT_EQ("small", spy->at(0).representation);
    EXPECT_EQ(1u, downloads()->queued().size());
    EXPECT_EQ(0u, downloader->pendingRequests());
}

TEST_F(PhotoDownloaderTest, EmptyDownloadsAreRetriedTwicePerRequest) {
    record->photoUrl = "http://photos.example/p.png";
    downloader->startDownload(record, "");
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_EQ(i + 1, downloads()->queued().size());
        downloads()->respond(i, 200, "");
    }
    ASSERT_TRUE(spy->awaitCount(1));
    EXPECT_EQ(PersonError::PhotoDownloadFailed, spy->at(0).error);
    EXPECT_EQ(3u, downloads()->queued().size());
    EXPECT_FALSE(exists(photoTempFilePath(record)));

    // A new request starts with its own count: an empty answer is retried,
    // and the retry's photo is delivered.
    downloader->startDownload(record, "");
    downloads()->respond(3, 200, "");
    ASSERT_EQ(5u, downloads()->queued().size());
    downloads()->respond(4, 200, "IMG");
    ASSERT_TRUE(spy->awaitCount(2));
    EXPECT_EQ(nullptr, spy->at(1).error);
    EXPECT_EQ("IMG", contents(spy->at(1).photo));
    EXPECT_FALSE(exists(photoTempFilePath(record)));
}

TEST_F(PhotoDownloaderTest, TransportFailuresAndZeroFromAWebServerAreFailures) {
    record->photoUrl = "http://photos.example/p.png";
    downloader->startDownload(record, "");
    downloads()->fail(0, http::RequestStatus::TRANSPORT_FAILED);
    downloader->startDownload(record, "");
    downloads()->respond(1, 0, "IMG");
    ASSERT_TRUE(spy->awaitCount(2));
    EXPECT_EQ(PersonError::PhotoDownloadFailed, spy->at(0).error);
    EXPECT_EQ(PersonError::PhotoDownloadFailed, spy->at(1).error);
    EXPECT_EQ(2u, downloads()->queued().size());
}

TEST_F(PhotoDownloaderTest, MeridaneSourcesAskForTheirPhotoDimension) {
    struct Case {
        std::string sourceName;
        int dimension;
        std::string url;
        std::string sent;
        std::shared_ptr<common::Policy> policy;
    };
    const Case cases[] = {
        {"Meridane", 96, "http://photos.example/p.png", "http://photos.example/p.png?_h=96&_w=96",
         http::EdgePolicy::USE_EDGE_IF_REQUIRED_POLICY},
        {"Meridane", 0, "http://photos.example/p.png", "http://photos.example/p.png",
         http::EdgePolicy::USE_EDGE_IF_REQUIRED_POLICY},
        {"Lync", 96, "http://photos.example/p.png", "http://photos.example/p.png",
         http::EdgePolicy::USE_EDGE_IF_REQUIRED_POLICY},
        {"Lync", 0, "https://Messaging.Korvane.com/p.png", "https://Messaging.Korvane.com/p.png",
         http::EdgePolicy::NEVER_USE_EDGE_POLICY},
    };
    size_t sent = 0;
    for (const Case& c : cases) {
        source->name = c.sourceName;
        source->setPhotoDimension(c.dimension);
        record->photoUrl = c.url;
        downloader->startDownload(record, "");
        ASSERT_EQ(++sent, downloads()->queued().size());
        EXPECT_EQ(c.sent, downloads()->queued().back().request->getUrl()) << c.sourceName;
        // Both clients of the adapter that sent it.
        EXPECT_EQ(c.policy, client(0)->getEdgePolicy()) << c.url;
        EXPECT_EQ(c.policy, client(1)->getEdgePolicy()) << c.url;
    }
}

TEST_F(PhotoDownloaderTest, BadUrlsAndUnqueuedRequestsFailWithoutWaiting) {
    const std::string urls[] = {"", "ftp://photos.example/p.png",
                                std::string("http://photos.example/\xFF.png")};
    for (const std::string& url : urls) {
        record->photoUrl = url;
        downloader->startDownload(record, "small");
    }
    record->photoUrl = "http://photos.example/p.png";
    downloads()->failQueueWith = EIO;
    downloader->startDownload(record, "small");
    ASSERT_TRUE(spy->awaitCount(4));
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(PersonError::PhotoDownloadFailed, spy->at(i).error);
    EXPECT_TRUE(downloads()->queued().empty());
    EXPECT_EQ(0u, downloader->pendingRequests());
}

TEST_F(PhotoDownloaderTest, ACompletionAfterStopFindsNoRecord) {
    record->photoUrl = "http://photos.example/p.png";
    downloader->startDownload(record, "");
    downloader->stop();
    for (size_t i = 0; i < 4; ++i)
        EXPECT_EQ(1, client(i)->cancels);
    EXPECT_EQ(0u, downloader->pendingRequests());

    fenniclogger::setLevel("fennic.person", FennicLogLevel_Info);
    fenniclogger::FennicLogCapture capture;
    downloads()->respond(0, 200, "IMG");
    EXPECT_FALSE(capture.find("record is NULL").empty());
    // The downloader is usable again after stop.
    downloader->startDownload(record, "");
    downloads()->respond(1, 200, "IMG");
    ASSERT_TRUE(spy->awaitCount(1));
    EXPECT_EQ("IMG", contents(spy->at(0).photo));
    EXPECT_EQ(1u, spy->count());
}

TEST_F(PhotoDownloaderTest, PipeliningOptionChoosesTheClient) {
    record->photoUrl = "http://photos.example/p.png";
    downloader->setOption(0, 0);
    downloader->startDownload(record, "");
    EXPECT_TRUE(client(1)->queued().empty());
    ASSERT_EQ(1u, client(3)->queued().size());
    EXPECT_TRUE(client(1)->isPipeliningEnabled());
    EXPECT_FALSE(client(3)->isPipeliningEnabled());
    EXPECT_TRUE(client(2)->isPipeliningEnabled()); // the request client keeps it
}

TEST(PhotoUrlTest, EncodingAndFileNames) {
    struct Case {
        std::string url;
        bool ok;
        std::string encoded;
    };
    const Case cases[] = {
        {"http://h/a b<c", true, "http://h/a%20b%3Cc"},
        {"http://h/a%20b c", true, "http://h/a%20b c"},
        {"http://h/x?a=1&b=(2)!*;@", true, "http://h/x?a=1&b=(2)!*;@"},
        {"http://h/\xC3\xA9", true, "http://h/%C3%A9"},
        {"http://h/\xFF", false, "http://h/\xFF"},
        {"", false, ""},
    };
    for (const Case& c : cases) {
        std::string encoded;
        EXPECT_EQ(c.ok, encodePhotoUrl(c.url, encoded)) << c.url;
        EXPECT_EQ(c.encoded, encoded) << c.url;
    }
    EXPECT_EQ("a%2Db%2Ec", escapeFileName("a-b.c"));
    EXPECT_EQ(nullptr, errorForStatus(200));
    EXPECT_EQ(nullptr, errorForStatus(0));
    EXPECT_EQ(PersonError::PhotoDownloadFailed, errorForStatus(404));
}

TEST(PhotoUrlTest, TemporaryPathsLieInAPrivateScratchFolder) {
    PhotoManager::getInstance()->configure(PhotoManager::Configuration{});
    auto source = std::make_shared<TestSource>();
    auto record = std::make_shared<TestRecord>(source);
    const std::pair<std::string, std::string> cases[] = {
        {"a:b", "b%5Fa.temp"}, {"a:b:c", "a%3Ab%3Ac.temp"}, {"plain", "plain.temp"}};
    for (const auto& [identifier, name] : cases) {
        record->identifier = identifier;
        const std::string path = photoTempFilePath(record);
        const size_t separator = path.rfind('\\');
        ASSERT_NE(std::string::npos, separator) << path;
        EXPECT_EQ(name, path.substr(separator + 1));
        struct stat st;
        ASSERT_EQ(0, lstat(path.substr(0, separator).c_str(), &st));
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(0700u, st.st_mode & 0777);
        EXPECT_EQ(getuid(), st.st_uid);
    }
    EXPECT_EQ("", photoTempFilePath(nullptr));
}

// --- the adapter ---------------------------------------------------------------

class Completion : public HttpClientListener {
public:
    void onProcessRequestComplete(int requestId, int responseCode, const std::string& response,
                                  std::shared_ptr<http::ResponseHeaders>&, int) override {
        std::lock_guard<std::mutex> lock(mutex);
        calls.push_back({requestId, responseCode, response});
    }
    struct Call {
        int id, code;
        std::string response;
    };
    std::mutex mutex;
    std::vector<Call> calls;
};

TEST(HttpClientAdapterTest, WhatTheAdapterHandsTheNetworkUtilities) {
    FakeMultiHttpClient::reset();
    auto adapter =
        std::make_shared<HttpClientImpl>("", 80, false, 5, false, &FakeMultiHttpClient::create);
    auto requests = FakeMultiHttpClient::made().at(0);
    auto downloads = FakeMultiHttpClient::made().at(1);
    EXPECT_EQ("http://:80", adapter->getBaseUrl());
    EXPECT_TRUE(requests->isPipeliningEnabled());
    EXPECT_FALSE(downloads->isPipeliningEnabled());
    auto listener = std::make_shared<Completion>();

    const int download =
        adapter->sendGetRequest("http://h/p.png", listener, "C:\\t\\p.temp", false, false);
    ASSERT_EQ(1u, downloads->queued().size());
    EXPECT_EQ(download, downloads->queued()[0].id);
    EXPECT_EQ("http://h/p.png", downloads->queued()[0].request->getUrl());
    EXPECT_EQ("C:\\t\\p.temp", downloads->queued()[0].filePath);
    EXPECT_FALSE(downloads->queued()[0].request->usesSystemProxy());
    EXPECT_EQ(http::EdgePolicy::NEVER_USE_EDGE_POLICY, requests->getEdgePolicy());
    EXPECT_EQ(http::EdgePolicy::NEVER_USE_EDGE_POLICY, downloads->getEdgePolicy());

    adapter->sendGetRequest("/status", listener, "", true, true);
    ASSERT_EQ(1u, requests->queued().size());
    EXPECT_EQ("http://:80/status", requests->queued()[0].request->getUrl());
    EXPECT_EQ(http::EdgePolicy::USE_EDGE_IF_REQUIRED_POLICY, requests->getEdgePolicy());
    EXPECT_EQ(http::EdgePolicy::USE_EDGE_IF_REQUIRED_POLICY, downloads->getEdgePolicy());

    auto direct = std::make_shared<ProxySettings>();
    auto proxied = std::make_shared<ProxySettings>();
    proxied->mode = ProxySettings::MODE_USE_GIVEN_PROXY;
    proxied->server = "proxy.example:8080";
    proxied->bypass = "localhost;*.example";
    const std::vector<std::pair<std::string, std::string>> headers = {{"A", "1"}, {"B", "2"}};
    adapter->sendPostRequest("/post", headers, "body", listener, direct);
    adapter->sendOptionsRequest("/opt", headers, "", listener, proxied);
    ASSERT_EQ(3u, requests->queued().size());
    auto post = requests->queued()[1].request;
    EXPECT_EQ("http://:80/post", post->getUrl());
    EXPECT_EQ(http::HttpRequestOptions::METHOD_POST, post->getOptions()->method);
    EXPECT_EQ("body", post->getOptions()->body);
    EXPECT_EQ(headers, *post->getOptions()->headers);
    EXPECT_EQ(nullptr, post->getProxy());
    auto options = requests->queued()[2].request;
    EXPECT_EQ(http::HttpRequestOptions::METHOD_OPTIONS, options->getOptions()->method);
    ASSERT_NE(nullptr, options->getProxy());
    EXPECT_EQ("proxy.example:8080", options->getProxy()->getProxyServer());
    EXPECT_EQ((std::vector<std::string>{"localhost", "*.example"}),
              options->getProxy()->getBypassAddresses());

    // Reports reach the listener while it exists, and nothing afterwards.
    requests->respond(0, 200, "ok");
    downloads->fail(0, http::RequestStatus::CANCELLED);
    ASSERT_EQ(2u, listener->calls.size());
    EXPECT_EQ(200, listener->calls[0].code);
    EXPECT_EQ("ok", listener->calls[0].response);
    EXPECT_EQ(download, listener->calls[1].id);
    EXPECT_EQ(http::RequestStatus::CANCELLED, listener->calls[1].code);
    std::weak_ptr<Completion> gone = listener;
    listener.reset();
    EXPECT_TRUE(gone.expired());
    requests->respond(1, 200, "late"); // dropped without a listener to call

    requests->failQueueWith = EIO;
    EXPECT_EQ(-1, adapter->sendPostRequest("/post", headers, "", nullptr, nullptr));
    adapter->cancelAll();
    EXPECT_EQ(1, requests->cancels);
    EXPECT_EQ(1, downloads->cancels);
    FakeMultiHttpClient::reset();
}

// The lines of a queued request (its id, or the failure) name the request's
// own operation and a line of it: no line stands for two operations.
TEST(HttpClientAdapterTest, AQueuedRequestsLinesNameItsOperation) {
    FakeMultiHttpClient::reset();
    fenniclogger::setLevel("fennic.person", FennicLogLevel_Trace);
    fenniclogger::FennicLogCapture capture;
    auto adapter =
        std::make_shared<HttpClientImpl>("", 80, false, 5, false, &FakeMultiHttpClient::create);
    auto listener = std::make_shared<Completion>();
    adapter->sendGetRequest("/status", listener, "", false, false);
    adapter->sendPostRequest("/post", {}, "body", listener, nullptr);
    adapter->sendOptionsRequest("/opt", {}, "", listener, nullptr);
    FakeMultiHttpClient::made().at(0)->failQueueWith = EIO;
    adapter->sendPostRequest("/post", {}, "", listener, nullptr);
    fenniclogger::reconfigure();

    std::map<int, std::set<std::string>> functionsAt;
    for (const char* text : {"enqueueRequest()", "Request url: "})
        for (const auto& line : capture.find(text))
            functionsAt[line.line].insert(line.function);
    ASSERT_EQ(functionsAt.size(), 3u); // the GET, the POSTs and the OPTIONS
    std::set<std::string> operations;
    for (const auto& [line, functions] : functionsAt) {
        EXPECT_EQ(functions.size(), 1u) << "line " << line;
        operations.insert(functions.begin(), functions.end());
    }
    EXPECT_EQ(operations,
              (std::set<std::string>{"fennic::person::HttpClientImpl::sendGetRequest",
                                     "fennic::person::HttpClientImpl::sendOptionsRequest",
                                     "fennic::person::HttpClientImpl::sendPostRequest"}));
    FakeMultiHttpClient::reset();
}

// --- the real network utilities -------------------------------------------------

class RealDownloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        PhotoManager::getInstance()->configure(PhotoManager::Configuration{});
        char pattern[] = "/tmp/photo-download-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        downloader->addListener(spy);
        record->identifier = "Lync:real@example.com";
    }
    void TearDown() override {
        if (downloader)
            downloader->stop();
        std::system(("rm -rf '" + root_ + "'").c_str());
    }

    std::string root_;
    std::shared_ptr<DownloadSpy> spy = std::make_shared<DownloadSpy>();
    std::shared_ptr<HttpPhotoDownloader> downloader = std::make_shared<HttpPhotoDownloader>();
    std::shared_ptr<TestSource> source = std::make_shared<TestSource>();
    std::shared_ptr<TestRecord> record = std::make_shared<TestRecord>(source);
};

TEST_F(RealDownloadTest, AFileUrlIsReadThroughTheTemporaryFile) {
    std::ofstream(root_ + "/photo.png", std::ios::binary) << "LOCALPNG";
    record->photoUrl = "file://" + root_ + "/photo.png";
    downloader->startDownload(record, "");
    ASSERT_TRUE(spy->awaitCount(1));
    EXPECT_EQ(nullptr, spy->at(0).error);
    EXPECT_EQ("LOCALPNG", contents(spy->at(0).photo));
    EXPECT_FALSE(exists(photoTempFilePath(record)));
}

TEST_F(RealDownloadTest, ALoopbackServerAnswers200And404) {
    httptest::HttpTestServer server;
    server.get("/photo.png", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("REMOTEPNG", "image/png");
    });
    ASSERT_TRUE(server.start());
    // A proxy named by the environment must not take the loopback requests.
    setenv("no_proxy", "127.0.0.1", 1);

    record->photoUrl = server.url("/photo.png");
    downloader->startDownload(record, "");
    ASSERT_TRUE(spy->awaitCount(1));
    EXPECT_EQ(nullptr, spy->at(0).error);
    EXPECT_EQ("REMOTEPNG", contents(spy->at(0).photo));

    record->photoUrl = server.url("/missing.png");
    downloader->startDownload(record, "");
    ASSERT_TRUE(spy->awaitCount(2));
    EXPECT_EQ(PersonError::PhotoDownloadFailed, spy->at(1).error);
    EXPECT_FALSE(exists(photoTempFilePath(record)));
    EXPECT_EQ(1u, server.requests().size()); // only routed paths are recorded
    // The clients' kept connections close before the server stops.
    downloader->stop();
    downloader.reset();
}

} // namespace
