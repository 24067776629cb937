// One SSPI security context per token, with the package's library loaded at run time.
#include "SspiProvider.h"

#include "IdmLog.h"
#include "WideText.h"

#include <cstring>

namespace fennic {
namespace idm {

namespace {

const ULONG kContextRequirements =
    ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_INTEGRITY;

} // namespace

SspiProvider::SspiProvider()
    : securityLibrary(nullptr), functionTable(nullptr), packageInfo(nullptr), credentials(),
      context(), contextInitialized(false), credentialsAcquired(false), complete(false),
      sspiInitialized(false), identity() {
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    std::memset(userBuffer, 0, sizeof userBuffer);
    std::memset(passwordBuffer, 0, sizeof passwordBuffer);
    std::memset(domainBuffer, 0, sizeof domainBuffer);
    IDM_DEBUG("SspiProvider::SspiProvider", "SspiProvider constructor");
}

SspiProvider::~SspiProvider() {
    IDM_DEBUG("SspiProvider::~SspiProvider", "SspiProvider destructor");
    wipeCredentials();
    cleanup();
}

void SspiProvider::wipeCredentials() {
    SecureZeroMemory(&identity, sizeof identity);
    SecureZeroMemory(userBuffer, sizeof userBuffer);
    SecureZeroMemory(passwordBuffer, sizeof passwordBuffer);
    SecureZeroMemory(domainBuffer, sizeof domainBuffer);
}

bool SspiProvider::setCredentials(const std::wstring& user, const std::wstring& password,
                                  const std::wstring& domain) {
    if (user.size() >= kBufferLength) {
        IDM_ERROR("SspiProvider::setCredentials", "username too long");
        return false;
    }
    if (password.size() >= kBufferLength) {
        IDM_ERROR("SspiProvider::setCredentials", "password too long");
        return false;
    }
    if (domain.size() >= kBufferLength) {
        IDM_ERROR("SspiProvider::setCredentials", "domain too long");
        return false;
    }
    wipeCredentials();
    std::wmemcpy(userBuffer, user.c_str(), user.size() + 1);
    std::wmemcpy(passwordBuffer, password.c_str(), password.size() + 1);
    std::wmemcpy(domainBuffer, domain.c_str(), domain.size() + 1);
    // The identity declares its texts as unsigned short*: the wide text, as the
    // package reads it.
    identity.User = reinterpret_cast<decltype(identity.User)>(userBuffer);
    identity.UserLength = static_cast<ULONG>(user.size());
    identity.Password = reinterpret_cast<decltype(identity.Password)>(passwordBuffer);
    identity.PasswordLength = static_cast<ULONG>(password.size());
    identity.Domain = reinterpret_cast<decltype(identity.Domain)>(domainBuffer);
    identity.DomainLength = static_cast<ULONG>(domain.size());
    identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
    IDM_DEBUG("SspiProvider::setCredentials", "mUsername : " << wideToUtf8(user));
    IDM_INFO("SspiProvider::setCredentials",
             "setting custom credentials usernameLength[" << identity.UserLength << "]");
    return true;
}

TokenProviderResult::Result SspiProvider::getToken(const std::wstring& servicePrincipalName,
                                                   ProviderTokenType::Type type,
                                                   std::string& token) {
    IDM_DEBUG("SspiProvider::getToken", "Windows implementation of getToken");
    if (!acquireDefaultCredentials(type))
        return TokenProviderResult::TOKEN_FAILURE;
    return initSecurityContext(servicePrincipalName, nullptr, 0, token);
}

bool SspiProvider::loadSecurityDLL() {
    IDM_DEBUG("SspiProvider::loadSecurityDLL", "loading security DLL");
    securityLibrary = LoadLibraryW(L"secur32.dll");
    if (!securityLibrary) {
        IDM_WARNING("SspiProvider::loadSecurityDLL", "Error loading library : " << GetLastError());
        return false;
    }
    IDM_DEBUG("SspiProvider::loadSecurityDLL", "Library loaded successfully");
    return true;
}

bool SspiProvider::initSSPI(ProviderTokenType::Type type) {
    if (sspiInitialized)
        return true;
    if (!loadSecurityDLL())
        return false;
    auto initSecurityInterface = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
        reinterpret_cast<void*>(GetProcAddress(securityLibrary, "InitSecurityInterfaceW")));
    if (!initSecurityInterface) {
        IDM_WARNING("SspiProvider::initSSPI",
                    "initSSPI - Error getting entry point to DLL : " << GetLastError());
        return false;
    }
    IDM_INFO("SspiProvider::initSSPI", "initSSPI - Entry point found");
    functionTable = initSecurityInterface();
    if (!functionTable) {
        IDM_WARNING("SspiProvider::initSSPI",
                    "initSSPI - Error reading security interface : " << GetLastError());
        return false;
    }
    IDM_INFO("SspiProvider::initSSPI", "initSSPI - Function Table loaded");
    const wchar_t* package;
    if (type == ProviderTokenType::NEGOTIATE) {
        package = L"Negotiate";
    } else if (type == ProviderTokenType::KERBEROS) {
        package = L"Kerberos";
    } else {
        IDM_WARNING("SspiProvider::initSSPI", "Unknown Security Package Type.");
        return false;
    }
    const SECURITY_STATUS status =
        functionTable->QuerySecurityPackageInfoW(const_cast<wchar_t*>(package), &packageInfo);
    if (status != SEC_E_OK) {
        IDM_WARNING("SspiProvider::initSSPI",
                    "initSSPI - Failed to get info on security package: Status " << status);
        return false;
    }
    IDM_INFO("SspiProvider::initSSPI", "initSSPI - Found Security Package");
    sspiInitialized = true;
    return true;
}

bool SspiProvider::acquireDefaultCredentials(ProviderTokenType::Type type) {
    IDM_DEBUG("SspiProvider::acquireDefaultCredentials", "acquireDefaultCredentials");
    if (!initSSPI(type))
        return false;
    IDM_DEBUG("SspiProvider::acquireDefaultCredentials", "userLength : " << identity.UserLength);
    void* authenticationData = nullptr;
    if (identity.UserLength > 0) {
        IDM_DEBUG("SspiProvider::acquireDefaultCredentials", "using custom credentials");
        authenticationData = &identity;
    }
    TimeStamp expiry;
    const SECURITY_STATUS status = functionTable->AcquireCredentialsHandleW(
        nullptr, packageInfo->Name, SECPKG_CRED_OUTBOUND, nullptr, authenticationData, nullptr,
        nullptr, &credentials, &expiry);
    if (status != SEC_E_OK) {
        IDM_WARNING("SspiProvider::acquireDefaultCredentials",
                    "Failed to get default credentials: " << GetLastError());
        return false;
    }
    credentialsAcquired = true;
    IDM_INFO("SspiProvider::acquireDefaultCredentials", "Acquired credential");
    return true;
}

TokenProviderResult::Result SspiProvider::initSecurityContext(const std::wstring& name,
                                                              const unsigned char* input,
                                                              unsigned long inputLength,
                                                              std::string& token) {
    IDM_DEBUG("SspiProvider::initSecurityContext", "initSecurityContext");
    if (!functionTable) {
        IDM_WARNING("SspiProvider::initSecurityContext",
                    "initSecurityContext - SSPI not initialized");
        return TokenProviderResult::TOKEN_FAILURE;
    }
    SecBuffer inBuffer = {static_cast<ULONG>(inputLength), SECBUFFER_TOKEN,
                          const_cast<unsigned char*>(input)};
    SecBufferDesc inDescriptor = {SECBUFFER_VERSION, 1, &inBuffer};
    SecBuffer outBuffer = {packageInfo->cbMaxToken, SECBUFFER_TOKEN, nullptr};
    SecBufferDesc outDescriptor = {SECBUFFER_VERSION, 1, &outBuffer};
    ULONG attributes = 0;
    TimeStamp expiry;

    IDM_INFO(
        "SspiProvider::initSecurityContext",
        "calling InitializeSecurityContext: contextInitialized: " << (contextInitialized ? 1 : 0));
    const SECURITY_STATUS status = functionTable->InitializeSecurityContextW(
        &credentials, contextInitialized ? &context : nullptr, const_cast<wchar_t*>(name.c_str()),
        kContextRequirements, 0, SECURITY_NATIVE_DREP, contextInitialized ? &inDescriptor : nullptr,
        0, contextInitialized ? nullptr : &context, &outDescriptor, &attributes, &expiry);
    IDM_INFO("SspiProvider::initSecurityContext",
             "initSecurityContext - Status is: " << static_cast<long>(status));
    IDM_DEBUG("SspiProvider::initSecurityContext",
              "initSecurityContext - size of token: " << outBuffer.cbBuffer);

    TokenProviderResult::Result result;
    if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED ||
        status == SEC_I_COMPLETE_AND_CONTINUE) {
        contextInitialized = true;
        complete = status == SEC_E_OK;
        token.assign(static_cast<const char*>(outBuffer.pvBuffer),
                     outBuffer.pvBuffer ? outBuffer.cbBuffer : 0);
        result = TokenProviderResult::SUCCESS;
    } else if (status == SEC_E_TARGET_UNKNOWN) {
        IDM_WARNING("SspiProvider::initSecurityContext", "initSecurityContext - Unknown target");
        result = TokenProviderResult::UNKNOWN_PRINCIPAL;
    } else {
        IDM_WARNING("SspiProvider::initSecurityContext",
                    "initSecurityContext - Invalid status: " << static_cast<long>(status)
                                                             << " ErrorCode: " << GetLastError());
        result = TokenProviderResult::TOKEN_FAILURE;
    }
    if (outBuffer.pvBuffer)
        functionTable->FreeContextBuffer(outBuffer.pvBuffer);
    return result;
}

void SspiProvider::cleanup() {
    if (functionTable) {
        if (credentialsAcquired) {
            functionTable->FreeCredentialsHandle(&credentials);
            credentialsAcquired = false;
        }
        if (contextInitialized) {
            functionTable->DeleteSecurityContext(&context);
            contextInitialized = false;
        }
    }
    if (securityLibrary) {
        if (packageInfo) {
            auto freeContextBuffer = reinterpret_cast<FREE_CONTEXT_BUFFER_FN>(
                reinterpret_cast<void*>(GetProcAddress(securityLibrary, "FreeContextBuffer")));
            if (freeContextBuffer)
                freeContextBuffer(packageInfo);
            packageInfo = nullptr;
        }
        if (!FreeLibrary(securityLibrary))
            IDM_WARNING("SspiProvider::cleanup", "freeLibrary failed for security DLL");
        securityLibrary = nullptr;
        functionTable = nullptr;
    }
}

} // namespace idm
} // namespace fennic
