// The token provider over SSPI: explicit credentials, the service principal name and one
// security context per token.
#pragma once

#include <fennic/idm/Export.h>
#include <fennic/idm/TokenProvider.h>

#include <string>

namespace fennic {
namespace idm {

// Texts are UTF-8 and cross to the platform's UTF-16 by conversion. The
// domain is both the credentials' domain and the realm of the service
// principal name. getToken only reads the three texts.
class FENNIC_IDM_API WindowsTokenProvider : public TokenProvider {
public:
    WindowsTokenProvider();
    ~WindowsTokenProvider() override;
    WindowsTokenProvider(const WindowsTokenProvider& other);
    WindowsTokenProvider& operator=(const WindowsTokenProvider& other);

    TokenProviderResult::Result getToken(const std::string& service, const std::string& host,
                                         ProviderTokenType::Type type, std::string& token) override;
    TokenProviderResult::Result getUserName(std::string& userName) override;
    void setCredentials(const std::string& user, const std::string& password,
                        const std::string& domain) override;
    // "service/host@REALM", the realm being the domain (else the computer's
    // DNS domain) in upper case; the "@" stands even without a realm.
    std::string generateSPN(const std::string& service, const std::string& host) override;
    void setResourceDomain(const std::string& domain) override;

private:
    std::string userName;
    std::string password;
    std::string domain;
};

} // namespace idm
} // namespace fennic
