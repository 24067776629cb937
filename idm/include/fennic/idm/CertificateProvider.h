// fennic/idm/CertificateProvider.h - the platform's certificate store behind the certificate
// manager.
#ifndef FENNIC_IDM_CERTIFICATEPROVIDER_H
#define FENNIC_IDM_CERTIFICATEPROVIDER_H

#include <fennic/idm/Enums.h>
#include <fennic/idm/Export.h>
#include <fennic/idm/Properties.h>

#include <fennic/idm/OpenSslTypes.h>
#include <string>

namespace fennic {
namespace idm {

class FENNIC_IDM_API CertificateProvider {
public:
    enum Result {
        SUCCESS = 0,
        INVALID_PIN = 1,
        ENGINE_NOT_AVAILABLE = 3,
        SELECTION_FAILED = 5,
        PRIVATE_KEY_NOT_ACCESSIBLE = 6,
        CERTIFICATE_NOT_FOUND = 7,
        FINGERPRINT_NOT_SET = 8,
        INVALID_PARAMETER = 11,
        KEY_NOT_ACCESSIBLE = 12
    };

    CertificateProvider();
    virtual ~CertificateProvider();
    virtual Result authenticateWithSmartCard() = 0;
    virtual Result selectUserCertificate(std::string& fingerprint, std::string& userName,
                                         bool& changed) = 0;
    virtual Result getX509FromCertificate(X509** certificate) = 0;
    virtual Result getEVP_PKEYFromCertificate(EVP_PKEY** key) = 0;
    virtual CertificateError::Error verifyCertificate(const X509* certificate) = 0;
    virtual CertificateError::Error verifyCertificate(const X509* certificate,
                                                      const std::string& host) = 0;
    virtual std::string getCertificateName(const X509* certificate) = 0;
    virtual void clearSelectedCertificate() = 0;
    virtual void enableOpenSSLEngine() = 0;
    virtual void disableOpenSSLEngine() = 0;

    // Borrowed; never deleted by the provider.
    void setProperties(Properties* properties);

    // The platform's provider; released with destroy.
    static CertificateProvider* create();
    static void destroy(CertificateProvider* provider);

protected:
    bool engineInstalled;
    std::string fingerprint;
    Properties* properties;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_CERTIFICATEPROVIDER_H
