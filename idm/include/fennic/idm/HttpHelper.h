// fennic/idm/HttpHelper.h - single sign-on aware HTTP operations for the host.
#ifndef FENNIC_IDM_HTTPHELPER_H
#define FENNIC_IDM_HTTPHELPER_H

#include <fennic/idm/Enums.h>
#include <fennic/idm/Export.h>
#include <fennic/idm/HttpResponse.h>

#include <ostream>
#include <string>
#include <vector>

namespace fennic {
namespace idm {

class FENNIC_IDM_API HttpHelper {
public:
    enum Result {
        SUCCESS = 0,
        URL_NOT_SET_ERROR = 1,
        FAILED_TO_RESOLVE_INITIAL_HOST = 2,
        FAILED_TO_RESOLVE_HOST = 3,
        FAILED_TO_CONNECT_TO_INITIAL_HOST = 4,
        FAILED_TO_CONNECT = 5,
        FAILED_TO_VALIDATE_SERVER_CERT_OF_INITIAL_HOST = 6,
        FAILED_TO_VALIDATE_SERVER_CERT = 7,
        CLIENT_CERTIFICATE_ERROR = 8,
        UNEXPECTED_HTTP_RESPONSE = 9,
        AUTHENTICATION_ERROR = 10,
        INTERNAL_ERROR = 11,
        UNKNOWN_ERROR = 12
    };

    virtual ~HttpHelper();
    // The result is an HttpHelper::Result.
    virtual int authenticate(SsoMode::Mode mode, const std::string& url,
                             std::string& sessionKey) = 0;
    // On success `response` is a new object that the caller owns.
    virtual Result doGet(SsoMode::Mode mode, const std::string& url,
                         std::vector<std::string>& cookies, HttpResponse*& response) = 0;
    virtual Result getIdpServer(SsoMode::Mode mode, const std::string& url,
                                std::string& idpServer) = 0;
};

FENNIC_IDM_API std::ostream& operator<<(std::ostream& out, HttpHelper::Result value);

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_HTTPHELPER_H
