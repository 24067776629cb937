// httptest/HttpTestServer.h - a loopback HTTP or HTTPS server for tests.
#ifndef HTTPTEST_HTTPTESTSERVER_H
#define HTTPTEST_HTTPTESTSERVER_H

#include <httplib.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httptest {

// How an HTTPS server presents itself and what it asks of clients.
struct TlsConfig {
    X509* certificate = nullptr; // the server's; the server keeps its own reference
    EVP_PKEY* key = nullptr;
    // Sent after the server's own certificate, in this order: the
    // intermediate CAs of its chain.
    std::vector<X509*> chain;
    // When set, the server asks for a client certificate and accepts one that
    // chains to this CA; a client without one is still served unless
    // requireClientCertificate is set.
    X509* clientCa = nullptr;
    bool requireClientCertificate = false;
    // Protocol versions offered (TLS1_2_VERSION ...; 0 for no upper bound).
    // Versions below 1.2 are offered with every cipher OpenSSL still has.
    int minProtocolVersion = TLS1_2_VERSION;
    int maxProtocolVersion = 0;
};

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string path; // without the query
    std::string query;
    std::multimap<std::string, std::string> headers; // names as sent
    std::string body;
    // Common name of the client certificate presented, "" without one.
    std::string clientCommonName;

    // The first value of a header, any letter case of its name; "" when absent.
    std::string header(const std::string& name) const;
};

// Serves 127.0.0.1 (or the loopback address given to start()) on a free
// port from start() until destruction. Routes are
// cpp-httplib handlers, registered before start(); every request that reaches
// a route of get() or post() is recorded, body included, before its handler
// runs. Handlers run on the server's threads.
class HttpTestServer {
public:
    HttpTestServer();                              // plain HTTP
    explicit HttpTestServer(const TlsConfig& tls); // HTTPS
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    HttpTestServer& get(const std::string& pattern, httplib::Server::Handler handler);
    HttpTestServer& post(const std::string& pattern, httplib::Server::Handler handler);
    // The underlying server, for anything else cpp-httplib offers.
    httplib::Server& http() { return *server_; }

    // Binds a free port of `address` and starts serving; false when it could
    // not (an IPv6 address on a machine without IPv6, say).
    bool start(const std::string& address = "127.0.0.1");
    void stop();

    int port() const { return port_; }
    bool tls() const { return tls_; }
    // "http://127.0.0.1:<port>" (the address served, an IPv6 one in
    // brackets) or "https://..." followed by `path`.
    std::string url(const std::string& path = "/") const;
    // The same with the host name "localhost".
    std::string localhostUrl(const std::string& path = "/") const;

    std::vector<RecordedRequest> requests() const;
    void clearRequests();

private:
    httplib::Server::Handler recorded(httplib::Server::Handler handler);
    void record(const httplib::Request& request);

    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    std::string host_ = "127.0.0.1"; // as URLs write it
    int port_ = -1;
    std::atomic<bool> listening_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

} // namespace httptest

#endif // HTTPTEST_HTTPTESTSERVER_H
