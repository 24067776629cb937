// httptest/TrustFiles.h - a test CA and its revocation list as PEM files, for clients that read
// files.
#ifndef HTTPTEST_TLSTESTING_H
#define HTTPTEST_TLSTESTING_H

#include <httptest/HttpTestServer.h>
#include <httptest/TestPki.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace httptest {

// Writes ca.pem and crl.pem of `pki` into a fresh temporary folder, removed
// with the object.
class TrustFiles {
public:
    explicit TrustFiles(const TestPki& pki) {
        char pattern[] = "/tmp/trustfiles.XXXXXX";
        if (mkdtemp(pattern))
            dir_ = pattern;
        authorities_ = dir_ + "/ca.pem";
        revocations_ = dir_ + "/crl.pem";
        std::ofstream(authorities_) << TestPki::pem(pki.ca().certificate.get());
        std::ofstream(revocations_) << TestPki::pem(pki.crl());
    }
    ~TrustFiles() {
        std::remove(authorities_.c_str());
        std::remove(revocations_.c_str());
        std::remove(dir_.c_str());
    }
    TrustFiles(const TrustFiles&) = delete;
    TrustFiles& operator=(const TrustFiles&) = delete;

    const std::string& authorities() const { return authorities_; }
    const std::string& revocations() const { return revocations_; }

private:
    std::string dir_;
    std::string authorities_;
    std::string revocations_;
};

// Serving with the credential.
inline TlsConfig tlsFor(const Credential& credential) {
    TlsConfig tls;
    tls.certificate = credential.certificate.get();
    tls.key = credential.key.get();
    return tls;
}

// An HTTPS server with the credential that closes each connection after its
// answer, so that it stops at once even while clients keep theirs.
inline std::unique_ptr<HttpTestServer> httpsServer(const Credential& credential) {
    auto server = std::make_unique<HttpTestServer>(tlsFor(credential));
    server->http().set_keep_alive_max_count(1);
    return server;
}

} // namespace httptest

#endif // HTTPTEST_TLSTESTING_H
