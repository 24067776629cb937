// Fuzzes URL decoding (the output never outgrows its input) and the round
// trip through encoding.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <mtgutil/url.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string in(reinterpret_cast<const char*>(data), size);
    std::string terminated = in.c_str(); // up to the first NUL
    std::vector<char> out(terminated.size() + 1);
    int units = ata_urldec(terminated.c_str(), out.data());
    if (units < 0 || static_cast<size_t>(units) > terminated.size())
        std::abort();

    std::vector<char> encoded(3 * size + 1);
    ata_urlenc(in.data(), encoded.data(), static_cast<int>(size));
    size_t encodedLength = std::strlen(encoded.data());
    if (encodedLength > 3 * size)
        std::abort();
    std::vector<char> decoded(encodedLength + 1);
    if (static_cast<size_t>(ata_urldec(encoded.data(), decoded.data())) != size)
        std::abort();
    if (std::memcmp(decoded.data(), in.data(), size) != 0)
        std::abort();
    return 0;
}
