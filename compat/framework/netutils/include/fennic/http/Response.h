// fennic::http::Response: the outcome of a request that reached a server (or
// a file:// read), and the status numbers of requests that failed before.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fennic::http {

using ResponseHeaders = std::vector<std::pair<std::string, std::string>>;

struct Response {
    int requestId = -1;
    // The HTTP status; 0 for a file:// read.
    int statusCode = 0;
    // The final response's headers, in order (after redirects).
    std::shared_ptr<ResponseHeaders> headers;
    // The body; empty for a download, whose body went to its file.
    std::string body;
};

// Statuses of failed requests (onRequestFailure); all below 0.
struct RequestStatus {
    enum Value {
        TRANSPORT_FAILED = -1, // no connection, TLS refused, protocol error
        CANCELLED = -2,        // cancelAllRequests
        TOO_LARGE = -3,        // the body passed maxResponseBytes
        FILE_FAILED = -4,      // the download could not be written
        TIMED_OUT = -5,        // connect or low-speed time-out
    };
};

} // namespace fennic::http
