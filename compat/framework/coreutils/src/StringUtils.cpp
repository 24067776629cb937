// The client utilities' string helpers.
#include <pellumutils/StringUtils.h>
#include <torvicoreutils/StringConversion.h>

#include <unicode/uchar.h>

namespace pellumutils {

std::string toString(const std::wstring& text) {
    return TorviCoreUtils::StringConversion::toUtf8(text);
}

std::wstring toWideString(const std::string& text) {
    return TorviCoreUtils::StringConversion::fromUtf8(text);
}

std::wstring toWideString(const char* text) {
    return toWideString(std::string(text ? text : ""));
}

std::wstring toWideString(bool value) {
    return value ? L"true" : L"false";
}

std::wstring toLowercase(const std::wstring& text) {
    std::wstring lower = text;
    for (wchar_t& c : lower)
        c = wchar_t(u_tolower(UChar32(c)));
    return lower;
}

std::string toLowercase(const std::string& text) {
    return toString(toLowercase(toWideString(text)));
}

bool toBool(const std::wstring& text, bool fallback) {
    size_t first = text.find_first_not_of(L" \t\r\n");
    size_t last = text.find_last_not_of(L" \t\r\n");
    std::wstring word = first == std::wstring::npos
                            ? std::wstring()
                            : toLowercase(text.substr(first, last - first + 1));
    if (word == L"true" || word == L"1" || word == L"yes")
        return true;
    if (word == L"false" || word == L"0" || word == L"no")
        return false;
    return fallback;
}

bool toBool(const std::string& text, bool fallback) {
    return toBool(toWideString(text), fallback);
}

bool caseInsensitiveStringEquals(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && toLowercase(a) == toLowercase(b);
}

bool caseInsensitiveStringEquals(const std::string& a, const std::string& b) {
    return caseInsensitiveStringEquals(toWideString(a), toWideString(b));
}

bool isValidJid(const std::string& jid) {
    for (unsigned char c : jid) {
        if (c <= ' ' || c == 0x7f)
            return false;
    }
    std::string bare = jid.substr(0, jid.find('/'));
    size_t at = bare.find('@');
    if (at == 0 || at == std::string::npos || bare.find('@', at + 1) != std::string::npos)
        return false;
    std::string domain = bare.substr(at + 1);
    if (domain.empty() || domain.front() == '.' || domain.back() == '.' ||
        domain.find("..") != std::string::npos)
        return false;
    // A resource, when there is one, is not empty.
    return jid.size() == bare.size() || jid.size() > bare.size() + 1;
}

} // namespace pellumutils
