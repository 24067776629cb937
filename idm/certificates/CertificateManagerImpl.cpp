// Selection of the user certificate, verification of server certificates and the
// invalid-certificate policy with its memory of acceptances.
#include <fennic/idm/CertificateManagerImpl.h>
#include <fennic/idm/XmppAltNameParser.h>

#include "IdmLog.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>

namespace fennic {
namespace idm {

namespace {

// The issue sentence of the status line for an invalid certificate.
const char* issueSentence(CertificateError::Error error) {
    switch (error) {
    case CertificateError::INVALID_REVOKED:
        return "\nThe certificate has been revoked.";
    case CertificateError::BASIC_CONSTRAINTS:
        return "\nThe basic contraints of the certificate are invalid or missing.";
    case CertificateError::NO_REVOCATION_CHECK:
        return "\nThe revocation status of the certificate is unknown.";
    case CertificateError::REVOCATION_OFFLINE:
        return "\nThe revocation server is offline.";
    case CertificateError::UNTRUSTED_ROOT:
        return "\nThe certificate has an untrusted issuer.";
    case CertificateError::INVALID_SIGNATURE:
        return "\nThe certificate does not have a valid signature.";
    case CertificateError::REVOCATION_FAILURE:
        return "\nA revocation failure occured.";
    case CertificateError::CN_NO_MATCH:
        return "\nThe certificate common name does not match the server name.";
    case CertificateError::WRONG_USAGE:
        return "\nThe certificate is not being used as it is intended.";
    case CertificateError::EXPIRED:
        return "\nThe certificate is not within its validity period.";
    case CertificateError::INVALID_NAME:
        return "\nThe certificate has an invalid name.";
    case CertificateError::INVALID_POLICY:
        return "\nThe certificate has an invalid policy.";
    default:
        return "\nThe status of the certificate is unknown.";
    }
}

} // namespace

CertificateManagerImpl::CertificateManagerImpl(CertificateEventListener* eventListener)
    : behaviour(InvalidCertBehaviour::REJECT), userName(), provider(CertificateProvider::create()),
      dialog(nullptr), listener(eventListener), properties(nullptr), acceptedCertificates() {}

CertificateManagerImpl::~CertificateManagerImpl() {
    CertificateProvider::destroy(provider);
}

void CertificateManagerImpl::setProperties(Properties* bag) {
    properties = bag;
    provider->setProperties(bag);
}

CertificateManager::Result
CertificateManagerImpl::setInvalidCertBehaviour(InvalidCertBehaviour::Action action,
                                                InvalidCertificateDialog* invalidCertDialog) {
    behaviour = action;
    dialog = invalidCertDialog;
    return SUCCESS;
}

CertificateManager::Result CertificateManagerImpl::selectUserCertificate(std::string& fingerprint) {
    IDM_DEBUG("CertificateManagerImpl::selectUserCertificate", "selectUserCertificate");
    bool changed = false;
    const CertificateProvider::Result result =
        provider->selectUserCertificate(fingerprint, userName, changed);
    if (result != CertificateProvider::SUCCESS) {
        IDM_ERROR("CertificateManagerImpl::selectUserCertificate",
                  "Failed to selected certificate, provider error : " << result);
        return SELECTION_FAILED;
    }
    if (listener) {
        IDM_DEBUG("CertificateManagerImpl::selectUserCertificate", "calling event listener");
        listener->certificateSelected(changed);
    }
    return SUCCESS;
}

CertificateManager::Result CertificateManagerImpl::clearSelectedCertificate() {
    IDM_DEBUG("CertificateManagerImpl::clearSelectedCertificate", "clearCertificateSelection");
    provider->clearSelectedCertificate();
    userName.clear();
    if (listener) {
        IDM_DEBUG("CertificateManagerImpl::clearSelectedCertificate", "calling event listener");
        listener->certificateSelected(true);
    }
    return SUCCESS;
}

CertificateManager::Result
CertificateManagerImpl::getSelectedUserCertificate(CertificateInfo& info) {
    IDM_DEBUG("CertificateManagerImpl::getSelectedUserCertificate", "getSelectedUserCertificate");
    CertificateProvider::Result result = provider->getX509FromCertificate(&info.certificate);
    if (result != CertificateProvider::SUCCESS) {
        IDM_WARNING("CertificateManagerImpl::getSelectedUserCertificate",
                    "Certificate not accessible, provider error : " << result);
        return CERTIFICATE_NOT_ACCESSIBLE;
    }
    result = provider->getEVP_PKEYFromCertificate(&info.privateKey);
    if (result != CertificateProvider::SUCCESS) {
        IDM_WARNING("CertificateManagerImpl::getSelectedUserCertificate",
                    "Private Key not accessible, provider error : " << result);
        X509_free(info.certificate);
        info.certificate = nullptr;
        return PRIVATE_KEY_NOT_ACCESSIBLE;
    }
    return SUCCESS;
}

CertificateManager::Result CertificateManagerImpl::getUserName(std::string& name) {
    IDM_DEBUG("CertificateManagerImpl::getUserName", "getUserName");
    if (userName.empty()) {
        IDM_WARNING("CertificateManagerImpl::getUserName", "username empty, no cert selected");
        return NO_CERTIFICATE_SELECTED;
    }
    name = userName;
    IDM_DEBUG("CertificateManagerImpl::getUserName", "userName [" << userName << "]");
    return SUCCESS;
}

CertificateManager::Result CertificateManagerImpl::authenticateWithSmartCard() {
    return provider->authenticateWithSmartCard() == CertificateProvider::SUCCESS
               ? SUCCESS
               : SMART_CARD_FAILED;
}

void CertificateManagerImpl::enableOpenSSLEngine() {
    provider->enableOpenSSLEngine();
}

void CertificateManagerImpl::disableOpenSSLEngine() {
    provider->disableOpenSSLEngine();
}

bool CertificateManagerImpl::verifyCertificate(const unsigned char* bytes, int length,
                                               CertificateEncoding::Format format,
                                               const std::string& host) {
    const char* const function = "CertificateManagerImpl::verifyCertificate";
    X509* certificate = nullptr;
    if (format == CertificateEncoding::DER) {
        IDM_INFO(function, "Received a DER format Certificate ");
        if (bytes && length > 0)
            certificate = d2i_X509(nullptr, &bytes, length);
    } else if (format == CertificateEncoding::PEM) {
        IDM_INFO(function, "Received a PEM format Certificate ");
        // Read within the caller's buffer: up to `length` bytes or the first
        // zero byte, whichever comes first.
        const size_t size = bytes && length > 0 ? strnlen(reinterpret_cast<const char*>(bytes),
                                                          static_cast<size_t>(length))
                                                : 0;
        BIO* bio = BIO_new_mem_buf(bytes ? bytes : reinterpret_cast<const unsigned char*>(""),
                                   static_cast<int>(size));
        if (!bio) {
            IDM_ERROR(function, "Could not create BIO to convert PEM Certificate into X509 ");
            return false;
        }
        certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
        BIO_free(bio);
    } else {
        IDM_ERROR(function, "Invalid Certificate Format ");
        return false;
    }
    if (!certificate) {
        IDM_ERROR(function, "Could not create X509 Certificate");
        return false;
    }
    const bool trusted = verifyCertificate(certificate, host);
    X509_free(certificate);
    return trusted;
}

bool CertificateManagerImpl::verifyCertificate(const X509* certificate, const std::string& host) {
    IDM_ERROR("CertificateManagerImpl::verifyCertificate", "verifyCertificate");
    const CertificateError::Error error = provider->verifyCertificate(certificate, host);
    const std::string name = provider->getCertificateName(certificate);
    logCertificateStatus(error, name, host);
    return handleCertStatus(certificate, name, host, error);
}

bool CertificateManagerImpl::verifyXmppCertificate(const X509* certificate,
                                                   const std::string& jid) {
    const char* const function = "CertificateManagerImpl::verifyXmppCertificate";
    const auto at = jid.find('@');
    const std::string domain = at == std::string::npos ? jid : jid.substr(at + 1);
    CertificateError::Error error;
    XmppAltNameParser::Result parsed = XmppAltNameParser::SUCCESS;
    XmppAltNameParser parser = XmppAltNameParser::parse(certificate, parsed);
    if (parsed != XmppAltNameParser::SUCCESS) {
        IDM_ERROR(function, "parsing of Xmpp Subject Alt Name failed");
        error = CertificateError::XMPP_IDENTITY_MISMATCH;
    } else if (parser.verify(domain) != XmppAltNameParser::SUCCESS) {
        IDM_ERROR(function, "verification of Xmpp Subject Alt Name failed");
        error = CertificateError::XMPP_IDENTITY_MISMATCH;
    } else {
        error = provider->verifyCertificate(certificate);
    }
    const std::string name = provider->getCertificateName(certificate);
    logCertificateStatus(error, name, domain);
    return handleCertStatus(certificate, name, domain, error);
}

void CertificateManagerImpl::logCertificateStatus(CertificateError::Error error,
                                                  const std::string& certificateName,
                                                  const std::string& serverName) {
    if (error == CertificateError::VALID) {
        IDM_INFO("CertificateManagerImpl::logCertificateStatus", "The certificate is valid");
        return;
    }
    IDM_INFO("CertificateManagerImpl::logCertificateStatus",
             "The server [" << serverName << "] presented the certificate with the common name "
                            << certificateName << " \nThe certificate has the following issue:"
                            << issueSentence(error));
}

bool CertificateManagerImpl::handleCertStatus(const X509* certificate,
                                              const std::string& certificateName,
                                              const std::string& serverName,
                                              CertificateError::Error error) {
    const char* const function = "CertificateManagerImpl::handleCertStatus";
    switch (error) {
    case CertificateError::VALID:
        IDM_INFO(function, "Certificate " << certificateName << " is valid");
        return true;
    case CertificateError::INVALID_REVOKED:
        if (dialog)
            dialog->notifyInvalidCertificate(certificateName, serverName, error);
        IDM_INFO(function, "Certificate " << certificateName << " is revoked");
        return false;
    case CertificateError::INTERNAL_ERROR:
        IDM_INFO(function, "Certificate " << certificateName << " is not valid (internal error)");
        return false;
    default:
        return handleInvalidCert(certificate, certificateName, serverName, error);
    }
}

bool CertificateManagerImpl::handleInvalidCert(const X509* certificate,
                                               const std::string& certificateName,
                                               const std::string& serverName,
                                               CertificateError::Error error) {
    const char* const function = "CertificateManagerImpl::handleInvalidCert";
    if (!dialog) {
        if (behaviour == InvalidCertBehaviour::ACCEPT) {
            IDM_INFO(function, "Invalid Certificate Dialog Class is not set and the Invalid Cert "
                               "Behavior is Accept the cert will be treated as valid");
            return true;
        }
        return false;
    }
    bool accepted = false;
    if (behaviour == InvalidCertBehaviour::ACCEPT) {
        dialog->notifyInvalidCertificate(certificateName, serverName, error);
        accepted = true;
    } else if (behaviour != InvalidCertBehaviour::PROMPT) {
        dialog->notifyInvalidCertificate(certificateName, serverName, error);
        accepted = false;
    } else {
        const std::basic_string<unsigned char> fingerprint = getFingerPrint(certificate);
        const auto key = std::make_pair(fingerprint, serverName);
        const auto known = acceptedCertificates.find(key);
        bool ask = !fingerprint.empty();
        if (fingerprint.empty()) {
            IDM_ERROR(function, "Unable to create certificate fingerprint.");
        } else if (known != acceptedCertificates.end()) {
            IDM_DEBUG(function, "We've already accepted this certificate.");
            if (known->second == error) {
                accepted = true;
                ask = false;
            } else {
                acceptedCertificates.erase(known);
            }
        }
        if (ask) {
            accepted = dialog->askAcceptCertificate(certificateName, serverName, error);
            if (accepted)
                acceptedCertificates.insert(std::make_pair(key, error));
        }
    }
    IDM_INFO(function,
             "Certificate " << certificateName << " is " << (accepted ? "valid" : "not valid"));
    return accepted;
}

std::basic_string<unsigned char> CertificateManagerImpl::getFingerPrint(const X509* certificate) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!certificate || X509_digest(certificate, EVP_sha256(), digest, &length) != 1)
        return std::basic_string<unsigned char>();
    return std::basic_string<unsigned char>(digest, length);
}

} // namespace idm
} // namespace fennic
