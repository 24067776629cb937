// Fuzzes the strict GUID text reader: an accepted text is exactly the
// canonical form of the identifier it gave (hexadecimal digits of either
// case), and a refused text leaves the identifier as it was.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>

#include "guid_text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // A copy of exactly `size` bytes, so a read past it is caught.
    const std::string text(reinterpret_cast<const char*>(data), size);
    GUID id;
    std::memset(&id, 0xA5, sizeof id);
    GUID before = id;
    if (!mtgxml::ParseGuidText(text, &id)) {
        if (std::memcmp(&id, &before, sizeof id) != 0)
            std::abort();
        return 0;
    }
    char canonical[40];
    std::snprintf(canonical, sizeof canonical, "%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X",
                  static_cast<unsigned long>(id.Data1), id.Data2, id.Data3, id.Data4[0],
                  id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5], id.Data4[6],
                  id.Data4[7]);
    if (text.size() != 36 || strncasecmp(text.c_str(), canonical, 36) != 0)
        std::abort();
    return 0;
}
