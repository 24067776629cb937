// fennic/idm/TokenManager.h - Negotiate and Kerberos tokens for a service on a host.
#ifndef FENNIC_IDM_TOKENMANAGER_H
#define FENNIC_IDM_TOKENMANAGER_H

#include <fennic/idm/Enums.h>
#include <fennic/idm/Export.h>

#include <string>

namespace fennic {
namespace idm {

class FENNIC_IDM_API TokenManager {
public:
    enum Result {
        SUCCESS = 0,
        UNKNOWN_PRINCIPAL = 1,
        TOKEN_FAILURE = 2,
        USERNAME_NOT_FOUND = 3,
        UNKNOWN_ERROR = 4
    };

    virtual ~TokenManager();
    virtual Result getToken(const std::string& service, const std::string& host,
                            TokenType::Type type, std::string& token) = 0;
    virtual Result getUserName(std::string& userName) = 0;
    virtual void setResourceDomain(const std::string& domain) = 0;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_TOKENMANAGER_H
