// The single sign-on results for a transport's failure, shared by the results of the flow and of
// the helper, which name and number these values alike.
#pragma once

#include <fennic/idm/Enums.h>

namespace fennic {
namespace idm {

// `Owner` is a class whose enum Result has SUCCESS, URL_NOT_SET_ERROR, the
// resolve, connect and certificate failures (each for the initial host and
// any other), CLIENT_CERTIFICATE_ERROR, INTERNAL_ERROR and UNKNOWN_ERROR.
template <typename Owner>
typename Owner::Result resultOfTransport(HttpUtilsResult::Result result, bool initialHost) {
    switch (result) {
    case HttpUtilsResult::SUCCESS:
        return Owner::SUCCESS;
    case HttpUtilsResult::URL_NOT_SET_ERROR:
        return Owner::URL_NOT_SET_ERROR;
    case HttpUtilsResult::HTTP_CONFIGURATION_ERROR:
        return Owner::INTERNAL_ERROR;
    case HttpUtilsResult::UNRESOLVED_HOST_ERROR:
        return initialHost ? Owner::FAILED_TO_RESOLVE_INITIAL_HOST : Owner::FAILED_TO_RESOLVE_HOST;
    case HttpUtilsResult::HOST_UNREACHABLE_ERROR:
    case HttpUtilsResult::CONNECTION_TIMEOUT_ERROR:
        return initialHost ? Owner::FAILED_TO_CONNECT_TO_INITIAL_HOST : Owner::FAILED_TO_CONNECT;
    case HttpUtilsResult::CERTIFICATE_VALIDATION_ERROR:
        return initialHost ? Owner::FAILED_TO_VALIDATE_SERVER_CERT_OF_INITIAL_HOST
                           : Owner::FAILED_TO_VALIDATE_SERVER_CERT;
    case HttpUtilsResult::SSL_HANDSHAKE_ERROR:
        return Owner::CLIENT_CERTIFICATE_ERROR;
    default:
        return Owner::UNKNOWN_ERROR;
    }
}

} // namespace idm
} // namespace fennic
