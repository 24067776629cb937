// Fuzzes what a COM connection reads from its peer: the frame header check
// and the decoding of call arguments (BSTR, VARIANT with nested SAFEARRAYs,
// scalars). Interface references are refused without a connection. Every
// value that decodes encodes again to the very bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "com_rpc.h"

using namespace win32::rpc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FrameHeader header;
    const bool whole = size >= sizeof header;
    if (decodeFrameHeader(data, size, &header) !=
        (whole && size == sizeof header && decodeFrameHeader(data, sizeof header, &header)))
        std::abort(); // only a whole header decodes
    if (whole && decodeFrameHeader(data, sizeof header, &header) &&
        (header.length > kMaxFrameBody || header.magic != kFrameMagic))
        std::abort();

    // The rest: a run of values, as a stub reads its arguments.
    const uint8_t* body = data + (whole ? sizeof header : 0);
    const size_t left = size - (whole ? sizeof header : 0);
    Reader in(body, left);
    while (in.ok() && in.left() > 0) {
        uint8_t kind = 0;
        in.scalar(&kind);
        size_t start = left - in.left();
        Writer again;
        if (kind & 1) {
            VARIANT v;
            in.variant(&v);
            if (!in.ok())
                break;
            again.variant(v);
            VariantClear(&v);
        } else {
            BSTR text = nullptr;
            in.bstr(&text);
            if (!in.ok())
                break;
            again.bstr(text);
            SysFreeString(text);
        }
        const size_t end = left - in.left();
        if (again.status() != S_OK || again.bytes().size() != end - start ||
            std::memcmp(again.bytes().data(), body + start, end - start) != 0)
            std::abort(); // what decodes must encode back to the same bytes
    }
    return 0;
}
