// The account text: reading it into a record and checking what a request needs.
#include "account_info.h"

#include <cwctype>

#include "meeting_api.h"
#include "trace.h"

namespace mtgxml {

namespace {

constexpr int kAccountListener = 0;

bool isTrueText(const std::wstring& text) {
    static const wchar_t kTrue[] = L"TRUE";
    if (text.size() != 4)
        return false;
    for (size_t i = 0; i < 4; ++i) {
        if (std::towupper(wint_t(text[i])) != wint_t(kTrue[i]))
            return false;
    }
    return true;
}

} // namespace

CXMLAccountInfo::CXMLAccountInfo() : CXMLHandler(nullptr) {
    AddTextSelecter(L"/accountInfo/serverName/", &serverName_);
    AddTextSelecter(L"/accountInfo/site/", &site_);
    AddTextSelecter(L"/accountInfo/userID/", &userID_);
    AddTextSelecter(L"/accountInfo/password/", &password_);
    AddTextSelecter(L"/accountInfo/sessionTicket/", &sessionTicket_);
    AddTextSelecter(L"/accountInfo/IsSSO/", &isSSO_);
    AddNodeListEventListener(kAccountListener, L"/accountInfo/");
}

CXMLAccountInfo::~CXMLAccountInfo() = default;

void CXMLAccountInfo::OnEndNodeListEvent(int id) {
    if (id != kAccountListener)
        return;
    record_.serverName = serverName_;
    record_.site = site_;
    record_.userID = userID_;
    record_.password = password_;
    record_.sessionTicket = sessionTicket_;
    record_.IsSSO = !isSSO_.empty() && isTrueText(isSSO_) ? 1 : 0;
    for (std::wstring* text :
         {&serverName_, &site_, &userID_, &password_, &sessionTicket_, &isSSO_})
        text->clear();
}

int ParseAccountXML(const std::wstring& accountInfo, AccountRecord& record) {
    CXMLAccountInfo reader;
    int result = reader.ParseXML(accountInfo);
    if (result)
        record = reader.record();
    return result;
}

int CMeetingApi::ParseAccountInfo(const std::wstring& accountInfo, AccountRecord& record) {
    const wchar_t* failure = nullptr;
    if (!ParseAccountXML(accountInfo, record))
        failure = L"parse account info failed, xml: ";
    else if (record.serverName.empty() || record.userID.empty() || record.site.empty())
        failure = L"account is empty, xml: ";
    else if (record.IsSSO ? record.sessionTicket.empty() : record.password.empty())
        failure = L"SSO not match, xml: ";
    if (!failure)
        return 1;
    if (IsTraceLevelEnabled(kTraceFailure))
        logstream<wchar_t>(kTraceFailure) << L"CMeetingApi::ParseAccountInfo" << L" " << failure
                                          << MaskAccountSecrets(accountInfo);
    return 0;
}

} // namespace mtgxml
