// UTF-8 coding of wide text with ICU's UTF-8 macros.
#include <compat/utf8.h>

#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace compat {

std::string wideToUtf8(std::wstring_view text, bool* valid) {
    std::string out;
    out.reserve(text.size());
    bool clean = true;
    for (size_t i = 0; i < text.size(); ++i) {
        UChar32 c = UChar32(text[i]);
        if (U16_IS_LEAD(c) && i + 1 < text.size() && U16_IS_TRAIL(UChar32(text[i + 1]))) {
            c = U16_GET_SUPPLEMENTARY(c, UChar32(text[i + 1]));
            ++i;
        } else if (U_IS_SURROGATE(c) || c < 0 || c > 0x10FFFF) {
            c = 0xFFFD;
            clean = false;
        }
        char bytes[U8_MAX_LENGTH];
        int32_t length = 0;
        U8_APPEND_UNSAFE(bytes, length, c);
        out.append(bytes, size_t(length));
    }
    if (valid)
        *valid = clean;
    return out;
}

std::wstring utf8ToWide(std::string_view text, bool* valid) {
    std::wstring out;
    out.reserve(text.size());
    bool clean = true;
    const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
    int32_t length = int32_t(text.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U8_NEXT(bytes, i, length, c);
        if (c < 0) {
            c = 0xFFFD;
            clean = false;
        }
        out += wchar_t(c);
    }
    if (valid)
        *valid = clean;
    return out;
}

} // namespace compat
