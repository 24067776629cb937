// fennic/idm/CertificateManagerImpl.h - the library's certificate manager: selection of the user
// certificate, server-certificate verification and the invalid-certificate policy.
#ifndef FENNIC_IDM_CERTIFICATEMANAGERIMPL_H
#define FENNIC_IDM_CERTIFICATEMANAGERIMPL_H

#include <fennic/idm/CertificateEventListener.h>
#include <fennic/idm/CertificateManager.h>
#include <fennic/idm/CertificateProvider.h>
#include <fennic/idm/Export.h>
#include <fennic/idm/Properties.h>

#include <map>
#include <string>
#include <utility>

namespace fennic {
namespace idm {

// No lock: callers use one instance from one thread at a time.
class FENNIC_IDM_API CertificateManagerImpl : public CertificateManager {
public:
    // `listener` is borrowed and may be null.
    explicit CertificateManagerImpl(CertificateEventListener* listener);
    ~CertificateManagerImpl() override;
    CertificateManagerImpl(const CertificateManagerImpl&) = delete;
    CertificateManagerImpl& operator=(const CertificateManagerImpl&) = delete;

    Result selectUserCertificate(std::string& fingerprint) override;
    Result getSelectedUserCertificate(CertificateInfo& info) override;
    Result authenticateWithSmartCard() override;
    Result setInvalidCertBehaviour(InvalidCertBehaviour::Action action,
                                   InvalidCertificateDialog* dialog) override;
    // PEM bytes are read up to `length` or their first zero byte.
    bool verifyCertificate(const unsigned char* bytes, int length,
                           CertificateEncoding::Format format, const std::string& host) override;
    bool verifyCertificate(const X509* certificate, const std::string& host) override;
    bool verifyXmppCertificate(const X509* certificate, const std::string& jid) override;
    Result getUserName(std::string& userName) override;
    Result clearSelectedCertificate() override;
    void disableOpenSSLEngine() override;
    void enableOpenSSLEngine() override;

    // Borrowed; handed on to the provider.
    void setProperties(Properties* properties);

private:
    void logCertificateStatus(CertificateError::Error error, const std::string& certificateName,
                              const std::string& serverName);
    bool handleCertStatus(const X509* certificate, const std::string& certificateName,
                          const std::string& serverName, CertificateError::Error error);
    bool handleInvalidCert(const X509* certificate, const std::string& certificateName,
                           const std::string& serverName, CertificateError::Error error);
    std::basic_string<unsigned char> getFingerPrint(const X509* certificate);

    InvalidCertBehaviour::Action behaviour;
    std::string userName;
    CertificateProvider* provider;
    InvalidCertificateDialog* dialog;
    CertificateEventListener* listener;
    Properties* properties;
    // (certificate digest, server name) to the error the user accepted.
    std::map<std::pair<std::basic_string<unsigned char>, std::string>, CertificateError::Error>
        acceptedCertificates;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_CERTIFICATEMANAGERIMPL_H
