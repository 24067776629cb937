// fennic/idm/InvalidCertificateDialog.h - the host's questions about a server certificate that
// failed validation.
#ifndef FENNIC_IDM_INVALIDCERTIFICATEDIALOG_H
#define FENNIC_IDM_INVALIDCERTIFICATEDIALOG_H

#include <fennic/idm/Enums.h>
#include <fennic/idm/Export.h>

#include <string>

namespace fennic {
namespace idm {

// Implemented by the host.
class FENNIC_IDM_API InvalidCertificateDialog {
public:
    virtual ~InvalidCertificateDialog();
    // True when the user accepts the certificate.
    virtual bool askAcceptCertificate(const std::string& certificateName,
                                      const std::string& serverName,
                                      CertificateError::Error error) = 0;
    virtual void notifyInvalidCertificate(const std::string& certificateName,
                                          const std::string& serverName,
                                          CertificateError::Error error) = 0;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_INVALIDCERTIFICATEDIALOG_H
