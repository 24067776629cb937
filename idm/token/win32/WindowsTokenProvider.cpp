// The Windows token provider: credentials, service principal names and the logged-on user.
#include "WindowsTokenProvider.h"

#include "IdmLog.h"
#include "SspiProvider.h"
#include "WideText.h"

#include <fennic/Encoding.h>

#include <windows.h>
#include <lmcons.h>

#include <cctype>
#include <cstring>

namespace fennic {
namespace idm {

namespace {

// Overwrites a secret before its memory is given back.
template <typename Text> void wipe(Text& secret) {
    if (!secret.empty())
        SecureZeroMemory(secret.data(), secret.size() * sizeof(secret[0]));
    secret.clear();
}

} // namespace

TokenProvider* TokenProvider::create() {
    IDM_DEBUG("TokenProvider::create", "Creating WindowsTokenProvider");
    return new WindowsTokenProvider();
}

void TokenProvider::destroy(TokenProvider* provider) {
    if (!provider) {
        IDM_WARNING("TokenProvider::destroy", "pTokenProvider was null");
        return;
    }
    IDM_DEBUG("TokenProvider::destroy", "Destroying WindowsTokenProvider");
    delete provider;
}

WindowsTokenProvider::WindowsTokenProvider() = default;

WindowsTokenProvider::~WindowsTokenProvider() {
    wipe(userName);
    wipe(password);
    wipe(domain);
}

WindowsTokenProvider::WindowsTokenProvider(const WindowsTokenProvider& other) = default;
WindowsTokenProvider& WindowsTokenProvider::operator=(const WindowsTokenProvider& other) = default;

void WindowsTokenProvider::setCredentials(const std::string& user, const std::string& secret,
                                          const std::string& credentialDomain) {
    wipe(password);
    userName = user;
    password = secret;
    domain = credentialDomain;
}

void WindowsTokenProvider::setResourceDomain(const std::string& resourceDomain) {
    domain = resourceDomain;
}

std::string WindowsTokenProvider::generateSPN(const std::string& service, const std::string& host) {
    std::string realm = domain;
    if (realm.empty()) {
        char buffer[255] = {};
        DWORD size = sizeof buffer;
        if (GetComputerNameExA(ComputerNameDnsDomain, buffer, &size))
            realm.assign(buffer, size);
    }
    for (char& c : realm)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string spn = service + "/" + host + "@" + realm;
    IDM_DEBUG("WindowsTokenProvider::generateSPN", "spn: " << spn);
    return spn;
}

TokenProviderResult::Result WindowsTokenProvider::getToken(const std::string& service,
                                                           const std::string& host,
                                                           ProviderTokenType::Type type,
                                                           std::string& token) {
    SspiProvider sspi;
    if (!userName.empty()) {
        std::wstring widePassword = utf8ToWide(password);
        const bool stored =
            sspi.setCredentials(utf8ToWide(userName), widePassword, utf8ToWide(domain));
        wipe(widePassword);
        if (!stored) {
            IDM_ERROR("WindowsTokenProvider::getToken", "Failed to set credentials on provider");
            return TokenProviderResult::TOKEN_FAILURE;
        }
    }
    const std::wstring name = utf8ToWide(generateSPN(service, host));
    const TokenProviderResult::Result result = sspi.getToken(name, type, token);
    if (result == TokenProviderResult::SUCCESS && type == ProviderTokenType::NEGOTIATE)
        token = encodeBase64(reinterpret_cast<const unsigned char*>(token.data()),
                             static_cast<unsigned>(token.size()), false);
    return result;
}

TokenProviderResult::Result WindowsTokenProvider::getUserName(std::string& name) {
    TokenProviderResult::Result result = TokenProviderResult::SUCCESS;
    if (!userName.empty()) {
        name = userName;
    } else {
        WCHAR buffer[UNLEN + 1] = {};
        DWORD size = UNLEN + 1;
        if (GetUserNameW(buffer, &size)) {
            name = wideToUtf8(buffer, wcsnlen(buffer, UNLEN + 1));
        } else {
            name.clear();
            result = TokenProviderResult::USERNAME_NOT_FOUND;
        }
    }
    IDM_DEBUG("WindowsTokenProvider::getUserName", "username [" << name << "]");
    return result;
}

} // namespace idm
} // namespace fennic
