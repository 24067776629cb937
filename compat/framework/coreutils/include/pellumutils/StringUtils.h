// The client utilities' string helpers: narrow (UTF-8) and wide texts,
// booleans as text, and comparison without regard to case.
#pragma once

#include <torvicoreutils/CoreUtilsExport.h>

#include <string>

namespace pellumutils {

// UTF-8; invalid sequences become U+FFFD.
TORVICOREUTILS_API std::string toString(const std::wstring& text);
TORVICOREUTILS_API std::wstring toWideString(const std::string& text);
// (Without it a literal would be taken for a bool.)
TORVICOREUTILS_API std::wstring toWideString(const char* text);
// "true" or "false".
TORVICOREUTILS_API std::wstring toWideString(bool value);
// "true", "1" and "yes" are true, "false", "0" and "no" false (letter case
// and surrounding spaces aside); anything else gives `fallback`.
TORVICOREUTILS_API bool toBool(const std::string& text, bool fallback = false);
TORVICOREUTILS_API bool toBool(const std::wstring& text, bool fallback = false);
// Lower case, character by character (all of Unicode's simple mappings).
TORVICOREUTILS_API std::string toLowercase(const std::string& text);
TORVICOREUTILS_API std::wstring toLowercase(const std::wstring& text);
TORVICOREUTILS_API bool caseInsensitiveStringEquals(const std::string& a, const std::string& b);
TORVICOREUTILS_API bool caseInsensitiveStringEquals(const std::wstring& a, const std::wstring& b);
// A chat address "user@domain" with an optional "/resource": one '@' with
// text on both sides, a domain of dot-separated labels that are not empty,
// and no blanks or control characters anywhere.
TORVICOREUTILS_API bool isValidJid(const std::string& jid);

} // namespace pellumutils
