// The transport's libcurl callbacks and limits, reachable by its tests.
#pragma once

#include <fennic/idm/Enums.h>

#include <cstddef>
#include <string>

namespace fennic {
namespace idm {

// Bounds that keep one slow or hostile server from holding the process-wide
// transfer lock for ever.
struct TransferLimits {
    long maxRedirects = 10;
    long totalTimeoutMs = 120000;        // the whole transfer, redirects included
    long lowSpeedBytesPerSecond = 1;     // below this rate ...
    long lowSpeedSeconds = 30;           // ... for this long, the transfer ends
    std::size_t maxBodyBytes = 16 << 20; // a larger body fails the transfer
};

// The limits every transfer starts with; tests may lower them.
TransferLimits& transferLimits();

// The host's set-up of libcurl (GlobalInit, GlobalCleanup). Once the host
// has cleaned up its last set-up, no transport makes a libcurl handle —
// which would set libcurl up again behind its back — until it sets libcurl
// up anew; transfers then fail.
void libcurlSetUp();
void libcurlCleanedUp();
bool libcurlUsable();

// A URL as libcurl reads it, so as the transport would send the request.
struct ParsedUrl {
    bool valid = false;       // libcurl takes it, with a scheme and a host
    std::string scheme;       // lower case
    std::string host;         // an IPv6 address in brackets
    bool hasUserInfo = false; // a user name, password or login options before the host
};
ParsedUrl parseUrl(const std::string& url);

// The text of the one log line (an error) of a request refused because its
// URL carries user information: a Negotiate token, or a redirect, which
// would send it as Basic credentials. Each refusing operation logs it
// itself; the URL is not logged.
inline constexpr char kRefusedUserInfo[] = "Refusing a url with user information";

// The result for a libcurl code (logged with the error text).
HttpUtilsResult::Result curlCodeToResult(int code, const char* errorText);

// libcurl's header callback; `userdata` is the HttpUtils::Response.
std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* userdata);

} // namespace idm
} // namespace fennic
