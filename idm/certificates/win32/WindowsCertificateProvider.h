// The certificate provider over CryptoAPI: the user's store "My", its keys for OpenSSL, and
// chain policies for server certificates.
#pragma once

#include <fennic/idm/CertificateProvider.h>
#include <fennic/idm/Export.h>

#include <windows.h>
#include <wincrypt.h>
#include <wininet.h>

#include <string>

namespace fennic {
namespace idm {

// What OpenSSL keeps with a key whose private half stays in its CryptoAPI
// container; released, with its handles, together with the key object.
struct CAPI_KEY {
    PCCERT_CONTEXT wincert; // always null here
    HCRYPTPROV hprov;
    HCRYPTKEY key;
    DWORD keyspec;
};

class FENNIC_IDM_API WindowsCertificateProvider : public CertificateProvider {
public:
    WindowsCertificateProvider();
    ~WindowsCertificateProvider() override;

    Result authenticateWithSmartCard() override;
    Result selectUserCertificate(std::string& fingerprint, std::string& userName,
                                 bool& changed) override;
    Result getX509FromCertificate(X509** certificate) override;
    Result getEVP_PKEYFromCertificate(EVP_PKEY** key) override;
    CertificateError::Error verifyCertificate(const X509* certificate) override;
    CertificateError::Error verifyCertificate(const X509* certificate,
                                              const std::string& host) override;
    std::string getCertificateName(const X509* certificate) override;
    void clearSelectedCertificate() override;
    void enableOpenSSLEngine() override;
    void disableOpenSSLEngine() override;

    CertificateError::Error convertWindowsCertificateErrorToCertificateError(unsigned long error);
    // The caller releases the context; null when the certificate does not encode.
    static PCCERT_CONTEXT createWindowsCertificateContext(const X509* certificate);

private:
    void setupOpenSSLEngine();
    void unloadOpenSSLEngine();
    void setCapiIndex();
    PCCERT_CONTEXT findCertificate(const std::string& fingerprint);
    // How CryptoAPI names a certificate's key, as OpenSSL's CryptoAPI engine
    // looks it up (texts in the ANSI code page).
    struct KeyContainer {
        std::string name;
        std::string provider;
        DWORD providerType = 0;
        DWORD keySpec = 0;
    };
    CAPI_KEY* getCAPI_KeyFromCert(PCCERT_CONTEXT certificate, KeyContainer& container);
    EVP_PKEY* getEVP_KeyFromCert(PCCERT_CONTEXT certificate);
    CertificateError::Error verifyCertificateInternal(const X509* certificate,
                                                      const std::string& serverName,
                                                      bool checkName);

    int capiRsaIndex;
    int capiDsaIndex;
    ENGINE* capiEngine; // OpenSSL's CryptoAPI engine while installed
};

} // namespace idm
} // namespace fennic
