// fennic::person::HttpClient: the person library's own small HTTP interface,
// and HttpClientImpl, its adapter over the network utilities
// (fennic::http::MultiHttpClient). The photo downloader is its user.
#pragma once

#include <fennic/http/HttpClientListener.h>
#include <fennic/http/MultiHttpClient.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fennic::person {

class HttpClientListener {
public:
    virtual ~HttpClientListener();
    // Called on the network utilities' thread when a request ends. A failed
    // request comes with its failure status (below 0), an empty response and
    // null headers.
    virtual void onProcessRequestComplete(int requestId, int responseCode,
                                          const std::string& response,
                                          std::shared_ptr<http::ResponseHeaders>& headers,
                                          int reserved) = 0;
};

// A caller's proxy choice for one request.
struct ProxySettings {
    static constexpr int MODE_USE_GIVEN_PROXY = 1;
    int mode = 0;
    std::string server;
    std::string bypass;
};

class HttpClient {
public:
    virtual ~HttpClient();
    virtual void cancelAll() = 0;
    // Each send answers the request id, or -1 when the request could not be
    // queued (the listener then hears nothing of it).
    virtual int sendGetRequest(const std::string& url, std::shared_ptr<HttpClientListener> listener,
                               const std::string& filePath, bool useSystemProxy, bool useEdge) = 0;
    virtual int sendPostRequest(const std::string& path,
                                const std::vector<std::pair<std::string, std::string>>& headers,
                                const std::string& body,
                                std::shared_ptr<HttpClientListener> listener,
                                std::shared_ptr<ProxySettings> proxy) = 0;
    virtual int sendOptionsRequest(const std::string& path,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body,
                                   std::shared_ptr<HttpClientListener> listener,
                                   std::shared_ptr<ProxySettings> proxy) = 0;
};

// Makes the adapter's two network clients; tests give their own.
using MultiHttpClientFactory = std::shared_ptr<http::MultiHttpClient> (*)();

class HttpClientImpl : public HttpClient, public std::enable_shared_from_this<HttpClientImpl> {
public:
    HttpClientImpl(const std::string& host, int port, bool secure, int settingsValue,
                   bool pipelining);
    // The same with clients from `factory` (null: the network utilities').
    HttpClientImpl(const std::string& host, int port, bool secure, int settingsValue,
                   bool pipelining, MultiHttpClientFactory factory);
    ~HttpClientImpl() override;

    void cancelAll() override;
    int sendGetRequest(const std::string& url, std::shared_ptr<HttpClientListener> listener,
                       const std::string& filePath, bool useSystemProxy, bool useEdge) override;
    int sendPostRequest(const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers,
                        const std::string& body, std::shared_ptr<HttpClientListener> listener,
                        std::shared_ptr<ProxySettings> proxy) override;
    int sendOptionsRequest(const std::string& path,
                           const std::vector<std::pair<std::string, std::string>>& headers,
                           const std::string& body, std::shared_ptr<HttpClientListener> listener,
                           std::shared_ptr<ProxySettings> proxy) override;

    const std::string& getBaseUrl() const { return baseUrl; }

private:
    // Queues a POST or OPTIONS request; its lines name `function` and the
    // caller's line (the default argument is read where the call is).
    int sendWithBody(const char* function, int method, const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body, std::shared_ptr<HttpClientListener> listener,
                     std::shared_ptr<ProxySettings> proxy,
                     int callerLine = __builtin_LINE());

    std::string baseUrl;
    [[maybe_unused]] int settingsValue; // kept as the caller gave it; no request reads it
    std::shared_ptr<http::MultiHttpClient> requestClient;
    std::shared_ptr<http::MultiHttpClient> downloadClient;
};

// Passes the network utilities' reports on to a person listener, held
// weakly: a listener that has gone hears nothing.
class MultiHttpClientListenerImpl : public http::HttpClientListener {
public:
    explicit MultiHttpClientListenerImpl(std::weak_ptr<person::HttpClientListener> listener);
    void onRequestFailure(int requestId, int status) override;
    void onResponseReceived(http::Response response) override;
    void onProgressUpdated(int requestId, double expected, double transferred) override;
    ~MultiHttpClientListenerImpl() override;

private:
    std::weak_ptr<person::HttpClientListener> listener_;
};

} // namespace fennic::person
