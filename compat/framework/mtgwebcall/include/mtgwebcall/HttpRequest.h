// mtgwebcall/HttpRequest.h - asynchronous HTTP(S) requests, completed on the helper's worker.
#pragma once

#include <functional>

#include <mtgwebcall/Export.h>

// The request methods the helper sends.
enum http_method_t {
    HTTP_METHOD_GET = 1,
    HTTP_METHOD_POST = 3,
};

// One request from invoke2 until it is freed.
struct session_context;

// Called exactly once per started request, on the helper's worker thread,
// with the HTTP status (0 when no answer came) and the request's context.
typedef std::function<void(long status, session_context* context)> http_completion_t;

// Error numbers of a failed request (get_http_error).
enum http_error_t : long {
    HTTP_ERROR_NONE = 0,
    HTTP_ERROR_TIMEOUT = 12002,
    HTTP_ERROR_INTERNAL = 12004,
    HTTP_ERROR_INVALID_URL = 12005,
    HTTP_ERROR_UNRECOGNIZED_SCHEME = 12006,
    HTTP_ERROR_NAME_NOT_RESOLVED = 12007,
    HTTP_ERROR_CANCELLED = 12017,
    HTTP_ERROR_CANNOT_CONNECT = 12029,
    HTTP_ERROR_CONNECTION_ABORTED = 12030,
    HTTP_ERROR_CERT_DATE_INVALID = 12037, // expired or not yet valid
    HTTP_ERROR_CERT_CN_INVALID = 12038,   // names another host
    HTTP_ERROR_INVALID_CA = 12045,        // does not chain to a trusted authority
    HTTP_ERROR_CERT_ERRORS = 12055,       // any other verification failure
    HTTP_ERROR_CERT_NO_REV = 12056,       // revocation could not be checked
    HTTP_ERROR_INVALID_SERVER_RESPONSE = 12152,
    HTTP_ERROR_SECURE_CHANNEL = 12157, // the TLS handshake failed
    HTTP_ERROR_CERT_REVOKED = 12170,
};

// Starts a request and returns its context, or null when it cannot be
// started (no url, a scheme other than http or https, no resources). The
// url and the header lines ("Name:value", each ended by CR LF; null for
// none) are copied, and so are the body bytes (count 0: no body; a POST is
// sent all the same). The peer's certificate is verified against the trust
// anchors (mtgwebcall_set_trust) and must name the url's host; redirects are
// not followed. A response body over 16 MiB fails the request with
// HTTP_ERROR_INVALID_SERVER_RESPONSE. `flags`, `owner` and `passThrough` are
// kept on the context.
MTGWEBCALL_API session_context* invoke2(const wchar_t* url, const wchar_t* headers,
                                        const char* body, int bodyLength, int flags,
                                        http_completion_t completion, void* owner,
                                        http_method_t method, unsigned long passThrough);

// With true, the helper frees the context once its completion has returned
// (at once when it already has). Without it the caller gives the context
// back with free_http_context, at any time after the completion started;
// the helper frees it when both are done with it.
MTGWEBCALL_API void set_auto_delete(session_context* context, bool autoDelete);
MTGWEBCALL_API void free_http_context(session_context* context);

// The response body and its byte count; null and 0 when the request failed
// or the answer had no body. Valid until the context is freed.
MTGWEBCALL_API const char* get_response_data(session_context* context, int& length);
// HTTP_ERROR_NONE, or the reason the request failed.
MTGWEBCALL_API long get_http_error(session_context* context);
MTGWEBCALL_API void* get_http_owner(session_context* context);
MTGWEBCALL_API unsigned long get_http_pass_through(session_context* context);

// Aborts a request that has not completed; its completion still runs once,
// with HTTP_ERROR_CANCELLED. Never waits for the worker. True when the
// request was still running. The context must not have been freed.
MTGWEBCALL_API bool cancel_http_request(session_context* context);

// The trust anchors of every later request: a PEM file of authorities and
// an optional PEM file of revocation lists, checked against the server's
// certificate. Null for the authorities: the system's store.
MTGWEBCALL_API void mtgwebcall_set_trust(const char* authorityFile, const char* revocationFile);
