// AgentText.cpp - the agent's text conversions.
#include "AgentText.h"

#include <cstdint>

namespace dovrelsettings {

// The ANSI code page is asked for the wide length first, and the text is then converted into a
// string of exactly that length. Passing the byte count keeps zero bytes inside the text. Empty
// input, or a failed measure, gives empty text.
std::wstring ansiToWide(const std::string& text) {
    if (text.empty())
        return std::wstring();
    const int size = static_cast<int>(text.size());
    const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
    if (n <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_ACP, 0, text.data(), size, &wide[0], n);
    return wide;
}

std::u16string wideToUtf16(const std::wstring& text) {
    std::u16string units;
    units.reserve(text.size());
    // With a 16-bit wchar_t no unit reaches 0x10000, so every unit passes through unchanged,
    // surrogates included. With a 32-bit wchar_t, U+1F600 gives 0xF600 after the subtraction, a
    // high unit of 0xD800+0x3D = 0xD83D and a low unit of 0xDC00+0x200 = 0xDE00. Values above
    // U+10FFFF become U+FFFD.
    for (wchar_t c : text) {
        const uint32_t code = static_cast<uint32_t>(c);
        if (code >= 0x10000 && code <= 0x10FFFF) {
            units += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
        } else {
            units += code > 0x10FFFF ? u'\uFFFD' : static_cast<char16_t>(code);
        }
    }
    return units;
}

std::wstring utf16ToWide(const char16_t* units, size_t count) {
    std::wstring wide;
    wide.reserve(count);
    // When the widths are the same, units are copied one for one, so surrogates stay as they are,
    // paired or not.
    if (sizeof(wchar_t) == sizeof(char16_t)) {
        for (size_t i = 0; i < count; ++i)
            wide += static_cast<wchar_t>(units[i]);
        return wide;
    }
    for (size_t i = 0; i < count; ++i) {
        const uint32_t unit = units[i];
        // A high surrogate joins the next unit only when that unit is a low one: 0xD83D, 0xDE00
        // gives 0x10000 + (0x3D<<10) + 0x200 = U+1F600. Any other surrogate becomes U+FFFD.
        if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < count && units[i + 1] >= 0xDC00 &&
            units[i + 1] < 0xE000) {
            const uint32_t low = units[++i];
            wide += static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        } else if (unit >= 0xD800 && unit < 0xE000) {
            wide += static_cast<wchar_t>(0xFFFD);
        } else {
            wide += static_cast<wchar_t>(unit);
        }
    }
    return wide;
}

std::string wideToUtf8(const std::wstring& text) {
    if (text.empty())
        return std::string();
    const int size = static_cast<int>(text.size());
    // This measures and then converts in two passes, as ansiToWide does, but to UTF-8. A failed
    // measure yields an empty string.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
    if (n <= 0)
        return std::string();
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), size, &utf8[0], n, nullptr, nullptr);
    return utf8;
}

} // namespace dovrelsettings
