// Conversions between bytes and hexadecimal text.
#include <fennic/idm/IdmUtils.h>

namespace fennic {
namespace idm {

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

} // namespace

unsigned long IdmUtils::stringToBytes(std::string hex, unsigned char* bytes,
                                      unsigned long capacity) {
    if (!bytes)
        return 0;
    unsigned long count = 0;
    for (; 2 * count < hex.size() && count < capacity; ++count) {
        unsigned value = 0;
        for (std::size_t at = 2 * count; at < 2 * count + 2 && at < hex.size(); ++at) {
            const int digit = hexDigit(hex[at]);
            if (digit < 0)
                break;
            value = value * 16 + static_cast<unsigned>(digit);
        }
        bytes[count] = static_cast<unsigned char>(value & 0xFF);
    }
    return count;
}

std::string IdmUtils::bytesToString(const unsigned char* bytes, unsigned long length) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    if (!bytes)
        return text;
    text.reserve(2 * length);
    for (unsigned long i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

} // namespace idm
} // namespace fennic
