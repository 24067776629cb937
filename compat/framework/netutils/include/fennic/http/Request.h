// fennic::http::Request: one HTTP request (or file:// read) for a
// MultiHttpClient: its URL, options, proxy choice and listener.
#pragma once

#include <fennic/http/HttpRequestOptions.h>
#include <fennic/http/Proxy.h>

#include <memory>
#include <string>

namespace fennic::http {

class HttpClientListener;

class Request {
public:
    explicit Request(std::string url);

    const std::string& getUrl() const { return url_; }
    std::shared_ptr<HttpRequestOptions> getOptions() { return options_; }

    // true (the default): the proxy of the environment; false: no proxy. An
    // explicit proxy (setProxy) overrides both.
    void useSystemProxy(bool use) { useSystemProxy_ = use; }
    bool usesSystemProxy() const { return useSystemProxy_; }
    void setProxy(std::shared_ptr<Proxy> proxy) { proxy_ = std::move(proxy); }
    std::shared_ptr<Proxy> getProxy() const { return proxy_; }

    // Held until the request has been reported.
    void setListener(std::shared_ptr<HttpClientListener> listener) {
        listener_ = std::move(listener);
    }
    std::shared_ptr<HttpClientListener> getListener() const { return listener_; }

private:
    std::string url_;
    std::shared_ptr<HttpRequestOptions> options_;
    bool useSystemProxy_ = true;
    std::shared_ptr<Proxy> proxy_;
    std::shared_ptr<HttpClientListener> listener_;
};

} // namespace fennic::http
