// The request engine: one worker thread drives every request through a curl multi handle.
#include <mtgwebcall/HttpRequest.h>

#include <windows.h>

#include <curl/curl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct session_context {
    std::string url;
    curl_slist* headers = nullptr;
    std::string body;
    int flags = 0;
    http_completion_t completion;
    void* owner = nullptr;
    http_method_t method = HTTP_METHOD_GET;
    unsigned long passThrough = 0;

    CURL* easy = nullptr;
    char errorText[CURL_ERROR_SIZE] = {};
    std::string response;
    long status = 0;
    long error = HTTP_ERROR_NONE;
    bool tooLarge = false; // the body passed kMaxResponseBytes
    std::atomic<bool> cancelled{false};
    std::atomic<bool> completed{false};
    // Who still holds the context; under ownershipLock().
    bool autoDelete = false;
    bool callerDone = false; // free_http_context was called
    bool engineDone = false; // the completion has returned

    ~session_context() {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headers);
    }
};

namespace {

// A larger response body fails the request: a server that never ends its
// answer cannot make the helper hold all of it.
constexpr size_t kMaxResponseBytes = size_t(16) << 20;

struct Trust {
    std::mutex lock;
    std::string authorities;
    std::string revocations;
};

// Guards the ownership flags of every context: the worker may not touch a
// context after its completion unless the caller still owns it.
std::mutex& ownershipLock() {
    static std::mutex* const lock = new std::mutex; // used until the process ends
    return *lock;
}

Trust& trust() {
    static Trust* const state = new Trust; // read by requests until the process ends
    return *state;
}

std::string toUtf8(const wchar_t* text) {
    int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (needed <= 1)
        return {};
    std::string out(size_t(needed), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), needed, nullptr, nullptr);
    out.resize(size_t(needed - 1)); // without the terminating zero
    return out;
}

bool startsWithNoCase(const std::string& text, const char* prefix) {
    size_t length = std::strlen(prefix);
    if (text.size() < length)
        return false;
    for (size_t i = 0; i < length; ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i])
            return false;
    }
    return true;
}

// libcurl's verification result before the chain has been checked (it
// starts as "not X509_V_OK"); it stays so when the host name check, which
// libcurl runs before storing the chain's result, refuses the peer.
constexpr long kVerifyResultUnset = 1;

long certificateError(long verifyResult) {
    switch (verifyResult) {
    case X509_V_OK:
    case kVerifyResultUnset:
        // The chain was not refused: libcurl's own host name check was.
        return HTTP_ERROR_CERT_CN_INVALID;
    case X509_V_ERR_CERT_REVOKED:
        return HTTP_ERROR_CERT_REVOKED;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return HTTP_ERROR_CERT_DATE_INVALID;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
        return HTTP_ERROR_CERT_CN_INVALID;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_CHAIN_TOO_LONG:
        return HTTP_ERROR_INVALID_CA;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
        return HTTP_ERROR_CERT_NO_REV;
    default:
        return HTTP_ERROR_CERT_ERRORS;
    }
}

