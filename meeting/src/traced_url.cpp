// What the trace may show of a URL: its scheme, host, port and path as
// libcurl's URL parser reads them, never its user information.
// First: libcurl's headers bring <winsock2.h>, which must come before <windows.h>.
#include <curl/curl.h>

#include <mtgutil/convert.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "meeting_api.h"

namespace mtgxml {

namespace {

const wchar_t kUnreadableURL[] = L"(a URL that could not be read)";

std::string toUtf8(const std::wstring& text) {
    std::vector<char> bytes(text.size() * 4);
    unsigned int count = at_str_convert(CP_UTF8, bytes.data(), unsigned(bytes.size()), text.c_str(),
                                        unsigned(text.size()));
    return std::string(bytes.data(), count);
}

// One part of a URL that libcurl has read, as wide text; false when the URL
// has no such part.
bool urlPart(CURLU* url, CURLUPart which, std::wstring& out) {
    char* text = nullptr;
    const bool present = curl_url_get(url, which, &text, 0) == CURLUE_OK && text;
    if (present) {
        const size_t length = std::char_traits<char>::length(text);
        out.assign(length, L'\0');
        out.resize(
            length ? at_str_convert(CP_UTF8, out.data(), unsigned(length), text, unsigned(length))
                   : 0);
    }
    curl_free(text);
    return present;
}

} // namespace

// One reader for every URL: libcurl's parser. An '@' that lies outside the
// authority it read means that a user name or password held a '/', '?' or
// '#' and ended the authority early: the host, port and path read then may
// be pieces of that user information, so such a URL shows none of them, as
// one that cannot be read at all. The query and fragment never show.
std::wstring CMeetingApi::TraceableURL(const std::wstring& url) {
    if (url.empty())
        return url;
    CURLU* parsed = curl_url();
    if (!parsed)
        return kUnreadableURL;
    std::wstring traced = kUnreadableURL;
    if (curl_url_set(parsed, CURLUPART_URL, toUtf8(url).c_str(), CURLU_NON_SUPPORT_SCHEME) ==
        CURLUE_OK) {
        std::wstring scheme, host, port, path, userInfo;
        const bool hasUserInfo = urlPart(parsed, CURLUPART_USER, userInfo) ||
                                 urlPart(parsed, CURLUPART_PASSWORD, userInfo);
        const size_t ats = size_t(std::count(url.begin(), url.end(), L'@'));
        if (ats == (hasUserInfo ? 1u : 0u) && urlPart(parsed, CURLUPART_SCHEME, scheme) &&
            urlPart(parsed, CURLUPART_HOST, host) && urlPart(parsed, CURLUPART_PATH, path)) {
            traced = scheme + L"://" + host;
            if (urlPart(parsed, CURLUPART_PORT, port))
                traced += L":" + port;
            traced += path;
        }
    }
    curl_url_cleanup(parsed);
    return traced;
}

} // namespace mtgxml
