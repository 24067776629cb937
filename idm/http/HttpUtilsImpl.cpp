// The HTTP transport: one request on one libcurl easy handle, certificates checked by the
// application.
#include "HttpTransport.h"
#include "IdmLog.h"
#include "PeerCertificates.h"

#include <fennic/Mutex.h>
#include <fennic/idm/HttpUtilsImpl.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <vector>

namespace fennic {
namespace idm {

namespace {

// Serialises every transfer of the process: the TLS callbacks find the
// verifier and the client certificate of the running transfer in the slots
// below, which only the lock holder sets.
fennic::Mutex transferMutex;
// These three slots are written only by execute while it holds transferMutex, and they are reset
// to null after each transfer, so verifyCb never sees the verifier of an earlier transfer.
HttpUtils::CertVerifier* currentCertVerifier = nullptr;
X509* currentClientCertificate = nullptr;
EVP_PKEY* currentClientKey = nullptr;

const long kDefaultConnectTimeoutMs = 20000;

// How many set-ups of the host are not yet cleaned up, and whether the host
// has cleaned up at all (before its first set-up, libcurl sets itself up).
fennic::Mutex setUpMutex;
// Example: two set-ups and one clean-up leave setUps at 1 with libcurl still usable; a second
// clean-up brings it to 0 and sets cleanedUp.
int setUps = 0;
bool cleanedUp = false;

// Returns true when the option failed, after logging the option name, the libcurl code and the
// given detail.
bool isSetOptError(CURLcode code, const char* option, const std::string& detail) {
    if (code == CURLE_OK)
        return false;
    IDM_ERROR("isSetOptError",
              "Failed to set option : " << option << " : " << code << " " << detail);
    return true;
}

// Sets one option, logging a failure; configuration goes on either way.
template <typename Value>
void setOption(CURL* curl, CURLoption option, const char* name, Value value,
               const char* errorBuffer) {
    // The result is logged and then dropped, so one failed option does not stop the options that
    // come after it.
    isSetOptError(curl_easy_setopt(curl, option, value), name, errorBuffer);
}
#define IDM_SETOPT(curl, option, value, errors) setOption(curl, option, #option, value, errors)

// The request's header lines, handed to libcurl for the life of the transfer.
class ConfigureHeaders {
public:
    ConfigureHeaders(CURL* curl, const HttpUtils::Request& request) {
        IDM_INFO("ConfigureHeaders::ConfigureHeaders",
                 "Number of Request Headers : " << request.headers.size());
        for (const HttpUtils::Header& header : request.headers) {
            // Each header is sent as "name: value", which is the line form libcurl expects in
            // CURLOPT_HTTPHEADER.
            const std::string line = header.first + ": " + header.second;
            curl_slist* appended = curl_slist_append(list, line.c_str());
            // When an append fails, that header is skipped and the list built so far is kept.
            if (!appended) {
                IDM_ERROR("ConfigureHeaders::ConfigureHeaders",
                          "Failed to add header : " << header.first);
                continue;
            }
            list = appended;
            // The handle keeps a pointer to the list and not a copy, so the list must outlive
            // curl_easy_perform. execute builds this object after configureRequest because the
            // curl_easy_reset there would otherwise drop the headers.
            isSetOptError(curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list), "CURLOPT_HTTPHEADER",
                          header.first);
        }
    }
    // Freed when execute returns, after the transfer that used the list has ended.
    ~ConfigureHeaders() { curl_slist_free_all(list); }
    ConfigureHeaders(const ConfigureHeaders&) = delete;
    ConfigureHeaders& operator=(const ConfigureHeaders&) = delete;

private:
    curl_slist* list = nullptr;
};

size_t writeHttpResponseData(char* data, size_t size, size_t count, void* userdata) {
    const size_t n = size * count;
    IDM_DEBUG("writeHttpResponseData", "In writeHttpResponseData, size " << n);
    // userdata is the response body string, set through CURLOPT_WRITEDATA in configureRequest.
    auto* body = static_cast<std::string*>(userdata);
    if (!body)
        return 0;
    // The check is made before the append, so the stored body never grows past maxBodyBytes, even
    // when a single chunk would cross that limit.
    if (body->size() + n > transferLimits().maxBodyBytes) {
        IDM_ERROR("writeHttpResponseData",
                  "Response body exceeds " << transferLimits().maxBodyBytes << " bytes");
        return 0; // libcurl ends the transfer with a write error
    }
    body->append(data, n);
    // Returning the full count tells libcurl that every byte was taken; any other count ends the
    // transfer.
    return n;
}

// The host name of each TLS connection, kept with its SSL context: a
// connection outlives the execute() that opened it, and a later handshake on
// it (a renegotiation) verifies again for the host it was opened to.
class ConnectionHosts {
public:
    // OpenSSL calls free for each context's slot when that context is freed, which deletes the
    // host string stored there.
    ConnectionHosts()
        : index(SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &ConnectionHosts::free)) {}
    // Contexts freed after the library is gone must not call back into it.
    ~ConnectionHosts() {
        if (index >= 0)
            CRYPTO_free_ex_index(CRYPTO_EX_INDEX_SSL_CTX, index);
    }
    ConnectionHosts(const ConnectionHosts&) = delete;
    ConnectionHosts& operator=(const ConnectionHosts&) = delete;

