// A CRL distribution point for tests.
#include <httptest/CrlPublisher.h>
#include <httptest/TestPki.h>

#include <chrono>

namespace httptest {

namespace {

// A stalled answer waits at most this long, so a client that never gives up
// cannot keep the server from stopping for ever.
constexpr std::chrono::seconds kLongestStall{100};

} // namespace

CrlPublisher::CrlPublisher() {
    server_.get(R"(/crl/([^/]+))", [this](const httplib::Request& request,
                                          httplib::Response& response) {
        const std::string name = request.matches[1];
        std::unique_lock<std::mutex> lock(mutex_);
        if (stalled_.count(name))
            released_.wait_for(lock, kLongestStall, [this] { return releasedAll_; });
        auto found = lists_.find(name);
        if (found == lists_.end()) {
            response.status = 404;
            return;
        }
        response.set_content(found->second, "application/pkix-crl");
    });
    started_ = server_.start();
}

CrlPublisher::~CrlPublisher() {
    release();
    server_.stop();
}

std::string CrlPublisher::url(const std::string& name) const {
    return server_.url("/crl/" + name);
}

void CrlPublisher::publish(const std::string& name, X509_CRL* crl) {
    publishBytes(name, TestPki::der(crl));
}

void CrlPublisher::publishBytes(const std::string& name, std::string bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    lists_[name] = std::move(bytes);
}

void CrlPublisher::stall(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    stalled_.insert(name);
}

void CrlPublisher::release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        releasedAll_ = true;
    }
    released_.notify_all();
}

int CrlPublisher::fetches(const std::string& name) const {
    int count = 0;
    for (const RecordedRequest& request : server_.requests())
        count += request.path == "/crl/" + name;
    return count;
}

} // namespace httptest
