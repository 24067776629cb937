// Fuzzes what a caller reads that another process wrote: replies from a
// window's process and entries of the window table. No length is trusted
// before it is bounded, and what decodes encodes back to the same values.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "messaging_wire.h"

using namespace win32msg;

// The input as a table entry (cut or padded with zeros to its size).
void checkTableEntry(const uint8_t* data, size_t size) {
    TableEntry e{};
    std::memcpy(&e, data, std::min(size, sizeof e));
    TableRecord r;
    if (!decodeTableEntry(e, &r))
        return;
    if (r.pid == 0 || r.kind > kTableMaxKind || r.hwnd < 0x10000 || (r.hwnd & 1) || r.tid == 0 ||
        r.className.size() > kTableClassUnits || r.title.size() > kTableTitleUnits)
        std::abort();
    for (const std::wstring* text : {&r.className, &r.title})
        for (wchar_t c : *text)
            if (static_cast<uint32_t>(c) > 0x10FFFF ||
                (static_cast<uint32_t>(c) >= 0xD800 && static_cast<uint32_t>(c) <= 0xDFFF))
                std::abort();
    TableEntry again = encodeTableEntry(r);
    again.state = e.state;
    TableRecord r2;
    if (!decodeTableEntry(again, &r2) || r2.hwnd != r.hwnd || r2.pid != r.pid ||
        r2.tid != r.tid || r2.kind != r.kind || r2.classCut != r.classCut ||
        r2.titleCut != r.titleCut || r2.classHash != r.classHash || r2.titleHash != r.titleHash ||
        r2.className != r.className || r2.title != r.title)
        std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    checkTableEntry(data, size);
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
