// String conversion of the core utilities: UTF-8 and wide texts.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <string>

namespace TorviCoreUtils {

class TORVICOREUTILS_API StringConversion {
public:
    // Invalid sequences become U+FFFD.
    static std::string toUtf8(const std::wstring& text);
    static std::wstring fromUtf8(const std::string& text);
};

} // namespace TorviCoreUtils
