// fennic::http::MultiHttpClient: runs many requests at once on one thread of
// its own and reports each to its request's listener. Request ids are unique
// in the process. Protocols are http, https and file; redirects are followed
// (at most 5) to http and https only; HTTPS peers are always verified.
#pragma once

#include <fennic/common/Policy.h>
#include <fennic/http/Request.h>

#include <memory>
#include <string>

namespace fennic::http {

class MultiHttpClient {
public:
    virtual ~MultiHttpClient();

    virtual void setEdgePolicy(std::shared_ptr<common::Policy> policy) = 0;
    // Each request gets a connection of its own (no multiplexing).
    virtual void disablePipelining() = 0;
    // Queues the request; its response body comes back in the Response.
    // 0 with the id in *requestId, else an errno value (EINVAL: no request,
    // no URL or an unknown method; ESHUTDOWN: the client is closing).
    virtual int queueRequest(std::shared_ptr<Request> request, int* requestId) = 0;
    // Queues a request whose body goes to filePath ('\' or '/' separated).
    // The body is written to a scratch file beside it (created new, mode
    // 0600) that replaces filePath only when the download succeeded: HTTP
    // status 200, or a file:// read; otherwise filePath is left untouched.
    // Results as queueRequest, plus the errno of creating the scratch file.
    virtual int queueDownload(std::shared_ptr<Request> request, int* requestId,
                              const std::string& filePath) = 0;
    // Ends every request queued so far; each is reported as
    // RequestStatus::CANCELLED unless it completed first.
    virtual void cancelAllRequests() = 0;

    virtual std::shared_ptr<common::Policy> getEdgePolicy() = 0;
    virtual bool isPipeliningEnabled() = 0;
};

} // namespace fennic::http
