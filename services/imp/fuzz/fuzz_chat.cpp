// Fuzzes the invitation text forms and entity decoding with any content: the
// first byte picks the form, the rest is the command content.
#include "P2PChatFeatureSubsetOstwick.h"

#include <torvicoreutils/StringUtils.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace FennicUnified::ChatText;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    std::string content(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::wstring text;
    bool readable = false;
    switch (data[0] % 4) {
    case 0:
        readable = linkInvitation(content, text);
        break;
    case 1:
        readable = taggedInvitation(content, text);
        break;
    case 2:
        readable = parameterInvitation(content, text);
        break;
    default: {
        std::wstring wide = TorviCoreUtils::toWideString(content);
        // One pass never makes a text longer.
        if (decodeEntities(wide).size() > wide.size())
            std::abort();
        return 0;
    }
    }
    if (readable == text.empty() && readable)
        std::abort();
    if (!readable && !text.empty())
        std::abort();
    return 0;
}
