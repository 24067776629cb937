// UTF-8 coding of wide text (one character per wchar_t here), on ICU: the
// one coder of the compat libraries.
#pragma once

#include <string>
#include <string_view>

namespace compat {

// A UTF-16 surrogate pair held in two wchar_ts is joined; whatever is no
// character (a lone surrogate, a value past U+10FFFF) becomes U+FFFD, and
// *valid (when given) is false.
std::string wideToUtf8(std::wstring_view text, bool* valid = nullptr);
// Strict UTF-8: overlong forms, surrogates and values past U+10FFFF are
// invalid. Each maximal invalid part becomes one U+FFFD, and *valid (when
// given) is false.
std::wstring utf8ToWide(std::string_view text, bool* valid = nullptr);

} // namespace compat