    // The context's own copy of `host`; null when it could not be stored.
    std::string* attach(SSL_CTX* context, const std::string& host) {
        if (index < 0)
            return nullptr;
        // A copy held by a context that is set up again is replaced, so each context holds at most
        // one host string.
        auto* copy = new std::string(host);
        delete static_cast<std::string*>(SSL_CTX_get_ex_data(context, index));
        // When storing fails the new copy is deleted and null is returned; curlSSLCallback then
        // passes null to verifyCb, which rejects the certificate.
        if (SSL_CTX_set_ex_data(context, index, copy) != 1) {
            delete copy;
            return nullptr;
        }
        return copy;
    }

private:
    static void free(void*, void* host, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<std::string*>(host);
    }

    const int index;
};

// A single function-local static is created on first use and shared by every transfer.
ConnectionHosts& connectionHosts() {
    static ConnectionHosts hosts;
    return hosts;
}

int verifyCb(X509_STORE_CTX* context, void* arg) {
    // arg is the context's own copy of the host name set by curlSSLCallback, so it stays valid
    // after the execute that opened the connection has returned.
    const std::string host = arg ? *static_cast<const std::string*>(arg) : std::string();
    // Without a verifier every certificate is refused; setting the application-verification error
    // lets libcurl report a refused certificate.
    if (!currentCertVerifier) {
        IDM_ERROR("verifyCb", "No Certificate Verifier set, rejecting the certificate");
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    // An empty host is what curlSSLCallback leaves when it could not find or parse the URL.
    if (host.empty()) {
        IDM_ERROR("verifyCb", "No host name for the server, rejecting the certificate");
        X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
    X509* certificate = X509_STORE_CTX_get0_cert(context);
    // The verifier may build the chain with the intermediates the server sent.
    const PeerCertificates sent(certificate, X509_STORE_CTX_get0_untrusted(context));
    // Whatever the verifier leaves on OpenSSL's error queue of this thread
    // goes: libcurl reads the queue's first error to tell a refused
    // certificate from a failed handshake.
    ERR_set_mark();
    // Only the application's verifier decides; OpenSSL's own chain check is replaced by this
    // callback.
    const bool verified = currentCertVerifier->verifyCertificate(certificate, host);
    // Drops every error pushed onto the queue since the mark, so only the error set below reaches
    // libcurl.
    ERR_pop_to_mark();
    if (verified) {
        IDM_INFO("verifyCb", "Certificate Verified by application");
        return 1;
    }
    IDM_ERROR("verifyCb", "Certificate not Verified by application");
    X509_STORE_CTX_set_error(context, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

CURLcode curlSSLCallback(CURL* curl, void* sslContext, void* arg) {
    // libcurl calls this when it sets up the SSL context of a new TLS connection; arg is the host
    // string of the current execute, set through CURLOPT_SSL_CTX_DATA.
    auto* context = static_cast<SSL_CTX*>(sslContext);
    auto* host = static_cast<std::string*>(arg);
    // The host is cleared first so that a failed lookup below leaves it empty and verifyCb refuses
    // the certificate.
    host->clear();

    char* url = nullptr;
    // The effective URL is the one of the request now being sent, which after a redirect is the
    // redirect target, so the host matches the server being connected to.
    if (curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK) {
        IDM_WARNING("curlSSLCallback", "Failed to get last url from Curl");
    } else if (url && *url) {
        *host = HttpUtils::extractHostFromHttpUrl(url);
        IDM_DEBUG("curlSSLCallback", "fqdn : " << *host);
    } else {
        IDM_ERROR("curlSSLCallback", "fqdn not set");
    }

    // The client certificate is offered only when execute set one for this transfer; a failure to
    // set it is logged and the handshake goes on without it.
    if (currentClientCertificate) {
        IDM_DEBUG("curlSSLCallback", "about to set up certificate");
        if (SSL_CTX_use_certificate(context, currentClientCertificate) != 1)
            IDM_ERROR("curlSSLCallback", "curlSSLCallback(): Error setting certificate");
        IDM_DEBUG("curlSSLCallback", "about to set up private key");
        if (SSL_CTX_use_PrivateKey(context, currentClientKey) != 1)
            IDM_ERROR("curlSSLCallback", "curlSSLCallback(): Error setting key");
    }

    // The application decides on the server's certificate, for the host
    // libcurl's own parser found in the URL.
    std::string* connectionHost = connectionHosts().attach(context, *host);
    if (!connectionHost)
        IDM_ERROR("curlSSLCallback", "Failed to keep the host name with the connection");
    // The verify callback receives the context's own stored copy of the host, not the
    // execute-local string.
    SSL_CTX_set_cert_verify_callback(context, verifyCb, connectionHost);
    // libcurl made the context with the version-flexible client method: any
    // TLS version from 1.2 up, with OpenSSL's default ciphers.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1)
        IDM_ERROR("curlSSLCallback", "Failed to set the minimum TLS version");
    if (SSL_CTX_set_cipher_list(context, OSSL_default_cipher_list()) != 1 ||
        SSL_CTX_set_ciphersuites(context, OSSL_default_ciphersuites()) != 1)
        IDM_ERROR("curlSSLCallback", "Failed to set the default ciphers");
    // Errors in the setup above are only logged; the transfer proceeds with whatever was set.
    return CURLE_OK;
}

// Called before each request of a transfer is sent. A redirect whose target
// carries user information is not followed: libcurl would send that user
// name and password as Basic credentials to wherever the server pointed.
int curlPrerequest(void* handle, char*, char*, int, int) {
    // The handle arrives here as the callback data, set through CURLOPT_PREREQDATA.
    CURL* curl = static_cast<CURL*>(handle);
    long redirects = 0;
    char* url = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_COUNT, &redirects) != CURLE_OK ||
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &url) != CURLE_OK || !url) {
        IDM_ERROR("curlPrerequest", "Failed to get the url of the request from Curl");
        // Aborting makes curl_easy_perform fail, and curlCodeToResult then maps that failure to
        // UNKNOWN_ERROR.
        return CURL_PREREQFUNC_ABORT;
    }
    // A redirect count of 0 means the first request, whose URL the caller chose; only redirect
    // targets are checked here.
    if (redirects > 0 && parseUrl(url).hasUserInfo) {
        IDM_ERROR("curlPrerequest", kRefusedUserInfo);
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

int curlTrace(CURL*, curl_infotype type, char* data, size_t size, void*) {
    // The labels are indexed by curl_infotype; the null at index 0 is never read, because
    // CURLINFO_TEXT is logged by its own branch.
    static const char* const labels[] = {nullptr,           "<= Recv header", "=> Send header",
                                         "<= Recv data",    "=> Send data",   "<= Recv SSL data",
                                         "=> Send SSL data"};
    if (type == CURLINFO_TEXT) {
        IDM_DEBUG("curlTrace", "== Info: " << std::string(data, size));
    } else if (type > CURLINFO_TEXT && type <= CURLINFO_SSL_DATA_OUT) {
        IDM_DEBUG("curlTrace", labels[type] << " : " << std::string(data, size).c_str());
    }
    // Returning 0 is required; libcurl would treat any other value as an error.
    return 0;
}

bool isOptionalWhitespace(char c) {
    return c == ' ' || c == '\t';
}

} // namespace

ParsedUrl parseUrl(const std::string& url) {
    // The result stays invalid when the URL handle cannot be made or libcurl rejects the URL.
    ParsedUrl result;
    CURLU* parsed = curl_url();
    if (!parsed)
        return result;
    auto part = [parsed](CURLUPart which, std::string& out) {
        char* text = nullptr;
        // A part counts as present only when libcurl returns it without error; the string libcurl
        // hands back is freed either way.
        const bool present = curl_url_get(parsed, which, &text, 0) == CURLUE_OK && text;
        if (present)
            out = text;
        curl_free(text);
        return present;
    };
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
        std::string ignored;
        // The URL is valid only with both a scheme and a host; because of the short-circuit, the
        // host is not read when the scheme is missing.
        result.valid = part(CURLUPART_SCHEME, result.scheme) && part(CURLUPART_HOST, result.host);
        std::transform(result.scheme.begin(), result.scheme.end(), result.scheme.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        // Any one of a user name, a password or login options is enough; once one is found, the
        // parts after it are not read.
        result.hasUserInfo = part(CURLUPART_USER, ignored) || part(CURLUPART_PASSWORD, ignored) ||
                             part(CURLUPART_OPTIONS, ignored);
    }
    curl_url_cleanup(parsed);
    return result;
}

void libcurlSetUp() {
    fennic::ScopedLock lock(&setUpMutex);
    // Each new set-up clears cleanedUp, so transports can be made again after a clean-up.
    ++setUps;
    cleanedUp = false;
}

void libcurlCleanedUp() {
    fennic::ScopedLock lock(&setUpMutex);
    // A clean-up with no set-ups pending leaves the count at 0 and marks libcurl as cleaned up.
    if (setUps > 0)
        --setUps;
    cleanedUp = setUps == 0;
}

bool libcurlUsable() {
    fennic::ScopedLock lock(&setUpMutex);
    // Before the first set-up cleanedUp is false, so transports may be made then, since libcurl
    // sets itself up.
    return !cleanedUp;
}

TransferLimits& transferLimits() {
    // These are shared process-wide: a change made by a test applies to every transfer configured
    // after it.
    static TransferLimits limits;
    return limits;
}

HttpUtilsResult::Result curlCodeToResult(int code, const char* errorText) {
    HttpUtilsResult::Result result;
    switch (code) {
    case CURLE_OK:
        result = HttpUtilsResult::SUCCESS;
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        result = HttpUtilsResult::UNRESOLVED_HOST_ERROR;
        break;
    case CURLE_COULDNT_CONNECT:
        result = HttpUtilsResult::HOST_UNREACHABLE_ERROR;
        break;
    case CURLE_OPERATION_TIMEDOUT:
        result = HttpUtilsResult::CONNECTION_TIMEOUT_ERROR;
        break;
    case CURLE_PEER_FAILED_VERIFICATION: // 60
    case 51:                             // the older code for the same failure
        result = HttpUtilsResult::CERTIFICATE_VALIDATION_ERROR;
        break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
        result = HttpUtilsResult::SSL_HANDSHAKE_ERROR;
        break;
    default:
        // Any code not listed above, an aborted pre-request callback among them, maps to
        // UNKNOWN_ERROR.
        result = HttpUtilsResult::UNKNOWN_ERROR;
        break;
    }
    IDM_INFO("curlCodeToResult", "curlCode=[" << code << "] error message=["
                                              << (errorText ? errorText : "") << "] result=["
                                              << result << "]");
    return result;
}

size_t headerCallback(char* data, size_t size, size_t count, void* userdata) {
    const size_t n = size * count;
    // userdata is the response set through CURLOPT_HEADERDATA in configureRequest.
    auto* response = static_cast<HttpUtils::Response*>(userdata);
    std::string line(data, n);
    // Example: "Location:  /next \r\n" loses its CR and LF here, then its spaces around the value
    // below, and is stored as "Location" with "/next".
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();

    const size_t colon = line.find(':');
    if (colon == std::string::npos) {
        // A status line starts each response of a redirect chain; clearing the headers there keeps
        // only those of the last response. The blank line that ends a header block also has no
        // colon and is skipped.
        if (line.compare(0, 4, "HTTP") == 0) {
            IDM_DEBUG("headerCallback",
                      "New response, removing " << response->headers.size() << " previous headers");
            response->headers.clear();
        }
        return n;
    }

    // The name keeps its original letter case; only the copy used for the comparison is
    // upper-cased.
    std::string name = line.substr(0, colon);
    size_t start = colon + 1;
    while (start < line.size() && isOptionalWhitespace(line[start]))
        ++start;
    size_t end = line.size();
    while (end > start && isOptionalWhitespace(line[end - 1]))
        --end;
    std::string value = line.substr(start, end - start);

    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    if (upper == "LOCATION")
        response->redirectUrls.push_back(value);
    response->headers.emplace_back(std::move(name), std::move(value));
    return n;
}

HttpUtilsImpl::HttpUtilsImpl() : curl(nullptr) {
    // The buffer is zeroed so that a log of it never reads uninitialised bytes, even before any
    // transfer.
    std::memset(errorBuffer, 0, sizeof errorBuffer);
    // After the host has cleaned up libcurl, the handle stays null and every execute fails with
    // UNKNOWN_ERROR.
    if (libcurlUsable())
        curl = curl_easy_init();
    else
        IDM_ERROR("HttpUtilsImpl::HttpUtilsImpl",
                  "libcurl is cleaned up (GlobalCleanup): no transfer until GlobalInit");
}

HttpUtilsImpl::~HttpUtilsImpl() {
    if (curl)
        curl_easy_cleanup(static_cast<CURL*>(curl));
}

HttpUtilsResult::Result HttpUtilsImpl::execute(const Request& request, Response& response) {
    // Only these fields are reset here; headers are dropped at each status line by headerCallback,
    // and cookies and redirect URLs are appended to.
    response.responseCode = 0;
    response.body.clear();
    response.originalUrl = request.url;

    if (request.url.empty()) {
        IDM_ERROR("HttpUtilsImpl::execute", "url not set");
        return HttpUtilsResult::URL_NOT_SET_ERROR;
    }
    if (!curl) {
        IDM_ERROR("HttpUtilsImpl::execute", "No CURL connection available");
        return HttpUtilsResult::UNKNOWN_ERROR;
    }
    CURL* handle = static_cast<CURL*>(curl);

    std::string host;
    // configureRequest resets the handle and must come before the headers are attached, since a
    // reset drops them. host lives until execute returns and is filled by curlSSLCallback.
    configureRequest(request, response, host);
    ConfigureHeaders headers(handle, request);

    IDM_INFO("HttpUtilsImpl::execute", "About to perform curl connection");
    // Zeroed again so that the text logged after a failure is from this transfer only.
    std::memset(errorBuffer, 0, sizeof errorBuffer);
    CURLcode code;
    {
        // The lock is held for the whole of curl_easy_perform, so no two transfers in the process
        // run at once, and the TLS callbacks read the slots of the running transfer.
        fennic::ScopedLock lock(&transferMutex);
        if (certVerifier) {
            IDM_INFO("HttpUtilsImpl::execute", "setting cert verification function");
            currentCertVerifier = certVerifier;
        }
        if (clientCertificate) {
            IDM_INFO("HttpUtilsImpl::execute", "setting client certificate info");
            currentClientCertificate = clientCertificate;
            currentClientKey = clientKey;
        }
        code = curl_easy_perform(handle);
        // The slots are cleared before the lock is released; a later transfer without a verifier
        // then finds null, and verifyCb refuses its certificate.
        currentCertVerifier = nullptr;
        currentClientCertificate = nullptr;
        currentClientKey = nullptr;
    }
    IDM_INFO("HttpUtilsImpl::execute", "finished curl connection");

    long redirects = 0;
    // The redirect count is read whether the transfer succeeded or not.
    if (curl_easy_getinfo(handle, CURLINFO_REDIRECT_COUNT, &redirects) == CURLE_OK)
        response.redirectCount = static_cast<int>(redirects);

    if (code == CURLE_OK) {
        IDM_DEBUG("HttpUtilsImpl::execute", "connection successful");
        long status = 0;
        code = curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        if (code == CURLE_OK) {
            IDM_INFO("HttpUtilsImpl::execute", "Http Response Code=[" << status << "]");
            response.responseCode = static_cast<int>(status);
            // Cookies are only collected when a response code was read, and a failure to collect
            // them does not fail the request.
            if (!storeCookies(response))
                IDM_WARNING("HttpUtilsImpl::execute", "Failed to store cookies in the response");
            char* lastUrl = nullptr;
            code = curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &lastUrl);
            if (code == CURLE_OK) {
                response.lastUrl = lastUrl ? lastUrl : "";
                return HttpUtilsResult::SUCCESS;
            }
        }
    }
    // Reached with the perform error, or with the error of a failed getinfo after a successful
    // transfer.
    return curlCodeToResult(code, errorBuffer);
}

bool HttpUtilsImpl::configureRequest(const Request& request, Response& response,
                                     std::string& host) {
    CURL* handle = static_cast<CURL*>(curl);
    const char* errors = errorBuffer;
    const TransferLimits& limits = transferLimits();
    IDM_DEBUG("HttpUtilsImpl::configureRequest", "configuring Request");
    // Clears every option left by the previous request on this handle, including callbacks and
    // data pointers, before the current request's options are set.
    curl_easy_reset(handle);

    IDM_SETOPT(handle, CURLOPT_ERRORBUFFER, errorBuffer, errors);
    IDM_SETOPT(handle, CURLOPT_DEBUGFUNCTION, curlTrace, errors);
    // A method of 0 selects GET and 1 selects POST; any other value sets neither, so libcurl's
    // default method applies.
    if (request.method == 0) {
        IDM_SETOPT(handle, CURLOPT_HTTPGET, 1L, errors);
    } else if (request.method == 1) {
        IDM_SETOPT(handle, CURLOPT_POST, 1L, errors);
        IDM_SETOPT(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                   static_cast<curl_off_t>(request.body.size()), errors);
        // POSTFIELDS points into request.body without copying it, so the request must stay
        // unchanged until the transfer ends; the explicit size lets the body contain zero bytes.
        IDM_SETOPT(handle, CURLOPT_POSTFIELDS, request.body.c_str(), errors);
    }
    if (request.followRedirects) {
        IDM_SETOPT(handle, CURLOPT_FOLLOWLOCATION, 1L, errors);
        // Redirects are capped only when they are followed; a redirect past the cap fails the
        // transfer.
        IDM_SETOPT(handle, CURLOPT_MAXREDIRS, limits.maxRedirects, errors);
    }
    for (const Cookie& cookie : request.cookies) {
        IDM_DEBUG("HttpUtilsImpl::configureRequest", "setting cookie : " << cookie.getName());
        // Each cookie is handed over as its raw tab-separated line, which libcurl's cookie engine
        // reads as a cookie to send.
        IDM_SETOPT(handle, CURLOPT_COOKIELIST, cookie.getRawFormat().c_str(), errors);
    }

    // The connect timeout comes from the properties, or 20000 ms when they hold no value for it;
    // the other limits come from transferLimits.
    const long timeout = Properties::getLongValue(properties, Properties::CONNECT_TIMEOUT_MS,
                                                  kDefaultConnectTimeoutMs);
    IDM_DEBUG("HttpUtilsImpl::configureRequest",
              "Setting connect timeout value in milliseconds to : " << timeout);
    IDM_SETOPT(handle, CURLOPT_CONNECTTIMEOUT_MS, timeout, errors);
    IDM_SETOPT(handle, CURLOPT_TIMEOUT_MS, limits.totalTimeoutMs, errors);
    IDM_SETOPT(handle, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond, errors);
    IDM_SETOPT(handle, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds, errors);
    // This limit lets libcurl refuse a body whose announced size is too large, while
    // writeHttpResponseData enforces the same limit on the bytes actually received.
    IDM_SETOPT(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.maxBodyBytes),
               errors);

    // Switches the cookie engine on without a cookie file: a comment line adds
    // no cookie. (An empty CURLOPT_COOKIEFILE would do the same, but some
    // libcurl releases lose its file list at the next curl_easy_reset, one
    // allocation per request.)
    IDM_SETOPT(handle, CURLOPT_COOKIELIST, "# cookie engine on", errors);
    IDM_SETOPT(handle, CURLOPT_HEADERFUNCTION, headerCallback, errors);
    IDM_SETOPT(handle, CURLOPT_HEADERDATA, &response, errors);
    IDM_SETOPT(handle, CURLOPT_WRITEFUNCTION, writeHttpResponseData, errors);
    // The body string gets the data and the whole response gets the headers, which is why each
    // callback casts its userdata to a different type.
    IDM_SETOPT(handle, CURLOPT_WRITEDATA, &response.body, errors);
    IDM_SETOPT(handle, CURLOPT_URL, request.url.c_str(), errors);
    IDM_SETOPT(handle, CURLOPT_PREREQFUNCTION, curlPrerequest, errors);
    // The handle itself is passed back so that curlPrerequest can read the redirect count and the
    // URL of each request.
    IDM_SETOPT(handle, CURLOPT_PREREQDATA, handle, errors);

    // This sets TLS 1.2 as libcurl's minimum; curlSSLCallback sets the same minimum on the OpenSSL
    // context.
    IDM_SETOPT(handle, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2), errors);
    IDM_SETOPT(handle, CURLOPT_SSL_CTX_FUNCTION, curlSSLCallback, errors);
    // libcurl hands this pointer to curlSSLCallback, which writes the host of the connection into
    // it.
    IDM_SETOPT(handle, CURLOPT_SSL_CTX_DATA, &host, errors);
    // libcurl does not match the host name: the certificate verifier gets it.
    IDM_SETOPT(handle, CURLOPT_SSL_VERIFYHOST, 0L, errors);
    IDM_DEBUG("HttpUtilsImpl::configureRequest", "Get Request Configured");
    return true;
}

bool HttpUtilsImpl::storeCookies(Response& response) {
    curl_slist* list = nullptr;
    // The cookie list holds every cookie the engine knows for this transfer, the ones sent with
    // the request among them, one tab-separated line each.
    if (curl_easy_getinfo(static_cast<CURL*>(curl), CURLINFO_COOKIELIST, &list) != CURLE_OK) {
        IDM_WARNING("HttpUtilsImpl::storeCookies", "failed to get list of cookies");
        return false;
    }
    for (curl_slist* item = list; item; item = item->next)
        response.cookies.emplace_back(item->data);
    curl_slist_free_all(list);
    return true;
}

} // namespace idm
} // namespace fennic
