// Fuzzes the response path: any bytes become text of valid characters, no
// longer than the bytes, and every helper error number maps to a text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "meeting_api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::wstring text = L"stale";
    const char* bytes = reinterpret_cast<const char*>(data);
    if (mtgxml::CMeetingApi::ConvertByte2String(bytes, int(size), text) != 1)
        std::abort();
    if (text.size() > size)
        std::abort();
    for (wchar_t c : text) {
        auto u = static_cast<uint32_t>(c);
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
            std::abort();
    }
    if (size >= sizeof(long)) {
        long error = 0;
        std::memcpy(&error, data, sizeof(long));
        if (!mtgxml::CMeetingApi::CertificateErrorText(error))
            std::abort();
    }
    return 0;
}
