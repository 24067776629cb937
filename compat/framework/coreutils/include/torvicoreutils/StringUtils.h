// The core utilities' free string helpers: wide/narrow conversion, boolean
// text, lower case and case-insensitive comparison.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <string>

namespace TorviCoreUtils {

// UTF-8 to wide and back, through StringConversion; lossless for valid text.
TORVICOREUTILS_API std::wstring toWideString(const std::string& text);
TORVICOREUTILS_API std::string toString(const std::wstring& text);
// "true" or "false".
TORVICOREUTILS_API std::string toString(bool value);
// ASCII letters lowered; every other byte unchanged.
TORVICOREUTILS_API std::string toLowercase(const std::string& text);
// <0, 0 or >0 comparing the texts with ASCII letters folded.
TORVICOREUTILS_API int caseInsensitiveStringCompare(const std::string& a, const std::string& b);
TORVICOREUTILS_API bool caseInsensitiveStringEquals(const std::string& a, const std::string& b);

} // namespace TorviCoreUtils
