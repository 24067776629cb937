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

// The result for a libcurl code (logged with the error text).
HttpUtilsResult::Result curlCodeToResult(int code, const char* errorText);

// libcurl's header callback; `userdata` is the HttpUtils::Response.
std::size_t headerCallback(char* data, std::size_t size, std::size_t count, void* userdata);

} // namespace idm
} // namespace fennic
