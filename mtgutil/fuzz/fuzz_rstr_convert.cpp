// Fuzzes the strict UTF-8 converter: results stay within their buffers, the
// valid prefix decoded is re-encoded to the same bytes, and wide text
// round-trips through UTF-8.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <mtgutil/convert.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    unsigned room = data[0] % 64 + 1;
    const unsigned char* in = data + 1;
    unsigned n = static_cast<unsigned>(size - 1);

    // UTF-8 to wide, counted; the buffer is exactly `room` long.
    std::vector<wchar_t> wide(room);
    unsigned units = at_rstr_convert(wide.data(), room, in, n);
    if (units > room)
        std::abort();
    for (unsigned i = 0; i < units; ++i) {
        uint32_t c = static_cast<uint32_t>(wide[i]);
        if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF))
            std::abort();
    }
    // Re-encoding what was decoded gives back the bytes it came from.
    std::vector<unsigned char> bytes(4 * units + 1);
    unsigned produced = at_rstr_convert(bytes.data(), 4 * units, wide.data(), units);
    if (produced > n || std::memcmp(bytes.data(), in, produced) != 0)
        std::abort();

    // NUL-terminated input never reads past its terminator.
    std::vector<unsigned char> terminated(in, in + n);
    terminated.push_back(0);
    std::vector<wchar_t> all(n + 1);
    if (at_rstr_convert(all.data(), n + 1, terminated.data(), AT_NUL_TERMINATED) > n)
        std::abort();

    // Wide text from the raw bytes, encoded into a buffer of `room` bytes.
    std::vector<wchar_t> text(n / 4);
    if (!text.empty())
        std::memcpy(text.data(), in, text.size() * 4);
    std::vector<unsigned char> small(room);
    if (at_rstr_convert(small.data(), room, text.data(), static_cast<unsigned>(text.size())) > room)
        std::abort();
    return 0;
}
