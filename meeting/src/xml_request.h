// The XML texts of the requests posted to the meeting service's XML
// endpoint: one serv:message each, with the user's security context.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "account_info.h"

namespace mtgxml {

// The namespace of the service's messages.
extern const wchar_t* const kServiceNamespace;

// The text formatted into a buffer that doubles while the text does not
// fit, up to a bound; empty when the text is longer than the bound or
// cannot be formatted. Wide texts are "%ls".
std::wstring FormatWideString(const wchar_t* format, ...);

// The text with " & ' < > replaced by their entities, up to its first zero
// character.
std::wstring EscapeXMLText(const std::wstring& text);

// "MM/DD/YYYY hh:mm:ss".
std::wstring FormatSystemTime(const SYSTEMTIME& time);

// The service's XML endpoint on the server.
std::wstring BuildXMLServiceURL(const std::wstring& serverName);

// Every value taken from the account, the dates and the keys is escaped
// before it enters a message.
class CXMLRequest {
public:
    CXMLRequest() = default;
    virtual ~CXMLRequest() = default;

    std::wstring BuildSecurityContextHeader(const std::wstring& userID,
                                            const std::wstring& password, const std::wstring& site,
                                            int isSSO, const std::wstring& sessionTicket) const;
    std::wstring BuildListSummarySessionRequest(const AccountRecord& account,
                                                const std::wstring& from,
                                                const std::wstring& to) const;
    std::wstring BuildListCalendarSessionRequest(const AccountRecord& account,
                                                 const std::wstring& from,
                                                 const std::wstring& to) const;
    std::wstring BuildGetMeetingRequest(const AccountRecord& account, const std::wstring& key,
                                        LONG withJoinURL) const;
    std::wstring BuildGetMeetingsRequest(const AccountRecord& account,
                                         const std::vector<std::wstring>& keys,
                                         LONG withJoinURL) const;
    std::wstring BuildGetSessionInfoRequest(const AccountRecord& account,
                                            const std::wstring& key) const;
    std::wstring BuildGetUserRequest(const AccountRecord& account) const;
    std::wstring BuildGetSiteRequest(const AccountRecord& account) const;
    std::wstring BuildGetOneClickSettingsRequest(const AccountRecord& account) const;
};

} // namespace mtgxml
