// The text that the sinks receive: the decoded response, or the
// certificate error's text of a request that failed.
#include <mtgwebcall/Text.h>

#include "meeting_api.h"

namespace mtgxml {

int CMeetingApi::ConvertByte2String(const char* bytes, int count, std::wstring& text) {
    text = NormalizeContentByCharset(bytes, count);
    return 1;
}

const wchar_t* CMeetingApi::CertificateErrorText(long error) {
    switch (error) {
    case 12037:
    case 12038:
    case 12039:
    case 12041:
    case 12042:
    case 12043:
    case 12045:
    case 12048:
    case 12052:
        return L"The site cert is invalid, the certificate used is untrusted";
    case 12055:
    case 12056:
        return L"The site cert is invalid, the certificate used failed validation";
    case 12170:
        return L"The site cert is invalid, the certificate used is revoked";
    default:
        return L"";
    }
}

} // namespace mtgxml
