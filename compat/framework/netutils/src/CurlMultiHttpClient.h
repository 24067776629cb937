// The MultiHttpClient of this build: libcurl's multi interface driven by one
// worker thread per client.
#pragma once

#include <fennic/http/MultiHttpClient.h>

#include <memory>
#include <thread>

namespace fennic::http {

class CurlEngine;

class CurlMultiHttpClient : public MultiHttpClient {
public:
    CurlMultiHttpClient();
    ~CurlMultiHttpClient() override;

    void setEdgePolicy(std::shared_ptr<common::Policy> policy) override;
    void disablePipelining() override;
    int queueRequest(std::shared_ptr<Request> request, int* requestId) override;
    int queueDownload(std::shared_ptr<Request> request, int* requestId,
                      const std::string& filePath) override;
    void cancelAllRequests() override;
    std::shared_ptr<common::Policy> getEdgePolicy() override;
    bool isPipeliningEnabled() override;

private:
    std::shared_ptr<CurlEngine> engine_;
    std::thread worker_;
};

} // namespace fennic::http
