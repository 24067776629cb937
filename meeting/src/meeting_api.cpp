// The meeting API object: its operations, the request start, the
// completion and the object's accessor.
#include "meeting_api.h"

#include <mtgutil/convert.h>
#include <mtgwebcall/Text.h>

#include <vector>

#include "connection_points.h"
#include "trace.h"
#include "xml_request.h"

namespace mtgxml {

namespace {

const wchar_t kRequestHeaders[] = L"Content-type:text/xml\r\ncontent-language:utf-8\r\n";
constexpr int kInvokeFlags = 3;

std::vector<char> ConvertToUtf8(const std::wstring& text) {
    std::vector<char> bytes(text.size() * 4);
    if (bytes.empty())
        return bytes;
    unsigned int count = at_str_convert(CP_UTF8, bytes.data(), unsigned(bytes.size()), text.c_str(),
                                        unsigned(text.size()));
    bytes.resize(count);
    return bytes;
}

} // namespace

std::mutex CMeetingApi::sessionLock_;
session_context* CMeetingApi::m_hSessionHandle = nullptr;

conIClassFactory* CMeetingApi::GetClassFactory() {
    return TriClassFactory();
}

HRESULT CMeetingApi::sendToService(const AccountRecord& account, const std::wstring& body,
                                   http_completion_t completion, unsigned long passThrough) {
    return SendXMLRequest(BuildXMLServiceURL(account.serverName), body, std::move(completion),
                          HTTP_METHOD_POST, passThrough)
               ? S_OK
               : E_FAIL;
}

HRESULT CMeetingApi::GetUserInfoAsync(const std::wstring& accountInfo) {
    AccountRecord account;
    if (!ParseAccountInfo(accountInfo, account))
        return E_FAIL;
    return sendToService(account, CXMLRequest().BuildGetUserRequest(account),
                         XMLResponseThunk<MeetingCallUserInfo>, 0);
}

HRESULT CMeetingApi::GetSiteInfoAsync(const std::wstring& accountInfo) {
    AccountRecord account;
    if (!ParseAccountInfo(accountInfo, account))
        return E_FAIL;
    return sendToService(account, CXMLRequest().BuildGetSiteRequest(account),
                         XMLResponseThunk<MeetingCallSiteInfo>, 0);
}

HRESULT CMeetingApi::GetOneClickSettingsAsync(const std::wstring& accountInfo) {
    AccountRecord account;
    if (!ParseAccountInfo(accountInfo, account))
        return E_FAIL;
    return sendToService(account, CXMLRequest().BuildGetOneClickSettingsRequest(account),
                         XMLResponseThunk<MeetingCallOneClickSettings>, 0);
}

HRESULT CMeetingApi::listRequest(const std::wstring& accountInfo, const SYSTEMTIME* from,
                                 const SYSTEMTIME* to, unsigned long passThrough, bool calendar) {
    if (!from || !to)
        return E_POINTER;
    AccountRecord account;
    if (!ParseAccountInfo(accountInfo, account))
        return E_FAIL;
    CXMLRequest request;
    std::wstring fromText = FormatSystemTime(*from);
    std::wstring toText = FormatSystemTime(*to);
    std::wstring body = calendar
                            ? request.BuildListCalendarSessionRequest(account, fromText, toText)
                            : request.BuildListSummarySessionRequest(account, fromText, toText);
    return sendToService(account, body, XMLResponseThunk<MeetingCallListSessions>, passThrough);
}

HRESULT CMeetingApi::ListSummarySessionsAsync(const std::wstring& accountInfo,
                                              const SYSTEMTIME* from, const SYSTEMTIME* to,
                                              unsigned long passThrough) {
    return listRequest(accountInfo, from, to, passThrough, false);
}

HRESULT CMeetingApi::ListCalendarSessionsAsync(const std::wstring& accountInfo,
                                               const SYSTEMTIME* from, const SYSTEMTIME* to,
                                               unsigned long passThrough) {
    return listRequest(accountInfo, from, to, passThrough, true);
}

namespace {

// The keys of strMeetID; none after a trace line for the operation.
std::vector<std::wstring> MeetingKeys(const wchar_t* operation, const std::wstring& strMeetID) {
    std::vector<std::wstring> keys;
    GetArrayFromString(strMeetID, L",", true, keys);
    if (keys.empty())
        logstream<wchar_t>(kTraceFailure)
            << operation << L" " << L"strMeetID is not valid, strMeetID: " << strMeetID;
    return keys;
}

} // namespace

HRESULT CMeetingApi::GetMeetInfoAsync(const std::wstring& accountInfo,
                                      const std::wstring& strMeetID, LONG withJoinURL) {
    AccountRecord account;
    if (!ParseAccountInfo(accountInfo, account))
        return E_FAIL;
    std::vector<std::wstring> keys = MeetingKeys(L"CMeetingApi::GetMeetInfoAsync", strMeetID);
    if (keys.empty())
        return E_FAIL;
    CXMLRequest request;
    std::wstring body = keys.size() == 1
                            ? request.BuildGetMeetingRequest(account, keys[0], withJoinURL)
                            : request.BuildGetMeetingsRequest(account, keys, withJoinURL);
    return sendToService(account, body, XMLResponseThunk<MeetingCallMeetInfo>, 0);
}

HRESULT CMeetingApi::GetSessonInfoAsync(const std::wstring& accountInfo,
                                        const std::wstring& strMeetID) {
    AccountRecord account;
    if (!ParseAccountInfo(accountInfo, account))
        return E_FAIL;
    std::vector<std::wstring> keys = MeetingKeys(L"CMeetingApi::GetSessonInfoAsync", strMeetID);
    if (keys.empty())
        return E_FAIL;
    return sendToService(account, CXMLRequest().BuildGetSessionInfoRequest(account, keys[0]),
                         XMLResponseThunk<MeetingCallSessionInfo>, 0);
}

HRESULT CMeetingApi::pageRequest(const wchar_t* name, const wchar_t* urlFormat,
                                 const std::wstring& serverName, const std::wstring& site,
                                 http_completion_t completion) {
    if (serverName.empty() || site.empty()) {
        logstream<wchar_t>(kTraceFailure)
            << name << L" " << L"strServerName.empty() || strSite.empty()";
        return E_FAIL;
    }
    std::wstring url =
        FormatWideString(urlFormat, serverName.c_str(), site.c_str(), int(GetTickCount()));
    return SendXMLRequest(url, {}, std::move(completion), HTTP_METHOD_GET, 0) ? S_OK : E_FAIL;
}

HRESULT CMeetingApi::GetMPInfo(const std::wstring& strServerName, const std::wstring& strSite) {
    return pageRequest(L"CMeetingApi::GetMPInfo",
                       L"https://%ls/%ls/pt.php?AT=HELP&NeedGetMPInfo=1&Rnd=%d", strServerName,
                       strSite, XMLResponseThunk<MeetingCallMPInfo>);
}

HRESULT CMeetingApi::GetPTInfo(const std::wstring& strServerName, const std::wstring& strSite) {
    return pageRequest(L"CMeetingApi::GetPTInfo",
                       L"https://%ls/%ls/featureconfig.php?AT=GC&TYPE=PT&Rnd=%d", strServerName,
                       strSite, XMLResponseThunk<MeetingCallPTInfo>);
}

HRESULT CMeetingApi::urlRequest(const std::wstring& url, const std::wstring& body,
                                http_completion_t completion) {
    if (url.empty())
        return E_FAIL;
    http_method_t method = body.empty() ? HTTP_METHOD_GET : HTTP_METHOD_POST;
    return SendXMLRequest(url, body, std::move(completion), method, 0) ? S_OK : E_FAIL;
}

HRESULT CMeetingApi::SendURLRequestAsync(const std::wstring& url, const std::wstring& body) {
    return urlRequest(url, body, XMLResponseThunk<MeetingCallURLRequest>);
}

HRESULT CMeetingApi::GetInviteURLByQS(const std::wstring& url, const std::wstring& body) {
    if (IsTraceLevelEnabled(kTraceProgress))
        logstream<wchar_t>(kTraceProgress)
            << L"CMeetingApi::GetInviteURLByQS" << L" " << L"CMeetingApi::GetInviteURLByQS, URL = "
            << TraceableURL(url);
    return urlRequest(url, body, XMLResponseThunk<MeetingCallInviteURL>);
}

session_context* CMeetingApi::SendXMLRequest(const std::wstring& url, const std::wstring& body,
                                             http_completion_t completion, http_method_t method,
                                             unsigned long passThrough) {
    std::vector<char> bytes = ConvertToUtf8(body);
    std::lock_guard<std::mutex> guard(sessionLock_);
    session_context* context =
        invoke2(url.empty() ? nullptr : url.c_str(), kRequestHeaders,
                bytes.empty() ? nullptr : bytes.data(), int(bytes.size()), kInvokeFlags,
                std::move(completion), this, method, passThrough);
    int level = context ? kTraceProgress : kTraceFailure;
    if (IsTraceLevelEnabled(level)) {
        std::wstring masked = MaskAccountSecrets(body);
        if (masked.empty())
            logstream<wchar_t>(level) << L"ServerURL: " << TraceableURL(url);
        else
            logstream<wchar_t>(level) << L"Request: " << masked;
    }
    m_hSessionHandle = context;
    return context;
}

void CMeetingApi::OnXMLResponse(long, session_context* context, LONG callType) {
    {
        std::lock_guard<std::mutex> guard(sessionLock_);
        if (m_hSessionHandle == context)
            m_hSessionHandle = nullptr;
    }
    set_auto_delete(context, true);
    std::wstring text;
    int length = 0;
    const char* bytes = get_response_data(context, length);
    if (bytes && length > 0) {
        ConvertByte2String(bytes, length, text);
    } else {
        logstream<wchar_t>(kTraceFailure)
            << L"CMeetingApi::OnXMLResponse" << L" "
            << L"pcontext->pcontent_head_ == NULL, callType: " << callType;
        text = CMeetingApi::CertificateErrorText(get_http_error(context));
    }
    TriConnectionPointContainer()->FireOnResponse(callType, &text);
}

HRESULT CMeetingApi::Stop() {
    std::lock_guard<std::mutex> guard(sessionLock_);
    if (m_hSessionHandle) {
        logstream<wchar_t>(kTraceProgress)
            << L"CMeetingApi::Stop" << L" " << L"CMeetingApi::Stop() m_hSessionHandle != NULL";
        cancel_http_request(m_hSessionHandle);
        m_hSessionHandle = nullptr;
    }
    return S_OK;
}

session_context* CMeetingApi::TrackedRequest() {
    std::lock_guard<std::mutex> guard(sessionLock_);
    return m_hSessionHandle;
}

conIUnknown* MeetingApiObject() {
    static CMeetingApi* const api = [] {
        auto* made = new CMeetingApi;
        made->AddRef(); // kept for the life of the process
        return made;
    }();
    return static_cast<IMeetingApi*>(api);
}

} // namespace mtgxml
