// The transport's request and response records, cookies, the URL-to-host helper and the response
// object.
#include "HttpTransport.h"
#include "IdmLog.h"
#include "SessionKey.h"

#include <fennic/idm/Cookie.h>
#include <fennic/idm/HttpResponseImpl.h>
#include <fennic/idm/HttpUtils.h>

#include <algorithm>
#include <cctype>
#include <sstream>

namespace fennic {
namespace idm {

namespace {

// Returns a lower-case copy; the cast to unsigned char before std::tolower keeps bytes above 127
// from being passed as negative values.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Every field between tabs, empty ones included: a line that ends in a tab
// ends with an empty field.
std::vector<std::string> splitAtTabs(const std::string& line) {
    // Example: "a\t\tb\t" gives four fields "a", "", "b" and "", and an empty line gives one empty
    // field, so the count of fields is always one more than the count of tabs.
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            return fields;
        start = tab + 1;
    }
}

// The malformed URL for a log line without what precedes its last "@",
// which may be a password. Its authority cannot be told from the rest (a
// password may hold "/", "?" or "#"), so the cut goes to the last "@"
// wherever it stands.
std::string withoutUserInfo(const std::string& url) {
    const std::size_t scheme = url.find("://");
    const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = url.find_last_of('@');
    // With no "@", or with the last "@" inside the scheme part, the URL is logged unchanged.
    if (at == std::string::npos || at < authority)
        return url;
    return url.substr(0, authority) + url.substr(at + 1);
}

void writeBody(std::ostringstream& out, const std::string& body) {
    // The markers bracket the body so that an empty body, or one that holds its own newlines,
    // stays visible in the serialized text.
    out << "[startOfBody]\n" << body << "\n[endOfBody]\n";
}

} // namespace

Cookie::Cookie(const std::string& rawFormat) : raw(rawFormat) {
    parse();
}

void Cookie::parse() {
    // The raw format is the seven tab-separated fields of one cookie line (domain, tail match,
    // path, secure, expiry, name, value), the same line libcurl reads and writes in its cookie
    // list.
    const std::vector<std::string> fields = splitAtTabs(raw);
    // With any other field count the members keep the values they had before parse ran; only the
    // error is logged.
    if (fields.size() != 7) {
        IDM_ERROR("Cookie::parse",
                  "Unexpected number of tokens in cookie raw format : " << fields.size());
        return;
    }
    domain = fields[0];
    // Both flags are set only by "true" in any letter case, such as "TRUE"; any other text makes
    // them false.
    tailMatchAllowed = lowerCase(fields[1]) == "true";
    path = fields[2];
    secureConnectionRequired = lowerCase(fields[3]) == "true";
    std::istringstream expiry(fields[4]);
    // An expiry that does not read as a number leaves the date at 0.
    if (!(expiry >> expirationDate))
        expirationDate = 0;
    name = fields[5];
    value = fields[6];
}

std::string HttpUtils::Request::serialize() const {
    std::ostringstream out;
    out << "[url]" << url << "\n";
    out << "[method]" << method << "\n";
    out << "[followRedirects]" << (followRedirects ? 1 : 0) << "\n";
    // Headers are written as name:value with no space, in the order they are stored.
    for (const Header& header : headers)
        out << "[header]" << header.first << ":" << header.second << "\n";
    for (const Cookie& cookie : cookies)
        out << "[cookie]" << cookie.getName() << ":" << cookie.getValue() << "\n";
    writeBody(out, body);
    return out.str();
}

std::string HttpUtils::Response::serialize() const {
    std::ostringstream out;
    out << "[responseCode]" << responseCode << "\n";
    out << "[originalUrl]" << originalUrl << "\n";
    out << "[lastUrl]" << lastUrl << "\n";
    out << "[redirectCount]" << redirectCount << "\n";
    for (const std::string& url : redirectUrls)
        out << "[redirectUrl]" << url << "\n";
    for (const Header& header : headers)
        out << "[header]" << header.first << ":" << header.second << "\n";
    for (const Cookie& cookie : cookies)
        out << "[cookie]" << cookie.getRawFormat() << "\n";
    writeBody(out, body);
    return out.str();
}

const HttpUtils::Header* HttpUtils::Response::getHeader(const std::string& name) const {
    // Names are compared exactly, case included, and the first match wins; the pointer stays valid
    // only while the headers vector is unchanged.
    for (const Header& header : headers)
        if (header.first == name)
            return &header;
    return nullptr;
}

const Cookie* HttpUtils::Response::getCookie(const std::string& name) const {
    for (const Cookie& cookie : cookies)
        if (cookie.getName() == name)
            return &cookie;
    return nullptr;
}

HttpUtils::CertVerifier::~CertVerifier() = default;

HttpUtils::HttpUtils()
    : certVerifier(nullptr), clientCertificate(nullptr), clientKey(nullptr), properties(nullptr) {}

HttpUtils::~HttpUtils() = default;

void HttpUtils::setCertVerifier(CertVerifier* verifier) {
    certVerifier = verifier;
}

void HttpUtils::setClientCertificateInfo(X509* certificate, EVP_PKEY* key) {
    clientCertificate = certificate;
    clientKey = key;
}

void HttpUtils::setProperties(Properties* bag) {
    properties = bag;
}

// The host as libcurl reads the URL, so the host the transport connects to
// and the one its TLS check and the token are for.
std::string HttpUtils::extractHostFromHttpUrl(const std::string& url) {
    // An empty URL is refused before parsing, and that warning has no URL to log.
    if (url.empty()) {
        IDM_WARNING("HttpUtils::extractHostFromHttpUrl", "url is empty");
        return "";
    }
    // parseUrl goes through libcurl's own parser, so an IPv6 host comes back in brackets, exactly
    // as the transport would send it.
    const ParsedUrl parsed = parseUrl(url);
    if (!parsed.valid) {
        IDM_WARNING("HttpUtils::extractHostFromHttpUrl",
                    "url not in expected format [" << withoutUserInfo(url) << "]");
        return "";
    }
    return parsed.host;
}

std::string removeQuotesFromSessionKey(const std::string& sessionKey) {
    if (!sessionKey.empty() && sessionKey.front() == '"' && sessionKey.back() == '"') {
        IDM_DEBUG("removeQuotesFromSessionKey", "removing surrounding quotes from sessionKey");
        // A single '"' is both the first and the last character, so it yields an empty string;
        // "\"abc\"" yields "abc". Only one pair of quotes is removed.
        return sessionKey.size() < 2 ? std::string() : sessionKey.substr(1, sessionKey.size() - 2);
    }
    return sessionKey;
}

HttpResponseImpl::HttpResponseImpl(int responseCode,
                                   const std::vector<std::pair<std::string, std::string>>& headers,
                                   const std::string& body, const std::vector<std::string>& cookies,
                                   const std::string& sessionKey, const std::string& idpServer,
                                   const std::string& requestUrl)
    : responseCode(responseCode), headers(headers), body(body), cookies(cookies),
      sessionKey(sessionKey), idpServer(idpServer), requestUrl(requestUrl) {}

HttpResponseImpl::~HttpResponseImpl() = default;

int HttpResponseImpl::getHttpResponseCode() {
    return responseCode;
}
std::vector<std::pair<std::string, std::string>> HttpResponseImpl::getHeaders() {
    return headers;
}
std::string HttpResponseImpl::getBody() {
    return body;
}
std::vector<std::string> HttpResponseImpl::getCookies() {
    return cookies;
}
std::string HttpResponseImpl::getSessionKey() {
    // The quotes are removed on each call; the stored key itself is left as it was received.
    return removeQuotesFromSessionKey(sessionKey);
}
std::string HttpResponseImpl::getRequestUrl() {
    return requestUrl;
}
std::string HttpResponseImpl::getIdpServer() {
    return idpServer;
}

} // namespace idm
} // namespace fennic
