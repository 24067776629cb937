// httptest/TestPki.h - a throw-away certificate authority for tests that speak TLS.
#ifndef HTTPTEST_TESTPKI_H
#define HTTPTEST_TESTPKI_H

#include <openssl/types.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace httptest {

struct X509Deleter {
    void operator()(X509* certificate) const;
};
struct KeyDeleter {
    void operator()(EVP_PKEY* key) const;
};
struct CrlDeleter {
    void operator()(X509_CRL* crl) const;
};
struct StoreDeleter {
    void operator()(X509_STORE* store) const;
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyDeleter>;
using CrlPtr = std::unique_ptr<X509_CRL, CrlDeleter>;
using StorePtr = std::unique_ptr<X509_STORE, StoreDeleter>;

// A certificate with its private key.
struct Credential {
    X509Ptr certificate;
    KeyPtr key;
};

// What to put in a certificate the test CA issues.
struct CertificateRequest {
    std::string commonName;
    std::vector<std::string> dnsNames;    // subject alternative names
    std::vector<std::string> ipAddresses; // subject alternative names, dotted or colon form
    long notBeforeDays = -1;              // validity, in days from now
    long notAfterDays = 30;
    bool server = true; // extended key usage: server authentication, else client
    enum class KeyType { EC, RSA, DSA } keyType = KeyType::EC;
    bool ca = false; // basic constraints CA:TRUE with certificate signing
    // Key usage extension as OpenSSL's configuration text; empty for none.
    std::string keyUsage = "critical,digitalSignature,keyAgreement";
    // Other-name alternative names: (object identifier, UTF-8 value).
    std::vector<std::pair<std::string, std::string>> otherNames{};
    std::string crlUri{}; // a CRL distribution point, when not empty
};

// An EC P-256 CA made on construction, with the certificates tests commonly
// need, all issued by it:
//   server()  CN "localhost", names localhost, 127.0.0.1 and ::1, valid now
//   client()  CN "test-client", for client authentication
//   expired() like server() but valid only until yesterday
//   revoked() like server() but listed in crl()
class TestPki {
public:
    TestPki();
    ~TestPki();
    TestPki(const TestPki&) = delete;
    TestPki& operator=(const TestPki&) = delete;

    const Credential& ca() const { return ca_; }
    const Credential& server() const { return server_; }
    const Credential& client() const { return client_; }
    const Credential& expired() const { return expired_; }
    const Credential& revoked() const { return revoked_; }
    // The CA's revocation list, naming revoked()'s serial.
    X509_CRL* crl() const { return crl_.get(); }

    // A further certificate from the same CA.
    Credential issue(const CertificateRequest& request) const;
    // A certificate signed by `issuer` (a CA of another test or a leaf).
    Credential issueBy(const Credential& issuer, const CertificateRequest& request) const;
    // A self-signed certificate (a root of its own when request.ca).
    Credential selfSigned(const CertificateRequest& request) const;
    // A revocation list signed by `issuer` (a CA), valid for a week, that
    // names the serials of `revoked` (certificates `issuer` issued).
    CrlPtr crlOf(const Credential& issuer, const std::vector<X509*>& revoked = {}) const;

    // A store that trusts the CA; with `checkRevocation` it also holds the CRL
    // and checks the leaf against it.
    StorePtr trustStore(bool checkRevocation) const;

    // X509_V_OK when `certificate` chains to the CA, is valid now, is not
    // revoked (when `checkRevocation`) and, when `host` is not empty, names
    // that host (DNS name or IP address); otherwise the X509_V_ERR_ code.
    int verify(X509* certificate, const std::string& host, bool checkRevocation = true) const;

    static std::string pem(X509* certificate);
    static std::string pem(EVP_PKEY* key);
    static std::string pem(X509_CRL* crl);
    static std::string der(X509* certificate);
    static std::string der(X509_CRL* crl);
    // The certificate's subject common name.
    static std::string commonName(const X509* certificate);

private:
    Credential ca_;
    Credential server_;
    Credential client_;
    Credential expired_;
    Credential revoked_;
    CrlPtr crl_;
    mutable long nextSerial_ = 1;
};

} // namespace httptest

#endif // HTTPTEST_TESTPKI_H
