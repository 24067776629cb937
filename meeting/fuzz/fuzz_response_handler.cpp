// Fuzzes the meeting API object's handling of an answer as a whole: a
// request is started (a URL request, an invitation URL, a meeting-page or a
// page-type request), the helper completes it with any response bytes, or
// with none and any error number, possibly after Stop; the handler must
// hand exactly one text to the registered sink, with the request's call
// type: valid characters no more than the bytes when there were bytes, the
// certificate table's text otherwise; it must leave no request tracked and
// hand the context back to the helper.
//
// The helper's request functions are this program's own (they take
// precedence over the helper library's): a request completes when the
// input says, on this thread, with the input's answer.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include <mtgwebcall/HttpRequest.h>
#include <mtgxmlbridge/meetingapievents.h>

#include "class_factory.h"
#include "connection_points.h"
#include "meeting_api.h"

using namespace mtgxml;

struct session_context {
    http_completion_t completion;
    void* owner = nullptr;
    unsigned long passThrough = 0;
    std::string response;
    long error = HTTP_ERROR_NONE;
    bool autoDelete = false;
    bool cancelled = false;
};

namespace {

session_context* g_started = nullptr;

} // namespace

session_context* invoke2(const wchar_t* url, const wchar_t*, const char*, int, int,
                         http_completion_t completion, void* owner, http_method_t,
                         unsigned long passThrough) {
    if (!url || !*url || g_started)
        std::abort(); // one request per input, always with a URL
    g_started = new session_context{std::move(completion), owner, passThrough, {},
                                    HTTP_ERROR_NONE, false};
    return g_started;
}
void set_auto_delete(session_context* context, bool autoDelete) {
    context->autoDelete = autoDelete;
}
void free_http_context(session_context*) {
    std::abort(); // the meeting client never gives a context back itself
}
const char* get_response_data(session_context* context, int& length) {
    length = int(context->response.size());
    return context->response.empty() ? nullptr : context->response.data();
}
long get_http_error(session_context* context) {
    return context->error;
}
void* get_http_owner(session_context* context) {
    return context->owner;
}
unsigned long get_http_pass_through(session_context* context) {
    return context->passThrough;
}
bool cancel_http_request(session_context* context) {
    if (context != g_started)
        std::abort(); // a context that is not running
    context->cancelled = true;
    return true;
}
void mtgwebcall_set_trust(const char*, const char*) {}

namespace {

const long kErrors[] = {HTTP_ERROR_NONE,
                        HTTP_ERROR_TIMEOUT,
                        HTTP_ERROR_CANCELLED,
                        12037,
                        12038,
                        12039,
                        12041,
                        12042,
                        12043,
                        12045,
                        12048,
                        12052,
                        12055,
                        12056,
                        12170,
                        HTTP_ERROR_SECURE_CHANNEL,
                        12171,
                        -1};

// The host's sink: counts the answers and keeps the last.
class Sink final : public IMeetingApiEvents {
public:
    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (iid == IID_conIUnknown || iid == IID_IMeetingApiEvents) {
            *out = static_cast<IMeetingApiEvents*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT QueryInterfaceByName(const wchar_t*, const wchar_t*, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT OnResponse(LONG type, const std::wstring* answer) override {
        ++count;
        callType = type;
        text = answer ? *answer : L"(null)";
        return S_OK;
    }

    size_t count = 0;
    LONG callType = -1;
    std::wstring text;
};

struct Registration {
    Sink sink;
    conIConnectionPoint* point = nullptr;
    DWORD cookie = 0;
    Registration() {
        if (TriConnectionPointContainer()->FindConnectionPoint(IID_IMeetingApiEvents, &point) !=
                S_OK ||
            point->Advise(&sink, &cookie) != S_OK)
            std::abort();
    }
};

bool validText(const std::wstring& text) {
    for (wchar_t c : text) {
        const auto u = static_cast<uint32_t>(c);
        if (u > 0x10FFFF || (u >= 0xD800 && u <= 0xDFFF))
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Registration* registration = new Registration;
    static auto* api = static_cast<CMeetingApi*>(static_cast<IMeetingApi*>(MeetingApiObject()));
    FuzzedDataProvider input(data, size);
    const int operation = input.ConsumeIntegralInRange(0, 3);
    const bool stopFirst = input.ConsumeBool();
    long error = kErrors[input.ConsumeIntegralInRange<size_t>(0, std::size(kErrors) - 1)];
    if (error == -1)
        error = input.ConsumeIntegral<long>();
    const std::string response = input.ConsumeRemainingBytesAsString();

    const size_t before = registration->sink.count;
    LONG callType = 0;
    HRESULT started = E_FAIL;
    switch (operation) {
    case 0:
        started = api->SendURLRequestAsync(L"https://meeting.example/a", L"");
        callType = 11;
        break;
    case 1:
        started = api->GetInviteURLByQS(L"https://meeting.example/b", L"<q>1</q>");
        callType = 12;
        break;
    case 2:
        started = api->GetMPInfo(L"meeting.example", L"site");
        callType = 9;
        break;
    default:
        started = api->GetPTInfo(L"meeting.example", L"site");
        callType = 8;
        break;
    }
    session_context* context = g_started;
    if (started != S_OK || !context || CMeetingApi::TrackedRequest() != context)
        std::abort();
    if (stopFirst && (api->Stop() != S_OK || !context->cancelled || CMeetingApi::TrackedRequest()))
        std::abort();
    context->response = response;
    context->error = context->cancelled ? long(HTTP_ERROR_CANCELLED) : error;
    const std::wstring failureText = CMeetingApi::CertificateErrorText(context->error);

    context->completion(response.empty() ? 0 : 200, context);
    g_started = nullptr;
    if (!context->autoDelete || CMeetingApi::TrackedRequest())
        std::abort();
    delete context; // the helper frees it once the completion has returned

    const Sink& sink = registration->sink;
    if (sink.count != before + 1 || sink.callType != callType)
        std::abort();
    if (response.empty() ? sink.text != failureText
                         : sink.text.size() > response.size() || !validText(sink.text))
        std::abort();
    return 0;
}