long requestError(CURLcode code, CURL* easy) {
    switch (code) {
    case CURLE_OK:
        return HTTP_ERROR_NONE;
    case CURLE_PEER_FAILED_VERIFICATION: {
        long verifyResult = X509_V_OK;
        curl_easy_getinfo(easy, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
        return certificateError(verifyResult);
    }
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
        return HTTP_ERROR_SECURE_CHANNEL;
    case CURLE_OPERATION_TIMEDOUT:
        return HTTP_ERROR_TIMEOUT;
    case CURLE_URL_MALFORMAT:
        return HTTP_ERROR_INVALID_URL;
    case CURLE_UNSUPPORTED_PROTOCOL:
        return HTTP_ERROR_UNRECOGNIZED_SCHEME;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return HTTP_ERROR_NAME_NOT_RESOLVED;
    case CURLE_COULDNT_CONNECT:
        return HTTP_ERROR_CANNOT_CONNECT;
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return HTTP_ERROR_CONNECTION_ABORTED;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_HTTP2:
        return HTTP_ERROR_INVALID_SERVER_RESPONSE;
    default:
        return HTTP_ERROR_INTERNAL;
    }
}

size_t writeBody(char* data, size_t size, size_t count, void* user) {
    auto* context = static_cast<session_context*>(user);
    if (context->cancelled.load())
        return 0; // aborts the transfer
    const size_t n = size * count;
    if (context->response.size() + n > kMaxResponseBytes) {
        context->tooLarge = true;
        return 0; // ends the transfer with a write error
    }
    context->response.append(data, n);
    return n;
}

bool configure(session_context* context) {
    CURL* easy = curl_easy_init();
    if (!easy)
        return false;
    context->easy = easy;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, context->url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PRIVATE, static_cast<void*>(context));
    set(CURLOPT_ERRORBUFFER, context->errorText);
    set(CURLOPT_WRITEFUNCTION, writeBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(context));
    set(CURLOPT_CONNECTTIMEOUT, 30L);
    set(CURLOPT_TIMEOUT, 120L);
    set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(kMaxResponseBytes));
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    {
        Trust& anchors = trust();
        std::lock_guard<std::mutex> guard(anchors.lock);
        if (!anchors.authorities.empty()) {
            set(CURLOPT_CAINFO, anchors.authorities.c_str());
            set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
        }
        if (!anchors.revocations.empty())
            set(CURLOPT_CRLFILE, anchors.revocations.c_str());
    }
    if (context->headers)
        set(CURLOPT_HTTPHEADER, context->headers);
    if (context->method == HTTP_METHOD_POST) {
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(context->body.size()));
        set(CURLOPT_POSTFIELDS, context->body.c_str());
    } else {
        set(CURLOPT_HTTPGET, 1L);
    }
    return ok;
}

// Runs every request on one thread. Requests are handed over under the lock
// and the worker is woken; everything else is the worker's alone.
class Engine {
public:
    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        multi_ = curl_multi_init();
        worker_ = std::thread([this] { run(); });
    }
    ~Engine() {
        {
            std::lock_guard<std::mutex> guard(lock_);
            stopping_ = true;
        }
        curl_multi_wakeup(multi_);
        worker_.join();
        curl_multi_cleanup(multi_);
    }

    void submit(session_context* context) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            incoming_.push_back(context);
        }
        curl_multi_wakeup(multi_);
    }

    void wake() { curl_multi_wakeup(multi_); }

private:
    void finish(session_context* context, long error) {
        curl_multi_remove_handle(multi_, context->easy);
        context->error = error;
        if (error != HTTP_ERROR_NONE)
            context->response.clear();
        else
            curl_easy_getinfo(context->easy, CURLINFO_RESPONSE_CODE, &context->status);
        context->completed = true;
        http_completion_t completion = std::move(context->completion);
        if (completion)
            completion(context->status, context);
        bool release;
        {
            std::lock_guard<std::mutex> guard(ownershipLock());
            context->engineDone = true;
            release = context->autoDelete || context->callerDone;
        }
        if (release)
            delete context;
    }

    void run() {
        std::vector<session_context*> active;
        for (;;) {
            bool stopping;
            {
                std::lock_guard<std::mutex> guard(lock_);
                stopping = stopping_;
                for (session_context* context : incoming_) {
                    curl_multi_add_handle(multi_, context->easy);
                    active.push_back(context);
                }
                incoming_.clear();
            }
            for (size_t i = 0; i < active.size();) {
                session_context* context = active[i];
                if (stopping || context->cancelled.load()) {
                    active.erase(active.begin() + long(i));
                    finish(context, HTTP_ERROR_CANCELLED);
                } else {
                    ++i;
                }
            }
            if (stopping)
                return;
            int running = 0;
            curl_multi_perform(multi_, &running);
            int left = 0;
            while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
                if (message->msg != CURLMSG_DONE)
                    continue;
                void* user = nullptr;
                curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &user);
                auto* context = static_cast<session_context*>(user);
                CURLcode code = message->data.result;
                active.erase(std::find(active.begin(), active.end(), context));
                long error = context->cancelled.load() ? long(HTTP_ERROR_CANCELLED)
                             : context->tooLarge || code == CURLE_FILESIZE_EXCEEDED
                                 ? long(HTTP_ERROR_INVALID_SERVER_RESPONSE)
                                 : requestError(code, context->easy);
                finish(context, error);
            }
            curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
        }
    }

    std::mutex lock_;
    std::vector<session_context*> incoming_;
    bool stopping_ = false;
    CURLM* multi_ = nullptr;
    std::thread worker_;
};

