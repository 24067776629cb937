// What the trace may show of requests and accounts: secrets masked, URLs
// without their credentials, port and query.
#include "account_info.h"
#include "meeting_api.h"

namespace mtgxml {

namespace {

const wchar_t kMask[] = L"******";

} // namespace

void CMeetingApi::MaskTagValue(const std::wstring& text, const std::wstring& openingTag,
                               const std::wstring& closingTag, std::wstring& out) {
    out.clear();
    size_t copied = 0;
    size_t search = 0;
    const bool openEndsTag = !openingTag.empty() && openingTag.back() == L'>';
    while (!openingTag.empty() && !closingTag.empty()) {
        size_t open = text.find(openingTag, search);
        if (open == std::wstring::npos)
            break;
        size_t content = open + openingTag.size();
        if (!openEndsTag) {
            // "<password" must be the whole name: ">" or attributes follow.
            if (content >= text.size())
                break;
            wchar_t next = text[content];
            if (next != L'>' && next != L' ' && next != L'\t' && next != L'\r' && next != L'\n') {
                search = content;
                continue;
            }
            // A tag cut off before the next one begins hides from its name on.
            size_t end = text.find_first_of(L"<>", content);
            if (end != std::wstring::npos && text[end] == L'>') {
                content = end + 1;
                if (text[end - 1] == L'/') { // an empty element
                    search = content;
                    continue;
                }
            }
        }
        // An element left open, in text that is cut short or malformed,
        // hides everything after its start.
        size_t close = text.find(closingTag, content);
        out.append(text, copied, content - copied);
        out += kMask;
        if (close == std::wstring::npos)
            return;
        copied = close;
        search = close + closingTag.size();
    }
    out.append(text, copied, std::wstring::npos);
}

std::wstring CMeetingApi::TraceableURL(const std::wstring& url) {
    std::wstring base = url.substr(0, url.find_first_of(L"?#"));
    size_t scheme = base.find(L"://");
    if (scheme == std::wstring::npos)
        return base;
    size_t authorityStart = scheme + 3;
    size_t pathStart = base.find(L'/', authorityStart);
    std::wstring authority =
        base.substr(authorityStart, pathStart == std::wstring::npos ? std::wstring::npos
                                                                    : pathStart - authorityStart);
    size_t at = authority.rfind(L'@');
    if (at != std::wstring::npos)
        authority.erase(0, at + 1);
    if (!authority.empty() && authority[0] == L'[') {
        size_t bracket = authority.find(L']');
        if (bracket != std::wstring::npos)
            authority.erase(bracket + 1);
    } else {
        size_t colon = authority.find(L':');
        if (colon != std::wstring::npos)
            authority.erase(colon);
    }
    std::wstring path = pathStart == std::wstring::npos ? std::wstring() : base.substr(pathStart);
    return base.substr(0, authorityStart) + authority + path;
}

std::wstring MaskAccountSecrets(const std::wstring& text) {
    std::wstring masked;
    CMeetingApi::MaskTagValue(text, L"<password", L"</password", masked);
    std::wstring out;
    CMeetingApi::MaskTagValue(masked, L"<sessionTicket", L"</sessionTicket", out);
    return out;
}

} // namespace mtgxml
