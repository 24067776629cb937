// MultiHttpClient over libcurl's multi interface: requests are queued under
// the client's lock and handed to its worker thread, which alone touches the
// libcurl handles and reports every outcome with no lock held.
#include "CurlMultiHttpClient.h"

#include <fennic/http/EdgePolicy.h>
#include <fennic/http/HttpClientListener.h>

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <strings.h>
#include <vector>

namespace fennic::http {

namespace {

// Ids are unique in the process, whichever client hands them out.
std::atomic<int> nextRequestId{1};

int allocateRequestId() {
    for (;;) {
        int id = nextRequestId.fetch_add(1);
        if (id > 0)
            return id;
        nextRequestId.store(1); // wrapped after 2^31 requests
    }
}

void initialiseCurl() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A Windows-style path as the kernel takes it.
std::string kernelPath(std::string path) {
    for (char& c : path)
        if (c == '\\')
            c = '/';
    return path;
}

std::string trimmed(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos)
        return std::string();
    const size_t last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

} // namespace

// One request from queueing to its report.
struct Transfer {
    int id = 0;
    uint64_t generation = 0;
    std::shared_ptr<Request> request;
    std::shared_ptr<HttpClientListener> listener;

    // Downloads: the file asked for and the scratch file written first.
    std::string targetPath;
    std::string scratchPath;
    int fd = -1;

    CURL* easy = nullptr;
    curl_slist* headerList = nullptr;
    std::string body;
    long long received = 0;
    long long limit = 0;
    bool tooLarge = false;
    bool fileFailed = false;
    curl_off_t lastReported = -1;
    std::shared_ptr<ResponseHeaders> headers = std::make_shared<ResponseHeaders>();

    ~Transfer() {
        if (easy)
            curl_easy_cleanup(easy);
        curl_slist_free_all(headerList);
        discardScratch();
    }

    void discardScratch() {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
        if (!scratchPath.empty()) {
            unlink(scratchPath.c_str());
            scratchPath.clear();
        }
    }
};

// What the worker reports once it holds no lock.
using Report = std::function<void()>;

class CurlEngine {
public:
    CurlEngine() {
        initialiseCurl();
        multi_ = curl_multi_init();
    }
    ~CurlEngine() {
        active_.clear(); // the easy handles leave the multi handle first
        curl_multi_cleanup(multi_);
    }

    std::mutex mutex;
    std::deque<std::unique_ptr<Transfer>> incoming;
    uint64_t generation = 0; // raised by every cancelAllRequests
    bool shuttingDown = false;
    bool pipelining = true;
    std::shared_ptr<common::Policy> edgePolicy = EdgePolicy::USE_EDGE_IF_REQUIRED_POLICY;

    int queue(std::unique_ptr<Transfer> transfer, int* requestId) {
        std::lock_guard<std::mutex> lock(mutex);
        if (shuttingDown)
            return ESHUTDOWN;
        transfer->id = allocateRequestId();
        transfer->generation = generation;
        *requestId = transfer->id;
        incoming.push_back(std::move(transfer));
        curl_multi_wakeup(multi_);
        return 0;
    }

    void wake() { curl_multi_wakeup(multi_); }

    void run();

private:
    bool start(Transfer& transfer);
    void finish(std::unique_ptr<Transfer> transfer, CURLcode result, std::vector<Report>& reports);
    void remove(CURL* easy);

    static size_t writeBody(char* data, size_t size, size_t count, void* context);
    static size_t writeHeader(char* data, size_t size, size_t count, void* context);
    static int progress(void* context, curl_off_t expected, curl_off_t received, curl_off_t,
                        curl_off_t);

