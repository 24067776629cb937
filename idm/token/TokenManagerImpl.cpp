// The token manager: tokens and the user name from the platform's token provider.
#include <fennic/idm/TokenManagerImpl.h>

#include "IdmLog.h"

namespace fennic {
namespace idm {

namespace {

TokenManager::Result convertTokenProviderResult(TokenProviderResult::Result providerResult) {
    TokenManager::Result result;
    switch (providerResult) {
    case TokenProviderResult::SUCCESS:
        result = TokenManager::SUCCESS;
        break;
    case TokenProviderResult::UNKNOWN_PRINCIPAL:
        result = TokenManager::UNKNOWN_PRINCIPAL;
        break;
    case TokenProviderResult::TOKEN_FAILURE:
        result = TokenManager::TOKEN_FAILURE;
        break;
    case TokenProviderResult::USERNAME_NOT_FOUND:
        result = TokenManager::USERNAME_NOT_FOUND;
        break;
    default:
        result = TokenManager::UNKNOWN_ERROR;
        break;
    }
    IDM_INFO("convertTokenProviderResult", "converting providerResult ["
                                               << static_cast<int>(providerResult) << "] to ["
                                               << static_cast<int>(result) << "]");
    return result;
}

} // namespace

TokenManagerImpl::TokenManagerImpl() : provider(TokenProvider::create()) {}

TokenManagerImpl::~TokenManagerImpl() {
    TokenProvider::destroy(provider);
}

TokenManager::Result TokenManagerImpl::getToken(const std::string& service, const std::string& host,
                                                TokenType::Type type, std::string& token) {
    const ProviderTokenType::Type providerType =
        type == TokenType::NEGOTIATE ? ProviderTokenType::NEGOTIATE : ProviderTokenType::KERBEROS;
    return convertTokenProviderResult(provider->getToken(service, host, providerType, token));
}

TokenManager::Result TokenManagerImpl::getUserName(std::string& userName) {
    return convertTokenProviderResult(provider->getUserName(userName));
}

void TokenManagerImpl::setResourceDomain(const std::string& domain) {
    provider->setResourceDomain(domain);
}

void TokenManagerImpl::setCredentials(const std::string& user, const std::string& password,
                                      const std::string& domain) {
    provider->setCredentials(user, password, domain);
}

} // namespace idm
} // namespace fennic
