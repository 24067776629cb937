// fennic/idm/Enums.h - the enums that cross the identity library's boundary,
// each in an empty holder struct named after its concept.
#ifndef FENNIC_IDM_ENUMS_H
#define FENNIC_IDM_ENUMS_H

#include <fennic/idm/Export.h>

#include <ostream>

namespace fennic {
namespace idm {

struct FENNIC_IDM_API SsoMode {
    enum Mode {
        CERTIFICATE = 0, // the client certificate selected in the user's store
        TOKEN = 1        // a Negotiate token
    };
};

struct FENNIC_IDM_API OpenAmMode {
    enum Mode { CERTIFICATE = 0, TOKEN = 1 };
};

// Outcome of one HTTP transfer.
struct FENNIC_IDM_API HttpUtilsResult {
    enum Result {
        SUCCESS = 0, // the transfer completed, whatever its HTTP status
        URL_NOT_SET_ERROR = 1,
        HTTP_CONFIGURATION_ERROR = 2,
        UNRESOLVED_HOST_ERROR = 3,
        HOST_UNREACHABLE_ERROR = 4,
        CONNECTION_TIMEOUT_ERROR = 5,
        CERTIFICATE_VALIDATION_ERROR = 6,
        SSL_HANDSHAKE_ERROR = 7,
        UNKNOWN_ERROR = 8
    };
};

struct FENNIC_IDM_API CertificateError {
    enum Error {
        VALID = 0,
        INVALID_REVOKED = 1,
        INTERNAL_ERROR = 2,
        BASIC_CONSTRAINTS = 3,
        NO_REVOCATION_CHECK = 4,
        REVOCATION_OFFLINE = 5,
        UNTRUSTED_ROOT = 6,
        INVALID_SIGNATURE = 7,
        REVOCATION_FAILURE = 8,
        CN_NO_MATCH = 9,
        WRONG_USAGE = 10,
        EXPIRED = 11,
        INVALID_NAME = 12,
        INVALID_POLICY = 13,
        XMPP_IDENTITY_MISMATCH = 14,
        UNKNOWN = 15
    };
};

struct FENNIC_IDM_API CertificateEncoding {
    enum Format { DER = 0, PEM = 1 };
};

struct FENNIC_IDM_API InvalidCertBehaviour {
    enum Action { PROMPT = 0, ACCEPT = 1, REJECT = 2 };
};

struct FENNIC_IDM_API TokenType {
    enum Type { NEGOTIATE = 0, KERBEROS = 1 };
};

struct FENNIC_IDM_API ProviderTokenType {
    enum Type { NEGOTIATE = 0, KERBEROS = 1 };
};

struct FENNIC_IDM_API TokenProviderResult {
    enum Result { SUCCESS = 0, UNKNOWN_PRINCIPAL = 1, TOKEN_FAILURE = 2, USERNAME_NOT_FOUND = 3 };
};

// Kinds of certificate message boxes a host may show; no operation takes it.
struct FENNIC_IDM_API CertificateMessageBoxType {
    enum Type { INVALID_CERTIFICATE = 0, ACCEPT_CERTIFICATE = 1 };
};

// The enumerator's name, or the plain number for a value without one
// (SSL_HANDSHAKE_ERROR and XMPP_IDENTITY_MISMATCH have none).
FENNIC_IDM_API std::ostream& operator<<(std::ostream& out, HttpUtilsResult::Result value);
FENNIC_IDM_API std::ostream& operator<<(std::ostream& out, CertificateError::Error value);

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_ENUMS_H
