// The request builders, the text escaping and the formatting they use.
#include "xml_request.h"

#include <cstdarg>
#include <cwchar>

namespace mtgxml {

const wchar_t* const kServiceNamespace = L"http://www.meridane.com/schemas/2002/06/service";

namespace {

constexpr size_t kFirstFormatBuffer = 512;
constexpr size_t kFormatBound = size_t(1) << 24; // characters

const wchar_t kDeclaration[] = L"<?xml version='1.0' encoding='UTF-8'?>\n";
const wchar_t kTypePrefix[] = L"java:com.meridane.service.binding.";
const wchar_t kPartnerID[] = L"RoskeLunDia";

std::wstring vformat(const wchar_t* format, va_list arguments) {
    std::wstring buffer(kFirstFormatBuffer, L'\0');
    for (;;) {
        va_list copy;
        va_copy(copy, arguments);
        int written = std::vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        if (written >= 0 && size_t(written) < buffer.size()) {
            buffer.resize(size_t(written));
            return buffer;
        }
        if (buffer.size() >= kFormatBound)
            return {};
        buffer.assign(buffer.size() * 2, L'\0');
    }
}

// The message around the header and the body's operations.
std::wstring message(const std::wstring& header, const std::wstring& operations,
                     bool withSchemaLocation) {
    std::wstring root =
        FormatWideString(L"<serv:message xmlns:xsi='http://www.w3.org/2001/XMLSchema-instance' "
                         L"xmlns:serv='%ls'",
                         kServiceNamespace);
    if (withSchemaLocation)
        root += FormatWideString(L" xsi:schemaLocation='%ls %ls/service.xsd'", kServiceNamespace,
                                 kServiceNamespace);
    return kDeclaration + root + L">\n" + header + L"\t<body>\n" + operations +
           L"\t</body>\n</serv:message>";
}

std::wstring element(const wchar_t* name, const std::wstring& value, const wchar_t* indent) {
    return std::wstring(indent) + L"<" + name + L">" + value + L"</" + name + L">\n";
}

std::wstring operation(const wchar_t* type, const std::wstring& children,
                       const std::wstring& attributes = {}) {
    std::wstring open =
        std::wstring(L"\t\t<bodyContent xsi:type='") + kTypePrefix + type + L"'" + attributes;
    if (children.empty())
        return open + L"/>\n";
    return open + L">\n" + children + L"\t\t</bodyContent>\n";
}

std::wstring header(const CXMLRequest& request, const AccountRecord& account) {
    return request.BuildSecurityContextHeader(
        EscapeXMLText(account.userID), EscapeXMLText(account.password), EscapeXMLText(account.site),
        account.IsSSO, EscapeXMLText(account.sessionTicket));
}

// The children of a list operation: the host's sessions, or those the user
// is invited to.
std::wstring listChildren(const AccountRecord& account, const std::wstring& from,
                          const std::wstring& to, bool invited) {
    const wchar_t* in = L"\t\t\t";
    std::wstring children = in + std::wstring(L"<serviceTypes>\n") +
                            element(L"serviceType", L"Velmora", L"\t\t\t\t") + in +
                            L"</serviceTypes>\n";
    children += in + std::wstring(L"<listControl>\n") +
                element(L"listMethod", L"AND", L"\t\t\t\t") +
                element(L"maximumNum", L"500", L"\t\t\t\t") + in + L"</listControl>\n";
    children += element(L"inclAudioOnly", L"true", in) + element(L"recurrence", L"true", in);
    children += invited ? element(L"invited", L"true", in)
                        : element(L"hostMeridaneID", EscapeXMLText(account.userID), in);
    children += in + std::wstring(L"<dateScope>\n") + element(L"timeZoneID", L"20", L"\t\t\t\t") +
                element(L"startDateStart", EscapeXMLText(from), L"\t\t\t\t") +
                element(L"startDateEnd", EscapeXMLText(to), L"\t\t\t\t") + in + L"</dateScope>\n";
    return children;
}

std::wstring listRequest(const CXMLRequest& request, const AccountRecord& account,
                         const wchar_t* type, const std::wstring& from, const std::wstring& to) {
    return message(header(request, account),
                   operation(type, listChildren(account, from, to, false)) +
                       operation(type, listChildren(account, from, to, true)),
                   false);
}

std::wstring meetingOperations(const std::wstring& key, LONG withJoinURL) {
    std::wstring escaped = EscapeXMLText(key);
    std::wstring operations =
        operation(L"meeting.GetMeeting", element(L"meetingKey", escaped, L"\t\t\t"));
    if (withJoinURL)
        operations += operation(L"meeting.GetjoinurlMeeting",
                                element(L"sessionKey", escaped, L"\t\t\t") +
                                    element(L"passRequired", L"true", L"\t\t\t"));
    return operations;
}

std::wstring userOperation(const AccountRecord& account) {
    std::wstring attributes =
        FormatWideString(L" xmlns:att='%ls/user' xsi:schemaLocation='%ls/user %ls/user/user.xsd'",
                         kServiceNamespace, kServiceNamespace, kServiceNamespace);
    return operation(L"user.GetUser",
                     FormatWideString(L"\t\t\t<meridaneId>%ls</meridaneId>\n",
                                      EscapeXMLText(account.userID).c_str()),
                     attributes);
}

} // namespace

std::wstring FormatWideString(const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    std::wstring text = vformat(format, arguments);
    va_end(arguments);
    return text;
}

std::wstring EscapeXMLText(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        switch (c) {
        case L'\0':
            return out;
        case L'"':
            out += L"&quot;";
            break;
        case L'&':
            out += L"&amp;";
            break;
        case L'\'':
            out += L"&apos;";
            break;
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::wstring FormatSystemTime(const SYSTEMTIME& time) {
    wchar_t buffer[256];
    int written = std::swprintf(buffer, 256, L"%02d/%02d/%04d %02d:%02d:%02d", int(time.wMonth),
                                int(time.wDay), int(time.wYear), int(time.wHour), int(time.wMinute),
                                int(time.wSecond));
    return written > 0 ? std::wstring(buffer, size_t(written)) : std::wstring();
}

std::wstring BuildXMLServiceURL(const std::wstring& serverName) {
    return FormatWideString(L"https://%ls/ZorvexService/XMLService", serverName.c_str());
}

std::wstring CXMLRequest::BuildSecurityContextHeader(const std::wstring& userID,
                                                     const std::wstring& password,
                                                     const std::wstring& site, int isSSO,
                                                     const std::wstring& sessionTicket) const {
    std::wstring credential =
        isSSO ? FormatWideString(L"\t\t\t<sessionTicket>%ls</sessionTicket >\n",
                                 sessionTicket.c_str())
              : FormatWideString(L"\t\t\t<password>%ls</password>\n", password.c_str());
    return FormatWideString(L"\t<header>\n\t\t<securityContext>\n"
                            L"\t\t\t<meridaneID>%ls</meridaneID>\n"
                            L"%ls"
                            L"\t\t\t<siteName>%ls</siteName>\n"
                            L"\t\t\t<partnerID>%ls</partnerID>\n"
                            L"\t\t</securityContext>\n\t</header>\n",
                            userID.c_str(), credential.c_str(), site.c_str(), kPartnerID);
}

std::wstring CXMLRequest::BuildListSummarySessionRequest(const AccountRecord& account,
                                                         const std::wstring& from,
                                                         const std::wstring& to) const {
    return listRequest(*this, account, L"ep.LstsummarySession", from, to);
}

std::wstring CXMLRequest::BuildListCalendarSessionRequest(const AccountRecord& account,
                                                          const std::wstring& from,
                                                          const std::wstring& to) const {
    return listRequest(*this, account, L"ep.LstCalendarSession", from, to);
}

std::wstring CXMLRequest::BuildGetMeetingRequest(const AccountRecord& account,
                                                 const std::wstring& key, LONG withJoinURL) const {
    return message(header(*this, account), meetingOperations(key, withJoinURL), false);
}

std::wstring CXMLRequest::BuildGetMeetingsRequest(const AccountRecord& account,
                                                  const std::vector<std::wstring>& keys,
                                                  LONG withJoinURL) const {
    std::wstring operations;
    for (const std::wstring& key : keys)
        operations += meetingOperations(key, withJoinURL);
    return message(header(*this, account), operations, false);
}

std::wstring CXMLRequest::BuildGetSessionInfoRequest(const AccountRecord& account,
                                                     const std::wstring& key) const {
    return message(
        header(*this, account),
        operation(L"ep.GetSessionInfo", element(L"sessionKey", EscapeXMLText(key), L"\t\t\t")),
        false);
}

std::wstring CXMLRequest::BuildGetUserRequest(const AccountRecord& account) const {
    return message(header(*this, account), userOperation(account), true);
}

std::wstring CXMLRequest::BuildGetSiteRequest(const AccountRecord& account) const {
    return message(header(*this, account),
                   operation(L"site.GetSite", {}) + userOperation(account) +
                       operation(L"ep.GetAPIVersion", {}),
                   true);
}

std::wstring CXMLRequest::BuildGetOneClickSettingsRequest(const AccountRecord& account) const {
    return message(header(*this, account), operation(L"ep.GetOneClickSettings", {}), false);
}

} // namespace mtgxml
