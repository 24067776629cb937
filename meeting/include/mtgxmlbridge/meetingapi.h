// The meeting API object as a host sees it: its operations and the call
// types that tell the answers apart.
#pragma once

#include <string>

#include <windows.h>

#include <mtgxmlbridge/conunknown.h>

// What an answer delivered to IMeetingApiEvents::OnResponse answers.
enum MeetingCallType : LONG {
    MeetingCallSiteInfo = 0,
    MeetingCallUserInfo = 1,
    MeetingCallOneClickSettings = 2,
    MeetingCallListSessions = 3, // summary and calendar lists alike
    MeetingCallMeetInfo = 4,
    MeetingCallPTInfo = 8,
    MeetingCallMPInfo = 9,
    MeetingCallSessionInfo = 10,
    MeetingCallURLRequest = 11,
    MeetingCallInviteURL = 12,
};

// Every operation starts one HTTPS request and returns at once: S_OK when it
// was started, E_FAIL when its arguments were refused or it could not be
// started (nothing is delivered then), E_POINTER for a null date. The
// answer arrives later on every registered IMeetingApiEvents sink, on the
// request's worker thread.
//
// accountInfo is the account as XML: <accountInfo> with serverName, site,
// userID, password, sessionTicket and IsSSO ("TRUE" in any letter case for
// single sign-on, which sends the ticket in place of the password).
struct IMeetingApi : conIUnknown {
    virtual HRESULT GetUserInfoAsync(const std::wstring& accountInfo) = 0;
    virtual HRESULT GetSiteInfoAsync(const std::wstring& accountInfo) = 0;
    // Bodiless requests to pages of the site; both names are required.
    virtual HRESULT GetMPInfo(const std::wstring& strServerName, const std::wstring& strSite) = 0;
    virtual HRESULT GetPTInfo(const std::wstring& strServerName, const std::wstring& strSite) = 0;
    // Sessions hosted by the user and sessions the user is invited to,
    // between the two dates.
    virtual HRESULT ListSummarySessionsAsync(const std::wstring& accountInfo,
                                             const SYSTEMTIME* from, const SYSTEMTIME* to,
                                             unsigned long passThrough) = 0;
    virtual HRESULT ListCalendarSessionsAsync(const std::wstring& accountInfo,
                                              const SYSTEMTIME* from, const SYSTEMTIME* to,
                                              unsigned long passThrough) = 0;
    // strMeetID: one key or several separated by commas. With withJoinURL
    // non-zero the join URL of each meeting is asked for too.
    virtual HRESULT GetMeetInfoAsync(const std::wstring& accountInfo, const std::wstring& strMeetID,
                                     LONG withJoinURL) = 0;
    // Only the first key of strMeetID is asked for.
    virtual HRESULT GetSessonInfoAsync(const std::wstring& accountInfo,
                                       const std::wstring& strMeetID) = 0;
    // The caller's URL and body (a POST with a body, else a GET).
    virtual HRESULT SendURLRequestAsync(const std::wstring& url, const std::wstring& body) = 0;
    virtual HRESULT GetInviteURLByQS(const std::wstring& url, const std::wstring& body) = 0;
    // Cancels the request started last, unless it has completed; its
    // answer is then delivered with an empty text. Always S_OK.
    virtual HRESULT Stop() = 0;

protected:
    ~IMeetingApi() = default;
};
