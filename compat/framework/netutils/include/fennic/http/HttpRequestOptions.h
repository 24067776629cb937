// fennic::http::HttpRequestOptions: what one request sends and the limits it
// runs under.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fennic::http {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpRequestOptions {
public:
    // Method numbers; a request with any other number is not queued.
    static constexpr int METHOD_GET = 0;
    static constexpr int METHOD_POST = 1;
    static constexpr int METHOD_OPTIONS = 4;

    int method = METHOD_GET;
    std::string body;
    std::shared_ptr<HeaderList> headers; // null: no extra headers

    // The connection must be up within this many seconds.
    long connectTimeoutSeconds = 30;
    // A transfer that moves less than one byte per second for this long is
    // given up.
    long lowSpeedSeconds = 60;
    // A response body larger than this fails the request.
    long long maxResponseBytes = 16ll * 1024 * 1024;
    // Certificate authorities (PEM file) that HTTPS servers must chain to;
    // empty: the system's store. Verification is never switched off.
    std::string caFile;
};

} // namespace fennic::http