    CURLM* multi_;
    std::map<CURL*, std::unique_ptr<Transfer>> active_;
    bool pipeliningApplied_ = true;
};

namespace {

Report failure(const std::shared_ptr<HttpClientListener>& listener, int id, int status) {
    return [listener, id, status] {
        if (listener)
            listener->onRequestFailure(id, status);
    };
}

} // namespace

size_t CurlEngine::writeBody(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const size_t bytes = size * count;
    transfer->received += static_cast<long long>(bytes);
    if (transfer->received > transfer->limit) {
        transfer->tooLarge = true;
        return 0;
    }
    if (transfer->fd < 0) {
        transfer->body.append(data, bytes);
        return bytes;
    }
    size_t done = 0;
    while (done < bytes) {
        ssize_t n = write(transfer->fd, data + done, bytes - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            transfer->fileFailed = true;
            return 0;
        }
        done += static_cast<size_t>(n);
    }
    return bytes;
}

size_t CurlEngine::writeHeader(char* data, size_t size, size_t count, void* context) {
    auto* transfer = static_cast<Transfer*>(context);
    const std::string line(data, size * count);
    // A new status line (a redirect or an interim response) starts over.
    if (line.compare(0, 5, "HTTP/") == 0) {
        transfer->headers->clear();
    } else {
        const size_t colon = line.find(':');
        if (colon != std::string::npos && colon > 0)
            transfer->headers->emplace_back(trimmed(line.substr(0, colon)),
                                            trimmed(line.substr(colon + 1)));
    }
    return size * count;
}

int CurlEngine::progress(void* context, curl_off_t expected, curl_off_t received, curl_off_t,
                         curl_off_t) {
    auto* transfer = static_cast<Transfer*>(context);
    if (received != transfer->lastReported && transfer->listener) {
        transfer->lastReported = received;
        transfer->listener->onProgressUpdated(transfer->id, static_cast<double>(expected),
                                              static_cast<double>(received));
    }
    return 0;
}

bool CurlEngine::start(Transfer& transfer) {
    const std::shared_ptr<HttpRequestOptions> options = transfer.request->getOptions();
    CURL* easy = curl_easy_init();
    if (!easy)
        return false;
    transfer.easy = easy;
    transfer.limit = options->maxResponseBytes;
    bool ok = true;
    auto set = [&](CURLoption option, auto value) {
        ok = ok && curl_easy_setopt(easy, option, value) == CURLE_OK;
    };
    set(CURLOPT_URL, transfer.request->getUrl().c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https,file");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 1L);
    set(CURLOPT_MAXREDIRS, 5L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    set(CURLOPT_SSLVERSION, long(CURL_SSLVERSION_TLSv1_2));
    if (!options->caFile.empty())
        set(CURLOPT_CAINFO, options->caFile.c_str());
    set(CURLOPT_CONNECTTIMEOUT, options->connectTimeoutSeconds);
    set(CURLOPT_LOW_SPEED_LIMIT, 1L);
    set(CURLOPT_LOW_SPEED_TIME, options->lowSpeedSeconds);
    set(CURLOPT_MAXFILESIZE_LARGE, curl_off_t(options->maxResponseBytes));
    set(CURLOPT_WRITEFUNCTION, &CurlEngine::writeBody);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
    set(CURLOPT_HEADERFUNCTION, &CurlEngine::writeHeader);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
    set(CURLOPT_NOPROGRESS, 0L);
    set(CURLOPT_XFERINFOFUNCTION, &CurlEngine::progress);
    set(CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
    set(CURLOPT_PRIVATE, static_cast<void*>(&transfer));

    if (const std::shared_ptr<Proxy> proxy = transfer.request->getProxy()) {
        set(CURLOPT_PROXY, proxy->getProxyServer().c_str());
        std::string bypass;
        for (const std::string& address : proxy->getBypassAddresses())
            bypass += (bypass.empty() ? "" : ",") + address;
        set(CURLOPT_NOPROXY, bypass.c_str());
    } else if (!transfer.request->usesSystemProxy()) {
        set(CURLOPT_PROXY, ""); // no proxy, whatever the environment says
    }

    if (options->headers)
        for (const auto& [name, value] : *options->headers) {
            const std::string line = name + ": " + value;
            curl_slist* list = curl_slist_append(transfer.headerList, line.c_str());
            if (!list)
                return false;
            transfer.headerList = list;
        }
    if (transfer.headerList)
        set(CURLOPT_HTTPHEADER, transfer.headerList);

    switch (options->method) {
    case HttpRequestOptions::METHOD_GET:
        set(CURLOPT_HTTPGET, 1L);
        break;
    case HttpRequestOptions::METHOD_POST:
        set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(options->body.size()));
        set(CURLOPT_COPYPOSTFIELDS, options->body.c_str());
        break;
    case HttpRequestOptions::METHOD_OPTIONS:
        set(CURLOPT_CUSTOMREQUEST, "OPTIONS");
        if (!options->body.empty()) {
            set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(options->body.size()));
            set(CURLOPT_COPYPOSTFIELDS, options->body.c_str());
        }
        break;
    default:
        return false;
    }
    return ok && curl_multi_add_handle(multi_, easy) == CURLM_OK;
}

void CurlEngine::finish(std::unique_ptr<Transfer> transfer, CURLcode result,
                        std::vector<Report>& reports) {
    const int id = transfer->id;
    std::shared_ptr<HttpClientListener> listener = transfer->listener;
    if (result != CURLE_OK) {
        const int status = transfer->tooLarge || result == CURLE_FILESIZE_EXCEEDED
                               ? RequestStatus::TOO_LARGE
                           : transfer->fileFailed               ? RequestStatus::FILE_FAILED
                           : result == CURLE_OPERATION_TIMEDOUT ? RequestStatus::TIMED_OUT
                                                                : RequestStatus::TRANSPORT_FAILED;
        reports.push_back(failure(listener, id, status));
        return; // the scratch file goes with the transfer
    }
    long code = 0;
    curl_easy_getinfo(transfer->easy, CURLINFO_RESPONSE_CODE, &code);
    const char* scheme = nullptr;
    curl_easy_getinfo(transfer->easy, CURLINFO_SCHEME, &scheme);
    const bool fileRead = scheme && strcasecmp(scheme, "file") == 0;

    if (transfer->fd >= 0) {
        // Only a complete, successful body replaces the file asked for.
        const bool succeeded = fileRead || code == 200;
        bool written = fsync(transfer->fd) == 0;
        written = close(transfer->fd) == 0 && written;
        transfer->fd = -1;
        if (succeeded) {
            if (!written ||
                rename(transfer->scratchPath.c_str(), transfer->targetPath.c_str()) != 0) {
                reports.push_back(failure(listener, id, RequestStatus::FILE_FAILED));
                return;
            }
            transfer->scratchPath.clear();
        }
    }
    Response response;
    response.requestId = id;
    response.statusCode = static_cast<int>(code);
    response.headers = transfer->headers;
    response.body = std::move(transfer->body);
    reports.push_back([listener, response = std::move(response)]() mutable {
        if (listener)
            listener->onResponseReceived(std::move(response));
    });
}

void CurlEngine::remove(CURL* easy) {
    curl_multi_remove_handle(multi_, easy);
}

void CurlEngine::run() {
    for (;;) {
        std::deque<std::unique_ptr<Transfer>> arrived;
        uint64_t currentGeneration;
        bool stopping;
        bool wantPipelining;
        {
            std::lock_guard<std::mutex> lock(mutex);
            arrived.swap(incoming);
            currentGeneration = generation;
            stopping = shuttingDown;
            wantPipelining = pipelining;
        }
        std::vector<Report> reports;
        if (stopping) {
            // The client is gone: nobody is told any more.
            for (auto& [easy, transfer] : active_)
                remove(easy);
            active_.clear();
            return;
        }
        for (auto it = active_.begin(); it != active_.end();) {
            if (it->second->generation < currentGeneration) {
                remove(it->first);
                reports.push_back(
                    failure(it->second->listener, it->second->id, RequestStatus::CANCELLED));
                it = active_.erase(it);
            } else {
                ++it;
            }
        }
        if (wantPipelining != pipeliningApplied_) {
            curl_multi_setopt(multi_, CURLMOPT_PIPELINING,
                              wantPipelining ? CURLPIPE_MULTIPLEX : CURLPIPE_NOTHING);
            pipeliningApplied_ = wantPipelining;
        }
        for (std::unique_ptr<Transfer>& transfer : arrived) {
            if (transfer->generation < currentGeneration) {
                reports.push_back(
                    failure(transfer->listener, transfer->id, RequestStatus::CANCELLED));
            } else if (!start(*transfer)) {
                if (transfer->easy)
                    remove(transfer->easy);
                reports.push_back(
                    failure(transfer->listener, transfer->id, RequestStatus::TRANSPORT_FAILED));
            } else {
                CURL* easy = transfer->easy;
                active_[easy] = std::move(transfer);
            }
        }

        int running = 0;
        curl_multi_perform(multi_, &running);
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
            if (message->msg != CURLMSG_DONE)
                continue;
            CURL* easy = message->easy_handle;
            const CURLcode result = message->data.result;
            auto found = active_.find(easy);
            if (found == active_.end())
                continue;
            std::unique_ptr<Transfer> transfer = std::move(found->second);
            active_.erase(found);
            remove(easy);
            finish(std::move(transfer), result, reports);
        }

        for (Report& report : reports)
            report();
        reports.clear();

        curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
}

CurlMultiHttpClient::CurlMultiHttpClient() : engine_(std::make_shared<CurlEngine>()) {
    worker_ = std::thread([engine = engine_] { engine->run(); });
}

CurlMultiHttpClient::~CurlMultiHttpClient() {
    {
        std::lock_guard<std::mutex> lock(engine_->mutex);
        engine_->shuttingDown = true;
        engine_->incoming.clear();
    }
    engine_->wake();
    // A listener may drop the last reference from the worker itself.
    if (worker_.get_id() == std::this_thread::get_id())
        worker_.detach();
    else
        worker_.join();
}

void CurlMultiHttpClient::setEdgePolicy(std::shared_ptr<common::Policy> policy) {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    engine_->edgePolicy = std::move(policy);
}

std::shared_ptr<common::Policy> CurlMultiHttpClient::getEdgePolicy() {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    return engine_->edgePolicy;
}

void CurlMultiHttpClient::disablePipelining() {
    {
        std::lock_guard<std::mutex> lock(engine_->mutex);
        engine_->pipelining = false;
    }
    engine_->wake();
}

bool CurlMultiHttpClient::isPipeliningEnabled() {
    std::lock_guard<std::mutex> lock(engine_->mutex);
    return engine_->pipelining;
}

namespace {

bool validRequest(const std::shared_ptr<Request>& request, int* requestId) {
    if (!request || !requestId || request->getUrl().empty())
        return false;
    const int method = request->getOptions()->method;
    return method == HttpRequestOptions::METHOD_GET || method == HttpRequestOptions::METHOD_POST ||
           method == HttpRequestOptions::METHOD_OPTIONS;
}

} // namespace

int CurlMultiHttpClient::queueRequest(std::shared_ptr<Request> request, int* requestId) {
    if (!validRequest(request, requestId))
        return EINVAL;
    auto transfer = std::make_unique<Transfer>();
    transfer->listener = request->getListener();
    transfer->request = std::move(request);
    return engine_->queue(std::move(transfer), requestId);
}

int CurlMultiHttpClient::queueDownload(std::shared_ptr<Request> request, int* requestId,
                                       const std::string& filePath) {
    if (!validRequest(request, requestId) || filePath.empty())
        return EINVAL;
    auto transfer = std::make_unique<Transfer>();
    transfer->targetPath = kernelPath(filePath);
    // A fresh scratch name beside the target: never an existing file or a
    // link planted under the name.
    static std::atomic<unsigned> scratchCounter{0};
    char suffix[48];
    std::snprintf(suffix, sizeof suffix, ".%d.%u.part", static_cast<int>(getpid()),
                  scratchCounter.fetch_add(1));
    const std::string scratch = transfer->targetPath + suffix;
    int fd;
    do
        fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno;
    transfer->fd = fd;
    transfer->scratchPath = scratch;
    transfer->listener = request->getListener();
    transfer->request = std::move(request);
    return engine_->queue(std::move(transfer), requestId);
}

void CurlMultiHttpClient::cancelAllRequests() {
    {
        std::lock_guard<std::mutex> lock(engine_->mutex);
        ++engine_->generation;
    }
    engine_->wake();
}

} // namespace fennic::http
