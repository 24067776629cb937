// Fuzzes the check of replies as a caller reads them from a window's
// process: no length is trusted before it is bounded, and what decodes
// encodes back to the same text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "messaging_wire.h"

using namespace win32msg;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < sizeof(WireReply))
        return 0;
    WireReply r;
    size_t textBytes = 0;
    if (!decodeReply(data, sizeof r, &r, &textBytes))
        return 0;
    if (r.classLen > kWireMaxClassChars || r.titleLen > kWireMaxTitleChars || r.ok > 1 ||
        r.kind > kWireMaxKind || textBytes != (size_t{r.classLen} + r.titleLen) * sizeof(wchar_t))
        std::abort();

    // The text as far as it came; only exactly textBytes bytes decode.
    size_t rest = size - sizeof r;
    std::wstring cls, title;
    bool decoded = decodeReplyText(r, data + sizeof r, rest, &cls, &title);
    if (decoded != (rest == textBytes))
        std::abort();
    if (!decoded)
        return 0;
    if (cls.size() != r.classLen || title.size() != r.titleLen)
        std::abort();

    std::vector<char> again = encodeReply(r, &cls, &title);
    WireReply r2;
    size_t textBytes2 = 0;
    std::wstring cls2, title2;
    if (!decodeReply(again.data(), sizeof r2, &r2, &textBytes2) || textBytes2 != textBytes ||
        !decodeReplyText(r2, again.data() + sizeof r2, again.size() - sizeof r2, &cls2, &title2) ||
        cls2 != cls || title2 != title)
        std::abort();
    return 0;
}
