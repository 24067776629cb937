// A loopback HTTP or HTTPS server for tests, over cpp-httplib.
#include <httptest/HttpTestServer.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <chrono>

// cpp-httplib comes built without ThreadSanitizer, so the hand-over of a
// connection between its threads is only partly seen; the checks of the
// programs that serve with it skip what the library itself does.
extern "C" const char* __tsan_default_suppressions() {
    return "called_from_lib:libcpp-httplib.so\n";
}

namespace httptest {

namespace {

// How long the server waits for a client's next bytes, or to hand it its own.
constexpr std::chrono::seconds kPatience{60};

std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The versions asked for; the client certificate only when a CA is given.
bool setUpContext(SSL_CTX& context, const TlsConfig& tls) {
    if (!tls.certificate || !tls.key)
        return false;
    if (tls.minProtocolVersion < TLS1_2_VERSION) {
        SSL_CTX_set_security_level(&context, 0);
        SSL_CTX_set_cipher_list(&context, "ALL:@SECLEVEL=0");
    }
    if (SSL_CTX_set_min_proto_version(&context, tls.minProtocolVersion) != 1 ||
        SSL_CTX_set_max_proto_version(&context, tls.maxProtocolVersion) != 1)
        return false;
    if (SSL_CTX_use_certificate(&context, tls.certificate) != 1 ||
        SSL_CTX_use_PrivateKey(&context, tls.key) != 1 || SSL_CTX_check_private_key(&context) != 1)
        return false;
    for (X509* intermediate : tls.chain)
        if (SSL_CTX_add1_chain_cert(&context, intermediate) != 1)
            return false;
    // A client that connects again (after the server ended an idle
    // connection, say) offers to resume its session. A server that verifies
    // clients fails such a handshake unless its sessions carry a context of
    // their own: the resumption is then checked, and the session's client
    // certificate still known.
    static const unsigned char kSessionContext[] = "httptest";
    if (SSL_CTX_set_session_id_context(&context, kSessionContext, sizeof kSessionContext - 1) != 1)
        return false;
    if (tls.clientCa) {
        X509_STORE* store = SSL_CTX_get_cert_store(&context);
        if (!store || X509_STORE_add_cert(store, tls.clientCa) != 1)
            return false;
        SSL_CTX_add_client_CA(&context, tls.clientCa);
        int mode = SSL_VERIFY_PEER;
        if (tls.requireClientCertificate)
            mode |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
        SSL_CTX_set_verify(&context, mode, nullptr);
    } else {
        SSL_CTX_set_verify(&context, SSL_VERIFY_NONE, nullptr);
    }
    return true;
}

} // namespace

std::string RecordedRequest::header(const std::string& name) const {
    const std::string wanted = lowerCase(name);
    for (const auto& [key, value] : headers)
        if (lowerCase(key) == wanted)
            return value;
    return "";
}

HttpTestServer::HttpTestServer() : server_(std::make_unique<httplib::Server>()) {}

HttpTestServer::HttpTestServer(const TlsConfig& tls)
    : server_(std::make_unique<httplib::SSLServer>(
          [tls](SSL_CTX& context) { return setUpContext(context, tls); })),
      tls_(true) {}

HttpTestServer::~HttpTestServer() {
    stop();
}

HttpTestServer& HttpTestServer::get(const std::string& pattern, httplib::Server::Handler handler) {
    server_->Get(pattern, recorded(std::move(handler)));
    return *this;
}

HttpTestServer& HttpTestServer::post(const std::string& pattern, httplib::Server::Handler handler) {
    server_->Post(pattern, recorded(std::move(handler)));
    return *this;
}

httplib::Server::Handler HttpTestServer::recorded(httplib::Server::Handler handler) {
    return [this, handler = std::move(handler)](const httplib::Request& request,
                                                httplib::Response& response) {
        record(request);
        handler(request, response);
    };
}

bool HttpTestServer::start(const std::string& address) {
    if (thread_.joinable() || !server_->is_valid())
        return false;
    // cpp-httplib drops a connection whose next bytes (a TLS handshake's
    // included) take more than five seconds; a client on a loaded machine,
    // in a sanitizer build, can take that long. The server waits for it:
    // whether a request is served must not depend on the machine's speed.
    server_->set_read_timeout(kPatience);
    server_->set_write_timeout(kPatience);
    // Bound and listening from here on: clients may connect at once.
    port_ = server_->bind_to_any_port(address);
    if (port_ < 0)
        return false;
    host_ = address.find(':') == std::string::npos ? address : "[" + address + "]";
    listening_ = true;
    thread_ = std::thread([this] {
        server_->listen_after_bind();
        listening_ = false;
    });
    // stop() only reaches a server whose accept loop runs.
    while (!server_->is_running() && listening_)
        std::this_thread::yield();
    return listening_;
}

void HttpTestServer::stop() {
    if (!thread_.joinable())
        return;
    server_->stop();
    thread_.join();
}

std::string HttpTestServer::url(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://" + host_ + ":" + std::to_string(port_) +
           path;
}

std::string HttpTestServer::localhostUrl(const std::string& path) const {
    return std::string(tls_ ? "https" : "http") + "://localhost:" + std::to_string(port_) + path;
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void HttpTestServer::clearRequests() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
}

void HttpTestServer::record(const httplib::Request& request) {
    RecordedRequest recorded;
    recorded.method = request.method;
    recorded.path = request.path;
    const std::size_t question = request.target.find('?');
    if (question != std::string::npos)
        recorded.query = request.target.substr(question + 1);
    for (const auto& [name, value] : request.headers)
        recorded.headers.emplace(name, value);
    recorded.body = request.body;
    if (request.ssl) {
        if (X509* peer = SSL_get1_peer_certificate(request.ssl)) {
            char text[256] = {};
            X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, text,
                                      sizeof text);
            recorded.clientCommonName = text;
            X509_free(peer);
        }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(std::move(recorded));
}

} // namespace httptest
