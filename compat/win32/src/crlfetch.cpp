// Revocation lists retrieved from distribution points over libcurl, kept for the process.
#include "internal/crlfetch.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <map>
#include <mutex>
#include <string>

namespace win32::crl {

namespace {

// Distribution points looked at per certificate: a certificate cannot make
// the engine wait for more than these.
constexpr int kMaxPointsPerCertificate = 4;
constexpr long kMaxRedirects = 3;

// Lists by URL, each with its own reference; kept until the process ends.
std::mutex& cacheLock() {
    static auto* lock = new std::mutex;
    return *lock;
}
std::map<std::string, X509_CRL*>& cache() {
    static auto* lists = new std::map<std::string, X509_CRL*>;
    return *lists;
}

// The engine holds its own reference on libcurl's global state, so that a
// host that cleans up its own use of libcurl does not pull it from under a
// retrieval.
bool curlReady() {
    static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
    return ready;
}

bool isHttpUrl(const std::string& url) {
    static const char prefix[] = "http://";
    if (url.size() <= sizeof prefix - 1)
        return false;
    for (size_t i = 0; i < sizeof prefix - 1; ++i)
        if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i])
            return false;
    return true;
}

std::vector<std::string> httpDistributionPoints(X509* certificate) {
    std::vector<std::string> urls;
    auto* points = static_cast<CRL_DIST_POINTS*>(
        X509_get_ext_d2i(certificate, NID_crl_distribution_points, nullptr, nullptr));
    for (int i = 0; points && i < sk_DIST_POINT_num(points); ++i) {
        const DIST_POINT* point = sk_DIST_POINT_value(points, i);
        if (!point->distpoint || point->distpoint->type != 0)
            continue; // only full names say where the list lies
        const GENERAL_NAMES* names = point->distpoint->name.fullname;
        for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
            if (name->type != GEN_URI)
                continue;
            const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
            std::string url(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                            static_cast<size_t>(ASN1_STRING_length(uri)));
            if (isHttpUrl(url) && url.find('\0') == std::string::npos &&
                urls.size() < kMaxPointsPerCertificate)
                urls.push_back(std::move(url));
        }
    }
    CRL_DIST_POINTS_free(points);
    return urls;
}

bool isCurrent(const X509_CRL* list) {
    const ASN1_TIME* next = X509_CRL_get0_nextUpdate(list);
    return !next || X509_cmp_current_time(next) > 0;
}

size_t collectBytes(char* data, size_t size, size_t count, void* user) {
    auto* bytes = static_cast<std::string*>(user);
    const size_t n = size * count;
    if (bytes->size() + n > kMaxCrlBytes)
        return 0; // ends the transfer: the list is not used
    bytes->append(data, n);
    return n;
}

// The list at `url` (DER, or PEM as some publishers serve it); null when it
// could not be had within `timeoutMs`.
X509_CRL* download(const std::string& url, long timeoutMs) {
    if (!curlReady())
        return nullptr;
    CURL* easy = curl_easy_init();
    if (!easy)
        return nullptr;
    std::string bytes;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, kMaxRedirects);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FAILONERROR, 1L);
    set(CURLOPT_TIMEOUT_MS, timeoutMs);
    set(CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxCrlBytes));
    set(CURLOPT_WRITEFUNCTION, collectBytes);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&bytes));
    ok = ok && curl_easy_perform(easy) == CURLE_OK;
    curl_easy_cleanup(easy);
    if (!ok || bytes.empty())
        return nullptr;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    X509_CRL* list = d2i_X509_CRL(nullptr, &p, static_cast<long>(bytes.size()));
    if (!list) {
        BIO* text = BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size()));
        list = text ? PEM_read_bio_X509_CRL(text, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(text);
    }
    return list;
}

X509_CRL* cached(const std::string& url) {
    std::lock_guard<std::mutex> lock(cacheLock());
    auto found = cache().find(url);
    if (found == cache().end() || !isCurrent(found->second))
        return nullptr;
    X509_CRL_up_ref(found->second);
    return found->second;
}

void keep(const std::string& url, X509_CRL* list) {
    X509_CRL_up_ref(list);
    std::lock_guard<std::mutex> lock(cacheLock());
    X509_CRL*& slot = cache()[url];
    X509_CRL_free(slot);
    slot = list;
}

} // namespace

Budget::Budget(unsigned long timeoutMs, bool accumulative)
    : timeout_(timeoutMs ? timeoutMs : kDefaultTimeoutMs), accumulative_(accumulative),
      deadline_(std::chrono::steady_clock::now() + timeout_) {}

long Budget::startRetrieval() {
    if (!accumulative_)
        return static_cast<long>(timeout_.count());
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

std::vector<X509_CRL*> fromDistributionPoints(X509* certificate, Budget& budget) {
    for (const std::string& url : httpDistributionPoints(certificate)) {
        if (X509_CRL* list = cached(url))
            return {list};
        const long timeoutMs = budget.startRetrieval();
        if (timeoutMs <= 0)
            break;
        if (X509_CRL* list = download(url, timeoutMs)) {
            keep(url, list);
            return {list};
        }
    }
    return {};
}

} // namespace win32::crl
