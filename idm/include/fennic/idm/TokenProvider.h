// fennic/idm/TokenProvider.h - the platform's security package behind the token manager.
#ifndef FENNIC_IDM_TOKENPROVIDER_H
#define FENNIC_IDM_TOKENPROVIDER_H

#include <fennic/idm/Enums.h>
#include <fennic/idm/Export.h>

#include <string>

namespace fennic {
namespace idm {

class FENNIC_IDM_API TokenProvider {
public:
    virtual ~TokenProvider();
    virtual TokenProviderResult::Result getToken(const std::string& service,
                                                 const std::string& host,
                                                 ProviderTokenType::Type type,
                                                 std::string& token) = 0;
    virtual TokenProviderResult::Result getUserName(std::string& userName) = 0;
    virtual void setCredentials(const std::string& user, const std::string& password,
                                const std::string& domain) = 0;
    virtual std::string generateSPN(const std::string& service, const std::string& host) = 0;
    virtual void setResourceDomain(const std::string& domain) = 0;

    // The platform's provider, and its release.
    static TokenProvider* create();
    static void destroy(TokenProvider* provider);
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_TOKENPROVIDER_H
