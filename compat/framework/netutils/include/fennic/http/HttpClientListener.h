// fennic::http::HttpClientListener: how a MultiHttpClient reports a request,
// on the client's own thread, with no lock of the client held (a listener
// may queue or cancel requests). Each request ends with exactly one of
// onRequestFailure and onResponseReceived.
#pragma once

#include <fennic/http/Response.h>

namespace fennic::http {

class HttpClientListener {
public:
    // status: a RequestStatus value.
    virtual void onRequestFailure(int requestId, int status) = 0;
    virtual void onResponseReceived(Response response) = 0;
    // Bytes expected (0 while unknown) and received so far.
    virtual void onProgressUpdated(int requestId, double expected, double transferred) = 0;
    virtual ~HttpClientListener();
};

} // namespace fennic::http
