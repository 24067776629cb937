// fennic/idm/TokenManagerImpl.h - the library's token manager over the platform's token provider.
#ifndef FENNIC_IDM_TOKENMANAGERIMPL_H
#define FENNIC_IDM_TOKENMANAGERIMPL_H

#include <fennic/idm/Export.h>
#include <fennic/idm/TokenManager.h>
#include <fennic/idm/TokenProvider.h>

#include <string>

namespace fennic {
namespace idm {

// No lock: each token is made on its own security context; credentials and
// the resource domain are set before tokens are asked for.
class FENNIC_IDM_API TokenManagerImpl : public TokenManager {
public:
    TokenManagerImpl();
    ~TokenManagerImpl() override;
    TokenManagerImpl(const TokenManagerImpl&) = delete;
    TokenManagerImpl& operator=(const TokenManagerImpl&) = delete;

    // A type other than NEGOTIATE asks for a Kerberos token.
    Result getToken(const std::string& service, const std::string& host, TokenType::Type type,
                    std::string& token) override;
    Result getUserName(std::string& userName) override;
    void setResourceDomain(const std::string& domain) override;

    // Explicit credentials in place of the logged-on user's; an empty user
    // name goes back to the logged-on user. Texts are UTF-8.
    void setCredentials(const std::string& user, const std::string& password,
                        const std::string& domain);

private:
    TokenProvider* provider;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_TOKENMANAGERIMPL_H
