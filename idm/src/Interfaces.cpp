// The exported interfaces' out-of-line members and the result enums' output operators.
#include <fennic/idm/CertificateEventListener.h>
#include <fennic/idm/CertificateInfo.h>
#include <fennic/idm/CertificateManager.h>
#include <fennic/idm/CertificateProvider.h>
#include <fennic/idm/Enums.h>
#include <fennic/idm/HttpHelper.h>
#include <fennic/idm/HttpResponse.h>
#include <fennic/idm/InvalidCertificateDialog.h>
#include <fennic/idm/OpenAmProvider.h>
#include <fennic/idm/SecurityCheckForm.h>
#include <fennic/idm/TokenManager.h>
#include <fennic/idm/TokenProvider.h>

#include <iterator>

namespace fennic {
namespace idm {

namespace {

// The name of `value` in `names`, or null when it has none.
template <typename Enum, std::size_t N>
const char* nameOf(Enum value, const char* const (&names)[N]) {
    const auto index = static_cast<unsigned>(value);
    return index < N ? names[index] : nullptr;
}

// Writes the name, or the plain decimal number for a value without one.
template <typename Enum, std::size_t N>
std::ostream& writeName(std::ostream& out, Enum value, const char* const (&names)[N]) {
    if (const char* name = nameOf(value, names))
        return out << name;
    return out << static_cast<int>(value);
}

} // namespace

CertificateInfo::CertificateInfo() : certificate(nullptr), privateKey(nullptr) {}
CertificateInfo::CertificateInfo(const CertificateInfo& other) = default;
CertificateInfo& CertificateInfo::operator=(const CertificateInfo& other) = default;

CertificateManager::~CertificateManager() = default;
TokenManager::~TokenManager() = default;
CertificateEventListener::~CertificateEventListener() = default;
InvalidCertificateDialog::~InvalidCertificateDialog() = default;
HttpHelper::~HttpHelper() = default;
HttpResponse::~HttpResponse() = default;
TokenProvider::~TokenProvider() = default;

CertificateProvider::CertificateProvider()
    : engineInstalled(false), fingerprint(), properties(nullptr) {}
CertificateProvider::~CertificateProvider() = default;

void CertificateProvider::setProperties(Properties* bag) {
    properties = bag;
}

void CertificateProvider::destroy(CertificateProvider* provider) {
    delete provider;
}

std::ostream& operator<<(std::ostream& out, HttpUtilsResult::Result value) {
    static const char* const names[] = {
        "SUCCESS",
        "URL_NOT_SET_ERROR",
        "HTTP_CONFIGURATION_ERROR",
        "UNRESOLVED_HOST_ERROR",
        "HOST_UNREACHABLE_ERROR",
        "CONNECTION_TIMEOUT_ERROR",
        "CERTIFICATE_VALIDATION_ERROR",
        nullptr, // SSL_HANDSHAKE_ERROR is written as its number
        "UNKNOWN_ERROR",
    };
    return writeName(out, value, names);
}

std::ostream& operator<<(std::ostream& out, CertificateError::Error value) {
    static const char* const names[] = {
        "VALID",
        "INVALID_REVOKED",
        "INTERNAL_ERROR",
        "BASIC_CONSTRAINTS",
        "NO_REVOCATION_CHECK",
        "REVOCATION_OFFLINE",
        "UNTRUSTED_ROOT",
        "INVALID_SIGNATURE",
        "REVOCATION_FAILURE",
        "CN_NO_MATCH",
        "WRONG_USAGE",
        "EXPIRED",
        "INVALID_NAME",
        "INVALID_POLICY",
        nullptr, // XMPP_IDENTITY_MISMATCH is written as its number
        "UNKNOWN",
    };
    // Other values are written unsigned.
    if (const char* name = nameOf(value, names))
        return out << name;
    return out << static_cast<unsigned>(value);
}

std::ostream& operator<<(std::ostream& out, HttpHelper::Result value) {
    static const char* const names[] = {
        "SUCCESS",
        "URL_NOT_SET_ERROR",
        "FAILED_TO_RESOLVE_INITIAL_HOST",
        "FAILED_TO_RESOLVE_HOST",
        "FAILED_TO_CONNECT_TO_INITIAL_HOST",
        "FAILED_TO_CONNECT",
        "FAILED_TO_VALIDATE_SERVER_CERT_OF_INITIAL_HOST",
        "FAILED_TO_VALIDATE_SERVER_CERT",
        "CLIENT_CERTIFICATE_ERROR",
        "UNEXPECTED_HTTP_RESPONSE",
        "AUTHENTICATION_ERROR",
        "INTERNAL_ERROR",
        "UNKNOWN_ERROR",
    };
    return writeName(out, value, names);
}

std::ostream& operator<<(std::ostream& out, OpenAmProvider::Result value) {
    static const char* const names[] = {
        "SUCCESS",
        "URL_NOT_SET_ERROR",
        "FAILED_TO_RESOLVE_INITIAL_HOST",
        "FAILED_TO_RESOLVE_HOST",
        "FAILED_TO_CONNECT_TO_INITIAL_HOST",
        "FAILED_TO_CONNECT",
        "FAILED_TO_VALIDATE_SERVER_CERT_OF_INITIAL_HOST",
        "FAILED_TO_VALIDATE_SERVER_CERT",
        "CLIENT_CERTIFICATE_ERROR",
        "FORM_AUTHENTICATION_FAILED",
        "UNEXPECTED_HTTP_RESPONSE",
        "FAILED_TO_PARSE_SECURITY_FORM",
        "SECURITY_FORM_MISSING_VALUES",
        "FAILED_TO_GET_TOKEN",
        "TOKEN_AUTHENTICATION_FAILED",
        "INTERNAL_ERROR",
        "UNKNOWN_ERROR",
    };
    return writeName(out, value, names);
}

std::ostream& operator<<(std::ostream& out, SecurityCheckForm::Result value) {
    static const char* const names[] = {
        "SUCCESS",
        "FAILED_TO_PARSE_SECURITY_FORM",
        "NOT_SECURITY_CHECK_FORM",
        "FORM_MISSING_VALUES",
        "FAILED_TO_RESOLVED_HOST",
        "FAILED_TO_CONNECT",
        "FAILED_TO_VALIDATE_SERVER_CERT",
        "INTERNAL_ERROR",
        "UNKNOWN_ERROR",
    };
    return writeName(out, value, names);
}

} // namespace idm
} // namespace fennic
