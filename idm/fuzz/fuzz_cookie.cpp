// Fuzzes the cookie reader on any line of libcurl's cookie list (seven
// fields between tabs): a line of another shape leaves the cookie empty,
// and the raw line is always kept as it came.
#include <fennic/idm/Cookie.h>

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string line(reinterpret_cast<const char*>(data), size);
    const fennic::idm::Cookie cookie(line);
    if (cookie.getRawFormat() != line)
        std::abort();
    if (cookie.getName().size() + cookie.getValue().size() > line.size())
        std::abort();
    return 0;
}
