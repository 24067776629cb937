// Helpers for the certificate tests: the simulated machine's CryptoAPI stores
// filled from the test PKI, fingerprints, and a recording dialog and listener.
#pragma once

#include <fennic/idm/CertificateEventListener.h>
#include <fennic/idm/InvalidCertificateDialog.h>
#include <httptest/TestPki.h>

#include <string>
#include <vector>

namespace idm_test {

// The test program's PKI (IdmTestSupport).
const httptest::TestPki& pki();

// Empties the stores "My", "Root" and "CA".
void clearStores();
// Writes a PEM file into a store: the certificate, the key when given, and a
// CRL when given.
void putInStore(const std::string& store, const std::string& file, X509* certificate,
                EVP_PKEY* key = nullptr, X509_CRL* crl = nullptr);
// Writes a PKCS#12 file (empty password) into a store.
void putPkcs12InStore(const std::string& store, const std::string& file, X509* certificate,
                      EVP_PKEY* key);
// The usual trust: the PKI's CA in "Root" and, with `withCrl`, its CRL in "CA".
void trustPki(bool withCrl = true);
// The SHA-1 fingerprint as upper-case hexadecimal text.
std::string fingerprintOf(X509* certificate);

struct DialogCall {
    std::string kind; // "ask" or "notify"
    std::string certificateName;
    std::string serverName;
    fennic::idm::CertificateError::Error error;
};

class RecordingDialog : public fennic::idm::InvalidCertificateDialog {
public:
    bool answer = true;
    std::vector<DialogCall> calls;

    bool askAcceptCertificate(const std::string& certificateName, const std::string& serverName,
                              fennic::idm::CertificateError::Error error) override {
        calls.push_back({"ask", certificateName, serverName, error});
        return answer;
    }
    void notifyInvalidCertificate(const std::string& certificateName, const std::string& serverName,
                                  fennic::idm::CertificateError::Error error) override {
        calls.push_back({"notify", certificateName, serverName, error});
    }
    int count(const std::string& kind) const {
        int n = 0;
        for (const DialogCall& call : calls)
            n += call.kind == kind;
        return n;
    }
};

class RecordingListener : public fennic::idm::CertificateEventListener {
public:
    std::vector<bool> calls;
    void certificateSelected(bool newCertificate) override { calls.push_back(newCertificate); }
};

} // namespace idm_test
