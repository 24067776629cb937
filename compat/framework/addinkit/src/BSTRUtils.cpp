// BSTR to and from UTF-8.
#include <addinkit/BSTRUtils.h>

namespace addinkit {

std::string BSTRUtils::toString(BSTR text) {
    if (!text)
        return std::string();
    int units = int(SysStringLen(text));
    int length = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    std::string result(size_t(length > 0 ? length : 0), '\0');
    if (length > 0)
        WideCharToMultiByte(CP_UTF8, 0, text, units, result.data(), length, nullptr, nullptr);
    return result;
}

BSTR BSTRUtils::toBSTR(const std::string& text) {
    if (text.empty())
        return nullptr;
    int length = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    BSTR result = SysAllocStringLen(nullptr, UINT(length > 0 ? length : 0));
    if (result && length > 0)
        MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), result, length);
    return result;
}

} // namespace addinkit
