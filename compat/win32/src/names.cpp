// Names compared without regard to case, through ICU's simple case mappings.
#include "internal/names.h"

#include <unicode/uchar.h>

#include "internal/text.h"

namespace win32 {
namespace {

UChar32 upper(wchar_t c) {
    return u_toupper(UChar32(c));
}

} // namespace

std::wstring nameKey(std::wstring_view name) {
    std::wstring key;
    key.reserve(name.size());
    for (wchar_t c : name)
        key += wchar_t(u_tolower(upper(c)));
    return key;
}

bool sameName(std::wstring_view a, std::wstring_view b) {
    return nameKey(a) == nameKey(b);
}

bool sameName(std::string_view a, std::string_view b) {
    return sameName(fromUtf8(a), fromUtf8(b));
}

int compareNames(std::wstring_view a, std::wstring_view b) {
    size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        UChar32 x = upper(a[i]), y = upper(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

} // namespace win32
