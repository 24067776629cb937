// fennic/idm/OpenAmProvider.h - one single sign-on run against a server behind an OpenAM
// identity provider.
#ifndef FENNIC_IDM_OPENAMPROVIDER_H
#define FENNIC_IDM_OPENAMPROVIDER_H

#include <fennic/idm/Cookie.h>
#include <fennic/idm/Enums.h>
#include <fennic/idm/Export.h>
#include <fennic/idm/HttpUtils.h>
#include <fennic/idm/Properties.h>
#include <fennic/idm/TokenManager.h>

#include <ostream>
#include <string>
#include <vector>

namespace fennic {
namespace idm {

// Fetches the URL, follows the redirects to the identity provider, answers
// its challenge with the transport's client certificate (certificate mode)
// or a Negotiate token (token mode), and posts the web container's login
// form back. Every request of a run goes through the one transport, whose
// cookie store carries the session from step to step.
class FENNIC_IDM_API OpenAmProvider {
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
        FORM_AUTHENTICATION_FAILED = 9,
        UNEXPECTED_HTTP_RESPONSE = 10,
        FAILED_TO_PARSE_SECURITY_FORM = 11,
        SECURITY_FORM_MISSING_VALUES = 12,
        FAILED_TO_GET_TOKEN = 13,
        TOKEN_AUTHENTICATION_FAILED = 14,
        INTERNAL_ERROR = 15,
        UNKNOWN_ERROR = 16
    };

    // `tokenManager` is borrowed; token mode needs one.
    OpenAmProvider(OpenAmMode::Mode mode, TokenManager* tokenManager);
    ~OpenAmProvider();
    OpenAmProvider(const OpenAmProvider& other) = default;
    OpenAmProvider& operator=(const OpenAmProvider& other) = default;

    // Borrowed; read at each run.
    void setProperties(Properties* properties);
    // The single sign-on session cookie's name ("iPlanetDirectoryPro" unless
    // the properties say otherwise).
    std::string getSessionCookieName() const;

    // The whole run. `out` receives the last page the run judged (untouched
    // when the first request fails); `idpServer` the host of the identity
    // provider's login page the redirects passed through, or "".
    Result doGet(HttpUtils& transport, const std::string& url, HttpUtils::Response& out,
                 std::string& idpServer, const std::vector<Cookie>* cookies);

private:
    Result authenticateUsingToken(HttpUtils& transport, const HttpUtils::Response& previous,
                                  HttpUtils::Response& out);
    Result respondToAuthenticationRequest(HttpUtils& transport, const HttpUtils::Response& previous,
                                          HttpUtils::Response& out);
    Result postSecurityForm(HttpUtils& transport, const HttpUtils::Response& page,
                            const std::string& url, HttpUtils::Response& out);

    OpenAmMode::Mode mode;
    TokenManager* tokenManager;
    Properties* properties;
};

FENNIC_IDM_API std::ostream& operator<<(std::ostream& out, OpenAmProvider::Result value);

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_OPENAMPROVIDER_H
