// fennic::person::HttpClientImpl: GET downloads, POST and OPTIONS requests
// through a pair of the network utilities' clients.
#include <fennic/http/EdgePolicy.h>
#include <fennic/netutils/NetUtilsFactory.h>
#include <fennic/person/HttpClient.h>

#include "PersonLog.h"

namespace fennic::person {

namespace {

std::shared_ptr<http::MultiHttpClient> networkUtilitiesClient() {
    netutils::NetUtilsFactory factory;
    return factory.createMultiHttpClient();
}

} // namespace

HttpClientListener::~HttpClientListener() = default;
HttpClient::~HttpClient() = default;

HttpClientImpl::HttpClientImpl(const std::string& host, int port, bool secure, int value,
                               bool pipelining)
    : HttpClientImpl(host, port, secure, value, pipelining, nullptr) {}

HttpClientImpl::HttpClientImpl(const std::string& host, int port, bool secure, int value,
                               bool pipelining, MultiHttpClientFactory factory)
    : baseUrl(std::string(secure ? "https" : "http") + "://" + host + ":" + std::to_string(port)),
      settingsValue(value) {
    if (!factory)
        factory = &networkUtilitiesClient;
    requestClient = factory();
    downloadClient = factory();
    if (!pipelining)
        downloadClient->disablePipelining();
    PERSON_DEBUG("fennic::person::HttpClientImpl::HttpClientImpl", "**setting up edge policy");
    requestClient->setEdgePolicy(http::EdgePolicy::USE_EDGE_IF_REQUIRED_POLICY);
    downloadClient->setEdgePolicy(http::EdgePolicy::USE_EDGE_IF_REQUIRED_POLICY);
}

HttpClientImpl::~HttpClientImpl() = default;

void HttpClientImpl::cancelAll() {
    requestClient->cancelAllRequests();
    downloadClient->cancelAllRequests();
}

namespace {

// The id of a queued request, or -1 with the error logged; the lines name
// the request's operation and the line it queued the request on (the
// default argument is read where the call is).
int queuedId(const char* function, int result, int id, const std::string& url,
             int line = __builtin_LINE()) {
    if (result != 0) {
        PERSON_LOG_AT(2, line, function, "enqueueRequest() returned with error: %d", result);
        return -1;
    }
    PERSON_LOG_AT(FennicLogLevel_Trace, line, function, "enqueueRequest() executed successfully.");
    PERSON_LOG_AT(FennicLogLevel_Trace, line, function, "Request url: %s. id: %d", url.c_str(), id);
    return id;
}

} // namespace

int HttpClientImpl::sendGetRequest(const std::string& url,
                                   std::shared_ptr<HttpClientListener> listener,
                                   const std::string& filePath, bool useSystemProxy, bool useEdge) {
    static const char* const function = "fennic::person::HttpClientImpl::sendGetRequest";
    auto request = std::make_shared<http::Request>(filePath.empty() ? baseUrl + url : url);
    request->getOptions()->method = http::HttpRequestOptions::METHOD_GET;
    request->useSystemProxy(useSystemProxy);
    request->setListener(std::make_shared<MultiHttpClientListenerImpl>(listener));
    const std::shared_ptr<common::Policy>& policy =
        useEdge ? http::EdgePolicy::USE_EDGE_IF_REQUIRED_POLICY
                : http::EdgePolicy::NEVER_USE_EDGE_POLICY;
    PERSON_DEBUG(function, useEdge ? "Setting up edge policy USE_EDGE_IF_REQUIRED_POLICY"
                                   : "Setting up edge policy NEVER_USE_EDGE_POLICY");
    requestClient->setEdgePolicy(policy);
    downloadClient->setEdgePolicy(policy);
    int id = -1;
    const int result = filePath.empty() ? requestClient->queueRequest(request, &id)
                                        : downloadClient->queueDownload(request, &id, filePath);
    return queuedId(function, result, id, url);
}

int HttpClientImpl::sendWithBody(const char* function, int method, const std::string& path,
                                 const std::vector<std::pair<std::string, std::string>>& headers,
                                 const std::string& body,
                                 std::shared_ptr<HttpClientListener> listener,
                                 std::shared_ptr<ProxySettings> proxy,
                                 int callerLine) {
    auto request = std::make_shared<http::Request>(baseUrl + path);
    const std::shared_ptr<http::HttpRequestOptions> options = request->getOptions();
    options->method = method;
    options->body = body;
    options->headers = std::make_shared<http::HeaderList>(headers.begin(), headers.end());
    if (proxy && proxy->mode == ProxySettings::MODE_USE_GIVEN_PROXY) {
        auto given = std::make_shared<http::Proxy>();
        given->setProxyServer(proxy->server, http::ProxyType::HTTP);
        given->addBypassAddress(proxy->bypass);
        request->setProxy(given);
    }
    request->setListener(std::make_shared<MultiHttpClientListenerImpl>(listener));
    int id = -1;
    const int result = requestClient->queueRequest(request, &id);
    return queuedId(function, result, id, path, callerLine);
}

int HttpClientImpl::sendPostRequest(const std::string& path,
                                    const std::vector<std::pair<std::string, std::string>>& headers,
                                    const std::string& body,
                                    std::shared_ptr<HttpClientListener> listener,
                                    std::shared_ptr<ProxySettings> proxy) {
    return sendWithBody("fennic::person::HttpClientImpl::sendPostRequest",
                        http::HttpRequestOptions::METHOD_POST, path, headers, body,
                        std::move(listener), std::move(proxy));
}

int HttpClientImpl::sendOptionsRequest(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& headers,
    const std::string& body, std::shared_ptr<HttpClientListener> listener,
    std::shared_ptr<ProxySettings> proxy) {
    return sendWithBody("fennic::person::HttpClientImpl::sendOptionsRequest",
                        http::HttpRequestOptions::METHOD_OPTIONS, path, headers, body,
                        std::move(listener), std::move(proxy));
}

MultiHttpClientListenerImpl::MultiHttpClientListenerImpl(
    std::weak_ptr<person::HttpClientListener> listener)
    : listener_(std::move(listener)) {}

MultiHttpClientListenerImpl::~MultiHttpClientListenerImpl() = default;

void MultiHttpClientListenerImpl::onRequestFailure(int requestId, int status) {
    if (std::shared_ptr<person::HttpClientListener> listener = listener_.lock()) {
        PERSON_LOG(2, "fennic::person::MultiHttpClientListenerImpl::onRequestFailure",
                   "Request ID: %d has been updated with status: %d", requestId, status);
        std::shared_ptr<http::ResponseHeaders> none;
        listener->onProcessRequestComplete(requestId, status, std::string(), none, 0);
    }
}

void MultiHttpClientListenerImpl::onResponseReceived(http::Response response) {
    if (std::shared_ptr<person::HttpClientListener> listener = listener_.lock()) {
        PERSON_TRACE("fennic::person::MultiHttpClientListenerImpl::onResponseReceived",
                     "Request ID: %d. response: %s", response.requestId, response.body.c_str());
        listener->onProcessRequestComplete(response.requestId, response.statusCode, response.body,
                                           response.headers, 0);
    }
}

void MultiHttpClientListenerImpl::onProgressUpdated(int requestId, double, double transferred) {
    PERSON_TRACE("fennic::person::MultiHttpClientListenerImpl::onProgressUpdated",
                 "Request %d has been updated with progress data transferred: %d", requestId,
                 static_cast<int>(transferred));
}

} // namespace fennic::person
