// String conversion between UTF-8 and wide texts, through the platform's code pages.
#include <torvicoreutils/StringConversion.h>
#include <torvicoreutils/StringUtils.h>

#include <windows.h>

namespace TorviCoreUtils {

std::string StringConversion::toUtf8(const std::wstring& text) {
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

std::wstring StringConversion::fromUtf8(const std::string& text) {
    if (text.empty())
        return {};
    int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(size > 0 ? size : 0), L'\0');
    if (size > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), out.data(), size);
    return out;
}

} // namespace TorviCoreUtils

namespace TorviCoreUtils {

std::wstring toWideString(const std::string& text) {
    return StringConversion::fromUtf8(text);
}

std::string toString(const std::wstring& text) {
    return StringConversion::toUtf8(text);
}

std::string toString(bool value) {
    return value ? "true" : "false";
}

namespace {
char lowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
} // namespace

std::string toLowercase(const std::string& text) {
    std::string out(text);
    for (char& c : out)
        c = lowerAscii(c);
    return out;
}

int caseInsensitiveStringCompare(const std::string& a, const std::string& b) {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        unsigned char x = static_cast<unsigned char>(lowerAscii(a[i]));
        unsigned char y = static_cast<unsigned char>(lowerAscii(b[i]));
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool caseInsensitiveStringEquals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && caseInsensitiveStringCompare(a, b) == 0;
}

} // namespace TorviCoreUtils
