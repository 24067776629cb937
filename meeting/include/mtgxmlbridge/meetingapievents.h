// The sink interface that a host implements to receive the meeting
// service's answers.
#pragma once

#include <string>

#include <mtgxmlbridge/conunknown.h>

struct IMeetingApiEvents : conIUnknown {
    // The answer to a request of the given call type; the text is valid only
    // during the call. The result is ignored.
    virtual HRESULT OnResponse(LONG callType, const std::wstring* response) = 0;

protected:
    ~IMeetingApiEvents() = default;
};
