// Helpers shared by the identity library's tests: a private log folder with
// debug lines on, libcurl set up, the test PKI, recording verifiers, and the
// check that no log line holds a secret a case used.
#pragma once

#include <fennic/idm/HttpUtils.h>
#include <fennic/idm/HttpUtilsImpl.h>
#include <httptest/HttpTestServer.h>
#include <httptest/TestPki.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace idm_test {

// One PKI per test program; making keys is the slow part.
const httptest::TestPki& pki();

// A secret a case used (a password, a Negotiate token, a form's token, a
// session key): when the program ends, no line it logged may hold one.
void usedSecret(const std::string& value);

// HTTPS server settings with the PKI's server certificate; client
// certificates of the PKI's CA are asked for but not required.
httptest::TlsConfig serverTls();

// Answers with a fixed verdict and records what it was asked.
class RecordingVerifier : public fennic::idm::HttpUtils::CertVerifier {
public:
    explicit RecordingVerifier(bool verdict = true) : verdict(verdict) {}

    bool verifyCertificate(X509* certificate, const std::string& host) override {
        std::lock_guard<std::mutex> lock(mutex);
        hosts.push_back(host);
        subjects.push_back(httptest::TestPki::commonName(certificate));
        threads.push_back(std::this_thread::get_id());
        return verdict;
    }

    std::vector<std::string> seenHosts() const {
        std::lock_guard<std::mutex> lock(mutex);
        return hosts;
    }
    std::vector<std::string> seenSubjects() const {
        std::lock_guard<std::mutex> lock(mutex);
        return subjects;
    }
    std::vector<std::thread::id> seenThreads() const {
        std::lock_guard<std::mutex> lock(mutex);
        return threads;
    }

private:
    const bool verdict;
    mutable std::mutex mutex;
    std::vector<std::string> hosts;
    std::vector<std::string> subjects;
    std::vector<std::thread::id> threads;
};

// Checks the chain, validity, revocation and host against the test PKI, as a
// host's certificate manager would against its trust store.
class PkiVerifier : public fennic::idm::HttpUtils::CertVerifier {
public:
    bool verifyCertificate(X509* certificate, const std::string& host) override {
        return pki().verify(certificate, host) == 0;
    }
};

} // namespace idm_test