Engine& engine() {
    static Engine instance;
    return instance;
}

} // namespace

session_context* invoke2(const wchar_t* url, const wchar_t* headers, const char* body,
                         int bodyLength, int flags, http_completion_t completion, void* owner,
                         http_method_t method, unsigned long passThrough) {
    if (!url || !*url || bodyLength < 0 || (bodyLength > 0 && !body))
        return nullptr;
    if (method != HTTP_METHOD_GET && method != HTTP_METHOD_POST)
        return nullptr;
    auto* context = new session_context;
    context->url = toUtf8(url);
    if (!startsWithNoCase(context->url, "https://") && !startsWithNoCase(context->url, "http://")) {
        delete context;
        return nullptr;
    }
    if (headers) {
        std::string lines = toUtf8(headers);
        size_t from = 0;
        while (from < lines.size()) {
            size_t end = lines.find("\r\n", from);
            std::string line = lines.substr(from, end == std::string::npos ? end : end - from);
            if (!line.empty())
                context->headers = curl_slist_append(context->headers, line.c_str());
            from = end == std::string::npos ? lines.size() : end + 2;
        }
    }
    if (bodyLength > 0)
        context->body.assign(body, size_t(bodyLength));
    context->flags = flags;
    context->completion = std::move(completion);
    context->owner = owner;
    context->method = method;
    context->passThrough = passThrough;
    if (!configure(context)) {
        delete context;
        return nullptr;
    }
    engine().submit(context);
    return context;
}

void set_auto_delete(session_context* context, bool autoDelete) {
    if (!context)
        return;
    bool release;
    {
        std::lock_guard<std::mutex> guard(ownershipLock());
        context->autoDelete = autoDelete;
        release = autoDelete && context->engineDone;
    }
    if (release)
        delete context;
}

void free_http_context(session_context* context) {
    if (!context)
        return;
    bool release;
    {
        std::lock_guard<std::mutex> guard(ownershipLock());
        context->callerDone = true;
        release = context->engineDone;
    }
    if (release)
        delete context;
}

const char* get_response_data(session_context* context, int& length) {
    length = 0;
    if (!context || context->response.empty())
        return nullptr;
    length = int(std::min(context->response.size(), size_t(INT32_MAX)));
    return context->response.data();
}

long get_http_error(session_context* context) {
    return context ? context->error : long(HTTP_ERROR_INTERNAL);
}

void* get_http_owner(session_context* context) {
    return context ? context->owner : nullptr;
}

unsigned long get_http_pass_through(session_context* context) {
    return context ? context->passThrough : 0;
}

bool cancel_http_request(session_context* context) {
    if (!context || context->completed.load())
        return false;
    context->cancelled = true;
    engine().wake();
    return true;
}

void mtgwebcall_set_trust(const char* authorityFile, const char* revocationFile) {
    Trust& anchors = trust();
    std::lock_guard<std::mutex> guard(anchors.lock);
    anchors.authorities = authorityFile ? authorityFile : "";
    anchors.revocations = revocationFile ? revocationFile : "";
}
