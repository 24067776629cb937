// fennic/idm/CertificateManager.h - selection of the user certificate and validation of server
// certificates.
#ifndef FENNIC_IDM_CERTIFICATEMANAGER_H
#define FENNIC_IDM_CERTIFICATEMANAGER_H

#include <fennic/idm/CertificateInfo.h>
#include <fennic/idm/Enums.h>
#include <fennic/idm/Export.h>
#include <fennic/idm/InvalidCertificateDialog.h>

#include <fennic/idm/OpenSslTypes.h>
#include <string>

namespace fennic {
namespace idm {

class FENNIC_IDM_API CertificateManager {
public:
    enum Result {
        SUCCESS = 0,
        PRIVATE_KEY_NOT_ACCESSIBLE = 1,
        CERTIFICATE_NOT_ACCESSIBLE = 2,
        NO_CERTIFICATE_SELECTED = 3,
        SELECTION_FAILED = 5,
        SMART_CARD_FAILED = 6
    };

    virtual ~CertificateManager();
    virtual Result selectUserCertificate(std::string& fingerprint) = 0;
    virtual Result getSelectedUserCertificate(CertificateInfo& info) = 0;
    virtual Result authenticateWithSmartCard() = 0;
    virtual Result setInvalidCertBehaviour(InvalidCertBehaviour::Action action,
                                           InvalidCertificateDialog* dialog) = 0;
    virtual bool verifyCertificate(const unsigned char* bytes, int length,
                                   CertificateEncoding::Format format, const std::string& host) = 0;
    virtual bool verifyCertificate(const X509* certificate, const std::string& host) = 0;
    virtual bool verifyXmppCertificate(const X509* certificate, const std::string& jid) = 0;
    virtual Result getUserName(std::string& userName) = 0;
    virtual Result clearSelectedCertificate() = 0;
    virtual void disableOpenSSLEngine() = 0;
    virtual void enableOpenSSLEngine() = 0;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_CERTIFICATEMANAGER_H
