// A scriptable stand-in for the network utilities' client: it records what
// is queued and answers only when the test says so.
#pragma once

#include <fennic/http/EdgePolicy.h>
#include <fennic/http/HttpClientListener.h>
#include <fennic/http/MultiHttpClient.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace people_test {

class FakeMultiHttpClient : public fennic::http::MultiHttpClient {
public:
    struct Queued {
        std::shared_ptr<fennic::http::Request> request;
        std::string filePath; // empty for queueRequest
        int id;
    };

    // Every client the factory has made, in order.
    static std::vector<std::shared_ptr<FakeMultiHttpClient>>& made() {
        static std::vector<std::shared_ptr<FakeMultiHttpClient>> clients;
        return clients;
    }
    static std::shared_ptr<fennic::http::MultiHttpClient> create() {
        auto client = std::make_shared<FakeMultiHttpClient>();
        std::lock_guard<std::mutex> lock(mutex());
        made().push_back(client);
        return client;
    }
    static void reset() {
        std::lock_guard<std::mutex> lock(mutex());
        made().clear();
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }

    void setEdgePolicy(std::shared_ptr<fennic::common::Policy> policy) override {
        std::lock_guard<std::mutex> lock(mutex_);
        policy_ = std::move(policy);
    }
    void disablePipelining() override { pipelining_ = false; }
    int queueRequest(std::shared_ptr<fennic::http::Request> request, int* requestId) override {
        return queue(std::move(request), requestId, std::string());
    }
    int queueDownload(std::shared_ptr<fennic::http::Request> request, int* requestId,
                      const std::string& filePath) override {
        return queue(std::move(request), requestId, filePath);
    }
    void cancelAllRequests() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++cancels;
    }
    std::shared_ptr<fennic::common::Policy> getEdgePolicy() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return policy_;
    }
    bool isPipeliningEnabled() override { return pipelining_; }

    std::vector<Queued> queued() {
        std::lock_guard<std::mutex> lock(mutex_);
        return queued_;
    }
    // Writes the body into the download's file (as the network utilities do
    // for a successful download) and reports the response.
    void respond(size_t index, int status, const std::string& body) {
        const Queued entry = queued().at(index);
        if (!entry.filePath.empty() && (status == 200 || status == 0)) {
            std::string path = entry.filePath;
            for (char& c : path)
                if (c == '\\')
                    c = '/';
            std::ofstream(path, std::ios::binary) << body;
        }
        fennic::http::Response response;
        response.requestId = entry.id;
        response.statusCode = status;
        response.body = entry.filePath.empty() ? body : std::string();
        entry.request->getListener()->onResponseReceived(response);
    }
    void fail(size_t index, int status) {
        const Queued entry = queued().at(index);
        entry.request->getListener()->onRequestFailure(entry.id, status);
    }

    int failQueueWith = 0; // an error number for the next queue calls
    int cancels = 0;

private:
    int queue(std::shared_ptr<fennic::http::Request> request, int* requestId,
              const std::string& filePath) {
        if (failQueueWith != 0)
            return failQueueWith;
        static std::atomic<int> nextId{100};
        std::lock_guard<std::mutex> lock(mutex_);
        *requestId = nextId++;
        queued_.push_back({std::move(request), filePath, *requestId});
        return 0;
    }

    std::mutex mutex_;
    std::shared_ptr<fennic::common::Policy> policy_;
    bool pipelining_ = true;
    std::vector<Queued> queued_;
};

} // namespace people_test
