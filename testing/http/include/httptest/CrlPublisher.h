// httptest/CrlPublisher.h - a CA's CRL distribution point for tests: revocation lists served
// over plain HTTP.
#ifndef HTTPTEST_CRLPUBLISHER_H
#define HTTPTEST_CRLPUBLISHER_H

#include <httptest/HttpTestServer.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace httptest {

// Serves "/crl/<name>" on a loopback port from construction on: the bytes
// published under the name (404 for a name never published). A stalled name
// is answered only after release(), which the destructor also does; after
// release() no name stalls.
class CrlPublisher {
public:
    CrlPublisher();
    ~CrlPublisher();
    CrlPublisher(const CrlPublisher&) = delete;
    CrlPublisher& operator=(const CrlPublisher&) = delete;

    bool started() const { return started_; }
    // The distribution point's URL for a name, to put into certificates.
    std::string url(const std::string& name) const;

    void publish(const std::string& name, X509_CRL* crl); // DER
    void publishBytes(const std::string& name, std::string bytes);
    void stall(const std::string& name);
    void release();

    // Requests received for the name so far.
    int fetches(const std::string& name) const;

private:
    HttpTestServer server_;
    bool started_ = false;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool releasedAll_ = false;
    std::map<std::string, std::string> lists_;
    std::set<std::string> stalled_;
};

} // namespace httptest

#endif // HTTPTEST_CRLPUBLISHER_H
