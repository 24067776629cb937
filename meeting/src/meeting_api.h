// The meeting API object: builds each request, starts it through the HTTP
// helper and hands every answer to the event container.
#pragma once

#include <mutex>
#include <string>

#include <mtgwebcall/HttpRequest.h>

#include "account_info.h"
#include "class_factory.h"
#include "unknown.h"

namespace mtgxml {

class CMeetingApi : public CUnknown<IMeetingApi> {
public:
    CMeetingApi() = default;

    HRESULT GetUserInfoAsync(const std::wstring& accountInfo) override;
    HRESULT GetSiteInfoAsync(const std::wstring& accountInfo) override;
    HRESULT GetMPInfo(const std::wstring& strServerName, const std::wstring& strSite) override;
    HRESULT GetPTInfo(const std::wstring& strServerName, const std::wstring& strSite) override;
    HRESULT ListSummarySessionsAsync(const std::wstring& accountInfo, const SYSTEMTIME* from,
                                     const SYSTEMTIME* to, unsigned long passThrough) override;
    HRESULT ListCalendarSessionsAsync(const std::wstring& accountInfo, const SYSTEMTIME* from,
                                      const SYSTEMTIME* to, unsigned long passThrough) override;
    HRESULT GetMeetInfoAsync(const std::wstring& accountInfo, const std::wstring& strMeetID,
                             LONG withJoinURL) override;
    HRESULT GetSessonInfoAsync(const std::wstring& accountInfo,
                               const std::wstring& strMeetID) override;
    HRESULT SendURLRequestAsync(const std::wstring& url, const std::wstring& body) override;
    HRESULT GetInviteURLByQS(const std::wstring& url, const std::wstring& body) override;
    HRESULT Stop() override;

    ~CMeetingApi() override = default;
    void OnFirstAddRef() override {}
    LONG GetLockCount() override { return 0; }
    conIUnknown* GetContainer() override { return nullptr; }
    conIClassFactory* GetClassFactory() override;

    // Not part of IMeetingApi.
    virtual HRESULT GetOneClickSettingsAsync(const std::wstring& accountInfo);

    // 1 when the account text holds what a request needs, else 0 after a
    // trace line (with the account's secrets masked).
    static int ParseAccountInfo(const std::wstring& accountInfo, AccountRecord& record);

    // out is text with the content of every element named by openingTag
    // ("<name" or "<name>") up to its end tag named by closingTag replaced by
    // "******"; names match in any letter case, with any namespace prefix,
    // and with attributes or none. An element left open is masked to the end.
    static void MaskTagValue(const std::wstring& text, const std::wstring& openingTag,
                             const std::wstring& closingTag, std::wstring& out);
    // A URL as it may be traced: scheme, host, port and path, never the
    // user information, query or fragment; "(a URL that could not be read)"
    // when it cannot be read unambiguously, and "" for "".
    static std::wstring TraceableURL(const std::wstring& url);

    // The completion of every request, reached through the thunk of its
    // call type.
    template <LONG callType> static void XMLResponseThunk(long status, session_context* context) {
        if (auto* api = static_cast<CMeetingApi*>(get_http_owner(context)))
            api->OnXMLResponse(status, context, callType);
    }
    void OnXMLResponse(long status, session_context* context, LONG callType);
    // The response bytes as text, decoded by their character set; gives 1.
    static int ConvertByte2String(const char* bytes, int count, std::wstring& text);
    // The text that a request failed with this helper error delivers: the
    // certificate error's text, or none.
    static const wchar_t* CertificateErrorText(long error);

    // The context of the request started last while it runs, else null.
    static session_context* TrackedRequest();

private:
    // Starts the body for the account's XML service; S_OK when started.
    HRESULT sendToService(const AccountRecord& account, const std::wstring& body,
                          http_completion_t completion, unsigned long passThrough);
    HRESULT pageRequest(const wchar_t* name, const wchar_t* urlFormat,
                        const std::wstring& serverName, const std::wstring& site,
                        http_completion_t completion);
    HRESULT urlRequest(const std::wstring& url, const std::wstring& body,
                       http_completion_t completion);
    HRESULT listRequest(const std::wstring& accountInfo, const SYSTEMTIME* from,
                        const SYSTEMTIME* to, unsigned long passThrough, bool calendar);
    // The request's context, or null when it could not be started.
    session_context* SendXMLRequest(const std::wstring& url, const std::wstring& body,
                                    http_completion_t completion, http_method_t method,
                                    unsigned long passThrough);

    // The request started last, until it completes or is stopped. Taken by
    // SendXMLRequest across the start, so that a completion never sees a
    // context that is not stored yet.
    static std::mutex sessionLock_;
    static session_context* m_hSessionHandle;
};

} // namespace mtgxml
