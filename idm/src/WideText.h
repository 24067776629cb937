// Conversions between the library's UTF-8 texts and the platform's wide texts.
#pragma once

#include <string>

namespace fennic {
namespace idm {

// Invalid sequences become U+FFFD; nothing is narrowed or widened byte by byte.
std::wstring utf8ToWide(const std::string& text);
std::string wideToUtf8(const wchar_t* text, size_t length);
inline std::string wideToUtf8(const std::wstring& text) {
    return wideToUtf8(text.data(), text.size());
}

} // namespace idm
} // namespace fennic
