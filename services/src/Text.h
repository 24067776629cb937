// UTF-8 from the wide texts of the services' interfaces, for records and logs.
#pragma once

#include <windows.h>

#include <string>

namespace FennicUnified::detail {

inline std::string utf8(const std::wstring& text) {
    if (text.empty())
        return {};
    int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0, nullptr,
                                   nullptr);
    std::string out(size_t(size > 0 ? size : 0), '\0');
    if (size > 0)
        WideCharToMultiByte(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size, nullptr,
                            nullptr);
    return out;
}

} // namespace FennicUnified::detail
