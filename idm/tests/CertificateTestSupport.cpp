// The simulated machine's CryptoAPI stores for the certificate tests.
#include "CertificateTestSupport.h"

#include <fennic/idm/IdmUtils.h>
#include <win32/crypt.h>

#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace idm_test {

namespace fs = std::filesystem;

void clearStores() {
    for (const char* store : {"My", "Root", "CA"}) {
        const fs::path folder = ostwick::crypt::storeFolder(store);
        for (const auto& entry : fs::directory_iterator(folder))
            fs::remove_all(entry.path());
    }
}

void putInStore(const std::string& store, const std::string& file, X509* certificate, EVP_PKEY* key,
                X509_CRL* crl) {
    std::ofstream out(fs::path(ostwick::crypt::storeFolder(store)) / file, std::ios::binary);
    if (certificate)
        out << httptest::TestPki::pem(certificate);
    if (key)
        out << httptest::TestPki::pem(key);
    if (crl)
        out << httptest::TestPki::pem(crl);
}

void putPkcs12InStore(const std::string& store, const std::string& file, X509* certificate,
                      EVP_PKEY* key) {
    PKCS12* p12 = PKCS12_create("", "test", key, certificate, nullptr, 0, 0, 0, 0, 0);
    if (!p12)
        throw std::runtime_error("PKCS12_create");
    unsigned char* bytes = nullptr;
    const int length = i2d_PKCS12(p12, &bytes);
    PKCS12_free(p12);
    std::ofstream out(fs::path(ostwick::crypt::storeFolder(store)) / file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes), length);
    OPENSSL_free(bytes);
}

void trustPki(bool withCrl) {
    putInStore("Root", "ca.pem", pki().ca().certificate.get());
    if (withCrl)
        putInStore("CA", "ca-crl.pem", nullptr, nullptr, pki().crl());
}

std::string fingerprintOf(X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    X509_digest(certificate, EVP_sha1(), digest, &length);
    return fennic::idm::IdmUtils::bytesToString(digest, length);
}

} // namespace idm_test
