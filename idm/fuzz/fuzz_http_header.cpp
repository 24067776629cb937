// Fuzzes the transport's header callback with the lines a server sends:
// the input is cut into lines at each '\n' and handed over one at a time as
// libcurl does; a status line starts the headers over, a "Location" header
// adds a redirect, and every line is taken whole.
#include <fennic/idm/HttpUtils.h>

#include "HttpTransport.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fennic::idm::HttpUtils::Response response;
    const std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        // A copy of exactly the line, so a read past it is caught.
        std::string line = text.substr(start, end - start);
        if (fennic::idm::headerCallback(line.data(), 1, line.size(), &response) != line.size())
            std::abort();
        start = end;
    }
    for (const auto& header : response.headers)
        if (header.first.find(':') != std::string::npos || header.second.find('\n') != std::string::npos)
            std::abort();
    return 0;
}
