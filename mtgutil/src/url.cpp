// Form-style URL encoding and decoding of narrow text.
#include <mtgutil/url.h>

namespace {

// 1 for the bytes copied as they stand: letters, digits, '-', '_', '.'.
struct PlainTable {
    // Every entry is assigned by the constructor, so this zero start is never what a lookup sees.
    bool plain[256] = {};
    // Maps each byte to its digit value 0..15, upper or lower case alike, and every other byte to
    // -1, which the decoder tests for.
    signed char hex[256];
    constexpr PlainTable() : hex() {
        for (int c = 0; c < 256; ++c) {
            plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '.';
            hex[c] = (c >= '0' && c <= '9')   ? static_cast<signed char>(c - '0')
                     : (c >= 'a' && c <= 'f') ? static_cast<signed char>(c - 'a' + 10)
                     : (c >= 'A' && c <= 'F') ? static_cast<signed char>(c - 'A' + 10)
                                              : static_cast<signed char>(-1);
        }
    }
};
// Built at compile time and shared by the encoder and the decoder.
constexpr PlainTable kTable;
// Lowercase digits, so byte 0xE9 encodes as "%e9".
constexpr char kDigits[] = "0123456789abcdef";

} // namespace

// out needs room for 3*length+1 bytes: any byte may grow into a three-character escape, and a NUL
// is always written. A null in gives an empty string. Example: "a b/" becomes "a+b%2f".
void ata_urlenc(const char* in, char* out, int length) {
    if (!out)
        return;
    char* p = out;
    if (in) {
        for (int i = 0; i < length; ++i) {
            unsigned char c = static_cast<unsigned char>(in[i]);
            if (kTable.plain[c]) {
                *p++ = static_cast<char>(c);
            } else if (c == ' ') {
                *p++ = '+';
            } else {
                p[0] = '%';
                p[1] = kDigits[c >> 4];
                p[2] = kDigits[c & 15];
                p += 3;
            }
        }
    }
    *p = 0;
}

// Returns one unit per plain byte and one per three-character escape, dropped escapes included, so
// output never outgrows the input. Example: "a%41+" gives "aA " and 3.
int ata_urldec(const char* in, char* out) {
    if (!out)
        return 0;
    char* p = out;
    int units = 0;
    if (in) {
        for (;;) {
            unsigned char c = static_cast<unsigned char>(*in);
            if (c == 0)
                break;
            if (c == '%') {
                // An escape cut short by the end of the text ends decoding.
                if (in[1] == 0 || in[2] == 0)
                    break;
                // in[1] was tested before in[2], so neither read passes the NUL. Example: "%4g"
                // maps 'g' to -1, writes nothing, yet still skips three characters.
                int high = kTable.hex[static_cast<unsigned char>(in[1])];
                int low = kTable.hex[static_cast<unsigned char>(in[2])];
                // Only hexadecimal digits make a byte; anything else is dropped.
                if (high >= 0 && low >= 0)
                    *p++ = static_cast<char>(high << 4 | low);
                in += 3;
            } else {
                *p++ = c == '+' ? ' ' : static_cast<char>(c);
                ++in;
            }
            ++units;
        }
    }
    *p = 0;
    return units;
}
