// Fuzzes the browser pop's URL: a template (the plugin's setting) and a
// caller's id (from the call) as the manager builds the URL and decides
// whether to open it. A built URL must be the template with its first
// "%ID%" replaced by the id percent-encoded (only unreserved characters and
// %XX, decoding back to the id); an id never falls back unless it is empty,
// too long or the template has no placeholder; a URL the pop would open
// must begin with http: or https:.
#include "BrowserManager.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace {

bool unreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1; // upper-case digits only
}

// The encoded id decoded, or false when it is not only unreserved
// characters and %XX.
bool decode(const std::string& encoded, std::string* id) {
    id->clear();
    for (size_t i = 0; i < encoded.size(); ++i) {
        const unsigned char c = encoded[i];
        if (c != '%') {
            if (!unreserved(c))
                return false;
            id->push_back(char(c));
            continue;
        }
        if (i + 2 >= encoded.size())
            return false;
        const int high = hexValue(encoded[i + 1]), low = hexValue(encoded[i + 2]);
        if (high < 0 || low < 0)
            return false;
        id->push_back(char(high * 16 + low));
        i += 2;
    }
    return true;
}

bool opensOnlyWebPages(const std::string& url) {
    if (!BrowserManager::isWebUrl(url))
        return true;
    size_t start = 0;
    while (start < url.size() && static_cast<unsigned char>(url[start]) <= 0x20)
        ++start;
    std::string scheme;
    for (size_t i = start; i < url.size() && i < start + 6; ++i)
        scheme.push_back(char(std::tolower(static_cast<unsigned char>(url[i]))));
    return scheme.rfind("http:", 0) == 0 || scheme.rfind("https:", 0) == 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string uri = input.ConsumeRandomLengthString(2048);
    const std::string id = input.ConsumeRemainingBytesAsString();

    std::string url = "unchanged";
    const BrowserManager::UrlResult result = BrowserManager::buildUrl(uri, id, &url);
    const size_t at = uri.find("%ID%");
    using Result = BrowserManager::UrlResult;
    const Result expected = id.empty()                                ? Result::Fallback
                            : id.size() > BrowserManager::kMaxIdBytes ? Result::TooLong
                            : at == std::string::npos                 ? Result::Fallback
                                                                      : Result::Built;
    if (result != expected)
        std::abort();
    if (result != Result::Built) {
        if (url != "unchanged" || !opensOnlyWebPages(uri))
            std::abort();
        return 0;
    }
    const std::string before = uri.substr(0, at), after = uri.substr(at + 4);
    if (url.size() < before.size() + after.size() || url.compare(0, at, before) != 0 ||
        url.compare(url.size() - after.size(), after.size(), after) != 0)
        std::abort();
    std::string decoded;
    if (!decode(url.substr(at, url.size() - before.size() - after.size()), &decoded) ||
        decoded != id)
        std::abort();
    if (!opensOnlyWebPages(url))
        std::abort();
    return 0;
}
