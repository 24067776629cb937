// httptest/TrustFiles.h - a test CA and its revocation list as PEM files, for clients that read
// files.
#ifndef HTTPTEST_TRUSTFILES_H
#define HTTPTEST_TRUSTFILES_H

#include <httptest/TestPki.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

} // namespace httptest

#endif // HTTPTEST_TRUSTFILES_H
