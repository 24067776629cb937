// One security context of the SSPI package "Negotiate" or "Kerberos", from "secur32.dll" loaded
// at run time.
#pragma once

#include <fennic/idm/Enums.h>

#include <windows.h>
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <security.h>

#include <string>

namespace fennic {
namespace idm {

// Lives for one token: loads the library and the package, acquires the
// credentials, makes the first message of a new context, and releases all
// of it when destroyed.
class SspiProvider {
public:
    SspiProvider();
    ~SspiProvider();
    SspiProvider(const SspiProvider&) = delete;
    SspiProvider& operator=(const SspiProvider&) = delete;

    // Explicit credentials, each shorter than 256 characters; false stores
    // nothing.
    bool setCredentials(const std::wstring& user, const std::wstring& password,
                        const std::wstring& domain);
    // The token's bytes for the target, as the package makes them.
    TokenProviderResult::Result getToken(const std::wstring& servicePrincipalName,
                                         ProviderTokenType::Type type, std::string& token);

private:
    static const size_t kBufferLength = 256;

    bool loadSecurityDLL();
    bool initSSPI(ProviderTokenType::Type type);
    bool acquireDefaultCredentials(ProviderTokenType::Type type);
    TokenProviderResult::Result initSecurityContext(const std::wstring& name,
                                                    const unsigned char* input,
                                                    unsigned long inputLength, std::string& token);
    void cleanup();
    bool isComplete() const { return complete; }
    void wipeCredentials();

    HMODULE securityLibrary;
    PSecurityFunctionTableW functionTable;
    PSecPkgInfoW packageInfo;
    CredHandle credentials;
    CtxtHandle context;
    bool contextInitialized;
    bool credentialsAcquired;
    bool complete;
    bool sspiInitialized;
    SEC_WINNT_AUTH_IDENTITY_W identity;
    WCHAR userBuffer[kBufferLength];
    WCHAR passwordBuffer[kBufferLength];
    WCHAR domainBuffer[kBufferLength];
};

} // namespace idm
} // namespace fennic
