// fennic/idm/CertificateInfo.h - a selected user certificate with its private key.
#ifndef FENNIC_IDM_CERTIFICATEINFO_H
#define FENNIC_IDM_CERTIFICATEINFO_H

#include <fennic/idm/Export.h>

#include <fennic/idm/OpenSslTypes.h>

namespace fennic {
namespace idm {

// Filled by CertificateManager::getSelectedUserCertificate; the receiver then
// owns both objects.
struct FENNIC_IDM_API CertificateInfo {
    CertificateInfo();
    CertificateInfo(const CertificateInfo& other);
    CertificateInfo& operator=(const CertificateInfo& other);

    X509* certificate;
    EVP_PKEY* privateKey;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_CERTIFICATEINFO_H
