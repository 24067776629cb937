// Identifiers: the strict GUID text parser and the library's identifiers.
#include "guid_text.h"

#include <cstdlib>

namespace mtgxml {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// The field of `digits` hexadecimal digits at `at`, or -1.
long long field(std::string_view text, size_t at, size_t digits) {
    long long value = 0;
    for (size_t i = 0; i < digits; ++i) {
        int digit = hexDigit(text[at + i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

GUID parsed(const char* text) {
    GUID id{};
    if (!ParseGuidText(text, &id))
        std::abort(); // the library's own texts are well formed
    return id;
}

} // namespace

bool ParseGuidText(std::string_view text, GUID* out) {
    if (!out || text.size() != 36)
        return false;
    for (size_t dash : {8u, 13u, 18u, 23u}) {
        if (text[dash] != '-')
            return false;
    }
    long long data1 = field(text, 0, 8);
    long long data2 = field(text, 9, 4);
    long long data3 = field(text, 14, 4);
    if (data1 < 0 || data2 < 0 || data3 < 0)
        return false;
    BYTE data4[8];
    for (size_t i = 0; i < 8; ++i) {
        long long byte = field(text, i < 2 ? 19 + 2 * i : 20 + 2 * i, 2);
        if (byte < 0)
            return false;
        data4[i] = BYTE(byte);
    }
    out->Data1 = DWORD(data1);
    out->Data2 = WORD(data2);
    out->Data3 = WORD(data3);
    for (size_t i = 0; i < 8; ++i)
        out->Data4[i] = data4[i];
    return true;
}

const LibraryIdentifiers& Ids() {
    static const LibraryIdentifiers ids{
        parsed(MTGXML_CLSID_LIBRARY_TEXT),
        parsed(MTGXML_IID_UNKNOWN_TEXT),
        parsed(MTGXML_IID_CLASS_FACTORY_TEXT),
        parsed(MTGXML_IID_CONNECTION_POINT_CONTAINER_TEXT),
        parsed(MTGXML_IID_ENUM_CONNECTION_POINTS_TEXT),
        parsed(MTGXML_IID_CONNECTION_POINT_TEXT),
        parsed(MTGXML_IID_ENUM_CONNECTIONS_TEXT),
        parsed(MTGXML_IID_MEETING_API_TEXT),
        parsed(MTGXML_IID_MEETING_API_EVENTS_TEXT),
    };
    return ids;
}

} // namespace mtgxml
