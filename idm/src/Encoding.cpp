// Base64 and Base64url alphabets and the text encoder over them.
#include <fennic/Encoding.h>

#include <array>
#include <cstring>

namespace fennic {

namespace {

const char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kBase64urlAlphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Characters per line when line breaks are asked for.
constexpr std::size_t kLineLength = 72;

std::array<unsigned char, 256> makeDecodeTable(const char* alphabet) {
    std::array<unsigned char, 256> table;
    table.fill(0xFF);
    for (unsigned char value = 0; value < 64; ++value)
        table[static_cast<unsigned char>(alphabet[value])] = value;
    table[static_cast<unsigned char>('=')] = 0;
    return table;
}

// The process's encodings and encoders.
const Base64Encoding base64Encoding;
const Base64urlEncoding base64urlEncoding;
const TextEncoder base64Encoder(&base64Encoding);
[[maybe_unused]] const TextEncoder base64urlEncoder(&base64urlEncoding);

} // namespace

Encoding::~Encoding() = default;

const char* Base64Encoding::alphabet() const {
    return kBase64Alphabet;
}
const unsigned char* Base64Encoding::decodeTable() const {
    static const auto table = makeDecodeTable(kBase64Alphabet);
    return table.data();
}
const char* Base64Encoding::encodePadding() const {
    return "=";
}
const char* Base64Encoding::decodePadding() const {
    return "=";
}
bool Base64Encoding::isUrlSafe() const {
    return false;
}

const char* Base64urlEncoding::alphabet() const {
    return kBase64urlAlphabet;
}
const unsigned char* Base64urlEncoding::decodeTable() const {
    static const auto table = makeDecodeTable(kBase64urlAlphabet);
    return table.data();
}
const char* Base64urlEncoding::encodePadding() const {
    return "%3D";
}
const char* Base64urlEncoding::decodePadding() const {
    return "=";
}
bool Base64urlEncoding::isUrlSafe() const {
    return true;
}

TextEncoder::TextEncoder(const Encoding* encoding) : encoding(encoding) {}

std::string TextEncoder::encode(const unsigned char* bytes, unsigned length,
                                bool insertLineBreaks) const {
    std::string text;
    if (!bytes || length == 0)
        return text;
    const char* alphabet = encoding->alphabet();
    text.reserve((length + 2) / 3 * 4 + (length / 54 + 1) * 2 + 8);

    std::size_t characters = 0; // output characters, line breaks not counted
    unsigned i = 0;
    for (; length - i >= 3; i += 3) {
        const unsigned group = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        text += alphabet[(group >> 6) & 0x3F];
        text += alphabet[group & 0x3F];
        characters += 4;
        if (insertLineBreaks && characters % kLineLength == 0)
            text += "\r\n";
    }

    const unsigned remainder = length - i;
    if (remainder > 0) {
        const unsigned group = (bytes[i] << 16) | (remainder == 2 ? bytes[i + 1] << 8 : 0);
        text += alphabet[(group >> 18) & 0x3F];
        text += alphabet[(group >> 12) & 0x3F];
        characters += 2;
        if (remainder == 2) {
            text += alphabet[(group >> 6) & 0x3F];
            ++characters;
        }
    }

    const std::size_t padding = (4 - characters % 4) % 4;
    for (std::size_t n = 0; n < padding; ++n)
        text += encoding->encodePadding();
    return text;
}

std::string encodeBase64(const unsigned char* bytes, unsigned length, bool insertLineBreaks) {
    return base64Encoder.encode(bytes, length, insertLineBreaks);
}

} // namespace fennic
