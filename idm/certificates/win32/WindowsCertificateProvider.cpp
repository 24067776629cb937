// User certificates from the CryptoAPI store "My" with their keys for OpenSSL; server certificates
// checked against the CryptoAPI chain policies.
#include "WindowsCertificateProvider.h"

#include "IdmLog.h"
#include "PeerCertificates.h"
#include "PublicKeyBlob.h"

#include <fennic/idm/IdmUtils.h>
#include <fennic/idm/Properties.h>

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <mutex>
#include <vector>

namespace fennic {
namespace idm {

namespace {

// Releases a key record together with the OpenSSL key that carries it.
void freeCapiKey(void*, void* record, CRYPTO_EX_DATA*, int, long, void*) {
    auto* capiKey = static_cast<CAPI_KEY*>(record);
    if (!capiKey)
        return;
    if (capiKey->key)
        CryptDestroyKey(capiKey->key);
    if (capiKey->hprov)
        CryptReleaseContext(capiKey->hprov, 0);
    OPENSSL_free(capiKey);
}

void releaseCapiKey(CAPI_KEY* capiKey) {
    freeCapiKey(nullptr, capiKey, nullptr, 0, 0, nullptr);
}

// Gives back an initialised engine.
void releaseEngine(ENGINE*& engine) {
    if (!engine)
        return;
    ENGINE_finish(engine);
    ENGINE_free(engine);
    engine = nullptr;
}

// The CryptoAPI engine's lookup of keys by their container's name.
const long kCapiLookupByContainer = 3;

// A wide text in the ANSI code page, as the engine takes names.
std::string ansiText(const wchar_t* text) {
    const int size = text ? WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr)
                          : 0;
    std::vector<char> ansi(size > 0 ? size : 1, '\0');
    if (size > 0)
        WideCharToMultiByte(CP_ACP, 0, text, -1, ansi.data(), size, nullptr, nullptr);
    return ansi.data();
}

// The extra-data slots for key records on RSA and DSA keys, made once per process.
int keyRecordIndex(bool rsa) {
    static const int rsaIndex = EVP_PKEY_get_ex_new_index(0, const_cast<char*>("rsa key record"),
                                                          nullptr, nullptr, freeCapiKey);
    static const int dsaIndex = EVP_PKEY_get_ex_new_index(0, const_cast<char*>("dsa key record"),
                                                          nullptr, nullptr, freeCapiKey);
    return rsa ? rsaIndex : dsaIndex;
}

// The certificate's name of `type` in the thread's ANSI code page.
std::string certificateNameString(PCCERT_CONTEXT context, DWORD type, DWORD capacity) {
    std::vector<WCHAR> wide(capacity + 1, L'\0');
    CertGetNameStringW(context, type, 0, nullptr, wide.data(), capacity);
    const int size =
        WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), -1, nullptr, 0, nullptr, nullptr);
    if (size <= 1)
        return std::string();
    std::vector<char> narrow(static_cast<size_t>(size));
    WideCharToMultiByte(CP_THREAD_ACP, 0, wide.data(), -1, narrow.data(), size, nullptr, nullptr);
    return std::string(narrow.data());
}

const char* const kTestText = "Test Data to be signed and verified to get the PIN Prompt";

// A memory store of the certificates the server sent with `certificate`,
// where the chain engine finds the intermediates the local stores lack; null
// when the server sent none.
HCERTSTORE sentCertificatesStore(const X509* certificate) {
    STACK_OF(X509)* sent = PeerCertificates::sentWith(certificate);
    if (!sent || sk_X509_num(sent) < 2)
        return nullptr;
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    for (int i = 0; store && i < sk_X509_num(sent); ++i) {
        X509* one = sk_X509_value(sent, i);
        if (X509_cmp(one, certificate) == 0)
            continue;
        unsigned char* encoded = nullptr;
        const int length = i2d_X509(one, &encoded);
        if (length > 0)
            CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                             encoded, static_cast<DWORD>(length),
                                             CERT_STORE_ADD_ALWAYS, nullptr);
        OPENSSL_free(encoded);
    }
    return store;
}

} // namespace

CertificateProvider* CertificateProvider::create() {
    return new WindowsCertificateProvider();
}

WindowsCertificateProvider::WindowsCertificateProvider()
    : capiRsaIndex(-1), capiDsaIndex(-1), capiEngine(nullptr) {
    IDM_DEBUG("WindowsCertificateProvider::WindowsCertificateProvider",
              "WindowsCertificateProvider constructor");
    setupOpenSSLEngine();
}

WindowsCertificateProvider::~WindowsCertificateProvider() {
    IDM_DEBUG("WindowsCertificateProvider::~WindowsCertificateProvider",
              "WindowsCertificateProvider destructor");
    unloadOpenSSLEngine();
}

void WindowsCertificateProvider::enableOpenSSLEngine() {
    setupOpenSSLEngine();
}

void WindowsCertificateProvider::disableOpenSSLEngine() {
    unloadOpenSSLEngine();
}

// OpenSSL reaches a private key in its CryptoAPI container through OpenSSL's
// CryptoAPI engine ("capi"), and the key carries its record; setting up means
// initialising the engine and having the record slots. No process-wide
// OpenSSL default changes.
void WindowsCertificateProvider::setupOpenSSLEngine() {
    if (engineInstalled) {
        IDM_ERROR("WindowsCertificateProvider::setupOpenSSLEngine",
                  "CAPI Engine already installed");
        return;
    }
    setCapiIndex();
    capiEngine = ENGINE_by_id("capi");
    if (capiEngine && !ENGINE_init(capiEngine)) {
        ENGINE_free(capiEngine);
        capiEngine = nullptr;
    }
    if (!capiEngine || capiRsaIndex < 0 || capiDsaIndex < 0) {
        IDM_ERROR("WindowsCertificateProvider::setupOpenSSLEngine",
                  "Could not Initialize the CAPI Engine");
        releaseEngine(capiEngine);
        return;
    }
    engineInstalled = true;
}

void WindowsCertificateProvider::unloadOpenSSLEngine() {
    if (!engineInstalled) {
        IDM_INFO("WindowsCertificateProvider::unloadOpenSSLEngine",
                 "CAPI engine not loaded, nothing to unload");
        return;
    }
    IDM_DEBUG("WindowsCertificateProvider::unloadOpenSSLEngine", "unloading CAPI Engine");
    releaseEngine(capiEngine);
    engineInstalled = false;
}

void WindowsCertificateProvider::setCapiIndex() {
    capiRsaIndex = keyRecordIndex(true);
    capiDsaIndex = keyRecordIndex(false);
}

void WindowsCertificateProvider::clearSelectedCertificate() {
    fingerprint.clear();
}

PCCERT_CONTEXT WindowsCertificateProvider::findCertificate(const std::string& hexFingerprint) {
    unsigned char hash[50];
    const unsigned long length = IdmUtils::stringToBytes(hexFingerprint, hash, sizeof hash);
    if (length == 0) {
        IDM_ERROR("WindowsCertificateProvider::findCertificate", "Finger Print string is empty");
        return nullptr;
    }
    HCERTSTORE store = CertOpenSystemStoreW(0, L"My");
    if (!store) {
        IDM_ERROR("WindowsCertificateProvider::findCertificate",
                  "Cannot open up local certificate store");
        return nullptr;
    }
    CRYPT_HASH_BLOB blob;
    blob.cbData = static_cast<DWORD>(length);
    blob.pbData = hash;
    PCCERT_CONTEXT context = CertFindCertificateInStore(
        store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    CertCloseStore(store, 0);
    return context;
}

CertificateProvider::Result
WindowsCertificateProvider::selectUserCertificate(std::string& newFingerprint,
                                                  std::string& userName, bool& changed) {
    changed = false;
    if (!engineInstalled) {
        IDM_ERROR("WindowsCertificateProvider::selectUserCertificate",
                  "The OpenSSL CAPI Engine was not enabled therefore no windows certificate can "
                  "be used");
        return ENGINE_NOT_AVAILABLE;
    }
    if (newFingerprint.empty()) {
        IDM_ERROR("WindowsCertificateProvider::selectUserCertificate",
                  "Finger Print is empty and cannot Select Certificate");
        return SELECTION_FAILED;
    }
    changed = newFingerprint != fingerprint;
    if (changed)
        IDM_DEBUG("WindowsCertificateProvider::selectUserCertificate",
                  "selected cert changed from: " << fingerprint << " to: " << newFingerprint);
    fingerprint = newFingerprint;

    PCCERT_CONTEXT context = findCertificate(fingerprint);
    if (!context) {
        IDM_ERROR("WindowsCertificateProvider::selectUserCertificate",
                  "Cannot find the certificate with fingerprint: " << fingerprint);
        // The selection and its user name go together: neither is left over.
        fingerprint.clear();
        userName.clear();
        return SELECTION_FAILED;
    }
    const std::string name = certificateNameString(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 128);
    IDM_INFO("WindowsCertificateProvider::selectUserCertificate",
             "The certificate " << name << " with a fingerprint of " << fingerprint
                                << " was retrieved from the certificate store");
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD keySpec = 0;
    BOOL mustFree = FALSE;
    Result result = SUCCESS;
    if (CryptAcquireCertificatePrivateKey(context, 0, nullptr, &key, &keySpec, &mustFree)) {
        userName = certificateNameString(context, CERT_NAME_UPN_TYPE, 128);
        if (mustFree)
            CryptReleaseContext(key, 0);
    } else {
        IDM_ERROR("WindowsCertificateProvider::selectUserCertificate",
                  "The certificate " << name << " with fingerprint " << fingerprint
                                     << " is currently not accessible GETLASTERROR"
                                     << GetLastError());
        fingerprint.clear();
        userName.clear();
        result = PRIVATE_KEY_NOT_ACCESSIBLE;
    }
    CertFreeCertificateContext(context);
    return result;
}

CertificateProvider::Result WindowsCertificateProvider::getX509FromCertificate(X509** certificate) {
    if (!certificate) {
        IDM_ERROR("WindowsCertificateProvider::getX509FromCertificate", "Invalide Parameter");
        return INVALID_PARAMETER;
    }
    if (fingerprint.empty()) {
        IDM_ERROR("WindowsCertificateProvider::getX509FromCertificate",
                  "Certificate fingerprint of the instance is not set");
        return FINGERPRINT_NOT_SET;
    }
    PCCERT_CONTEXT context = findCertificate(fingerprint);
    if (!context) {
        IDM_ERROR("WindowsCertificateProvider::getX509FromCertificate",
                  "Could not find certificate with fingerprint " << fingerprint
                                                                 << " in local store");
        IDM_INFO("WindowsCertificateProvider::getX509FromCertificate", "Closing Certificate store");
        return CERTIFICATE_NOT_FOUND;
    }
    const unsigned char* encoded = context->pbCertEncoded;
    *certificate = d2i_X509(nullptr, &encoded, static_cast<long>(context->cbCertEncoded));
    CertFreeCertificateContext(context);
    if (!*certificate) {
        IDM_ERROR("WindowsCertificateProvider::getX509FromCertificate",
                  "The certificate with fingerprint " << fingerprint << " could not be decoded");
        return CERTIFICATE_NOT_FOUND;
    }
    return SUCCESS;
}

CertificateProvider::Result WindowsCertificateProvider::getEVP_PKEYFromCertificate(EVP_PKEY** key) {
    if (!key) {
        IDM_ERROR("WindowsCertificateProvider::getEVP_PKEYFromCertificate", "Invalide Parameter");
        return INVALID_PARAMETER;
    }
    if (!engineInstalled) {
        IDM_ERROR("WindowsCertificateProvider::getEVP_PKEYFromCertificate",
                  "Could not locate the CAPI Engine");
        return ENGINE_NOT_AVAILABLE;
    }
    if (fingerprint.empty()) {
        IDM_ERROR("WindowsCertificateProvider::getEVP_PKEYFromCertificate",
                  "The fingerprint of the certificate is not set");
        return FINGERPRINT_NOT_SET;
    }
    PCCERT_CONTEXT context = findCertificate(fingerprint);
    if (!context) {
        IDM_ERROR("WindowsCertificateProvider::getEVP_PKEYFromCertificate",
                  "Could not access the certificate from the store");
        return KEY_NOT_ACCESSIBLE;
    }
    *key = getEVP_KeyFromCert(context);
    CertFreeCertificateContext(context);
    return *key ? SUCCESS : KEY_NOT_ACCESSIBLE;
}

CAPI_KEY* WindowsCertificateProvider::getCAPI_KeyFromCert(PCCERT_CONTEXT certificate,
                                                          KeyContainer& container) {
    const char* const function = "WindowsCertificateProvider::getCAPI_KeyFromCert";
    DWORD length = 0;
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, nullptr,
                                           &length)) {
        IDM_ERROR(function, "Could not get Crypt Key Info length");
        return nullptr;
    }
    std::vector<unsigned char> buffer(length);
    if (!CertGetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, buffer.data(),
                                           &length)) {
        IDM_ERROR(function, "Could not get Crypt Key Info");
        return nullptr;
    }
    const auto* info = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buffer.data());
    auto* capiKey = static_cast<CAPI_KEY*>(OPENSSL_zalloc(sizeof(CAPI_KEY)));
    if (!capiKey) {
        IDM_ERROR(function, "Could allocate memory for CAPI_KEY structure");
        return nullptr;
    }
    if (!CryptAcquireContextW(&capiKey->hprov, info->pwszContainerName, info->pwszProvName,
                              info->dwProvType, 0)) {
        IDM_ERROR(function, "Could not aquire context of certificate");
        releaseCapiKey(capiKey);
        return nullptr;
    }
    if (!CryptGetUserKey(capiKey->hprov, info->dwKeySpec, &capiKey->key)) {
        IDM_ERROR(function, "Could not get user's key");
        releaseCapiKey(capiKey);
        return nullptr;
    }
    capiKey->keyspec = info->dwKeySpec;
    capiKey->wincert = nullptr;
    container.name = ansiText(info->pwszContainerName);
    container.provider = ansiText(info->pwszProvName);
    container.providerType = info->dwProvType;
    container.keySpec = info->dwKeySpec;
    return capiKey;
}

EVP_PKEY* WindowsCertificateProvider::getEVP_KeyFromCert(PCCERT_CONTEXT certificate) {
    const char* const function = "WindowsCertificateProvider::getEVP_KeyFromCert";
    KeyContainer container;
    CAPI_KEY* capiKey = getCAPI_KeyFromCert(certificate, container);
    if (!capiKey) {
        IDM_ERROR(function, "Could not get the CAPI_KEY structure");
        return nullptr;
    }
    DWORD length = 0;
    if (!CryptExportKey(capiKey->key, 0, PUBLICKEYBLOB, 0, nullptr, &length)) {
        IDM_ERROR(function, "Could not export public key");
        releaseCapiKey(capiKey);
        return nullptr;
    }
    std::vector<unsigned char> blob(length);
    if (!CryptExportKey(capiKey->key, 0, PUBLICKEYBLOB, 0, blob.data(), &length)) {
        IDM_ERROR(function, "Could not export public key");
        releaseCapiKey(capiKey);
        return nullptr;
    }
    const char* failure = nullptr;
    EVP_PKEY* publicKey = publicKeyFromBlob(blob.data(), length, failure);
    if (!publicKey) {
        IDM_ERROR(function, failure);
        releaseCapiKey(capiKey);
        return nullptr;
    }
    const bool rsa = EVP_PKEY_get_base_id(publicKey) == EVP_PKEY_RSA;
    const int index = rsa ? capiRsaIndex : capiDsaIndex;
    if (index < 0) {
        if (rsa)
            IDM_ERROR(function, "The capiRsaIndex is not set");
        EVP_PKEY_free(publicKey);
        releaseCapiKey(capiKey);
        return nullptr;
    }
    // The engine hands OpenSSL the container's key; it must be the one the blob describes.
    // Its settings are the process's: one lookup at a time.
    EVP_PKEY* key = nullptr;
    {
        static std::mutex engineSettings;
        std::lock_guard<std::mutex> lock(engineSettings);
        if (ENGINE_ctrl_cmd(capiEngine, "lookup_method", kCapiLookupByContainer, nullptr, nullptr,
                            0) &&
            ENGINE_ctrl_cmd_string(capiEngine, "csp_name", container.provider.c_str(), 0) &&
            ENGINE_ctrl_cmd(capiEngine, "csp_type", long(container.providerType), nullptr,
                            nullptr, 0) &&
            ENGINE_ctrl_cmd(capiEngine, "key_type", long(container.keySpec), nullptr, nullptr, 0))
            key = ENGINE_load_private_key(capiEngine, container.name.c_str(), nullptr, nullptr);
    }
    const bool matches = key && EVP_PKEY_eq(key, publicKey) == 1;
    EVP_PKEY_free(publicKey);
    if (!matches || EVP_PKEY_set_ex_data(key, index, capiKey) != 1) {
        IDM_ERROR(function, "Could not allocate EVP PKEY");
        EVP_PKEY_free(key);
        releaseCapiKey(capiKey);
        return nullptr;
    }
    return key;
}

CertificateProvider::Result WindowsCertificateProvider::authenticateWithSmartCard() {
    IDM_DEBUG("WindowsCertificateProvider::authenticateWithSmartCard",
              "Windows version of AuthenticateWithSmartCard");
    PCCERT_CONTEXT context = fingerprint.empty() ? nullptr : findCertificate(fingerprint);
    if (!context) {
        IDM_INFO("WindowsCertificateProvider::authenticateWithSmartCard",
                 "Invalid Certificate fingerprint");
        return CERTIFICATE_NOT_FOUND;
    }
    // The text as UTF-16 with its terminating zero.
    std::vector<BYTE> text;
    for (const char* c = kTestText;; ++c) {
        text.push_back(static_cast<BYTE>(*c));
        text.push_back(0);
        if (*c == '\0')
            break;
    }
    CRYPT_SIGN_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = context;
    para.HashAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_SHA1RSA);
    para.cMsgCert = 1;
    para.rgpMsgCert = &context;
    const BYTE* blocks[] = {text.data()};
    DWORD lengths[] = {static_cast<DWORD>(text.size())};
    DWORD size = 0;
    BOOL signedOk = CryptSignMessage(&para, FALSE, 1, blocks, lengths, nullptr, &size);
    if (signedOk) {
        std::vector<BYTE> message(size);
        signedOk = CryptSignMessage(&para, FALSE, 1, blocks, lengths, message.data(), &size);
    }
    CertFreeCertificateContext(context);
    if (!signedOk) {
        IDM_INFO("WindowsCertificateProvider::authenticateWithSmartCard",
                 "Invalid Pin was entered");
        return INVALID_PIN;
    }
    return SUCCESS;
}

CertificateError::Error WindowsCertificateProvider::verifyCertificate(const X509* certificate) {
    return verifyCertificateInternal(certificate, std::string(), false);
}

CertificateError::Error WindowsCertificateProvider::verifyCertificate(const X509* certificate,
                                                                      const std::string& host) {
    return verifyCertificateInternal(certificate, host, true);
}

std::string WindowsCertificateProvider::getCertificateName(const X509* certificate) {
    PCCERT_CONTEXT context = createWindowsCertificateContext(certificate);
    if (!context) {
        IDM_ERROR("WindowsCertificateProvider::getCertificateName",
                  "Failed to convert to Windows Certificate Context " << GetLastError());
        return std::string();
    }
    const std::string name = certificateNameString(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 256);
    CertFreeCertificateContext(context);
    IDM_DEBUG("WindowsCertificateProvider::getCertificateName", "certName : " << name);
    return name;
}

PCCERT_CONTEXT
WindowsCertificateProvider::createWindowsCertificateContext(const X509* certificate) {
    if (!certificate)
        return nullptr;
    unsigned char* encoded = nullptr;
    const int length = i2d_X509(certificate, &encoded);
    if (length <= 0)
        return nullptr;
    PCCERT_CONTEXT context = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                          encoded, static_cast<DWORD>(length));
    OPENSSL_free(encoded);
    return context;
}

CertificateError::Error
WindowsCertificateProvider::convertWindowsCertificateErrorToCertificateError(unsigned long error) {
    // Chain status bits and HRESULT policy errors share the one value.
    switch (static_cast<HRESULT>(error)) {
    case CERT_TRUST_IS_NOT_SIGNATURE_VALID:
    case TRUST_E_CERT_SIGNATURE:
        return CertificateError::INVALID_SIGNATURE;
    case CERT_TRUST_IS_NOT_VALID_FOR_USAGE:
    case CERT_E_CRITICAL:
    case CERT_E_PURPOSE:
    case CERT_E_WRONG_USAGE:
        return CertificateError::WRONG_USAGE;
    case CRYPT_E_NO_REVOCATION_CHECK:
        return CertificateError::NO_REVOCATION_CHECK;
    case CRYPT_E_REVOCATION_OFFLINE:
        return CertificateError::REVOCATION_OFFLINE;
    case TRUST_E_BASIC_CONSTRAINTS:
    case CERT_E_ROLE:
        return CertificateError::BASIC_CONSTRAINTS;
    case CERT_E_EXPIRED:
        return CertificateError::EXPIRED;
    case CERT_E_UNTRUSTEDROOT:
        return CertificateError::UNTRUSTED_ROOT;
    case CERT_E_REVOCATION_FAILURE:
        return CertificateError::REVOCATION_FAILURE;
    case CERT_E_CN_NO_MATCH:
        return CertificateError::CN_NO_MATCH;
    case CERT_E_INVALID_POLICY:
        return CertificateError::INVALID_POLICY;
    case CERT_E_INVALID_NAME:
        return CertificateError::INVALID_NAME;
    default:
        return CertificateError::UNKNOWN;
    }
}

CertificateError::Error WindowsCertificateProvider::verifyCertificateInternal(
    const X509* certificate, const std::string& serverName, bool checkName) {
    const char* const function = "WindowsCertificateProvider::verifyCertificateInternal";
    PCCERT_CONTEXT context = createWindowsCertificateContext(certificate);
    if (!context) {
        IDM_ERROR(function, "Failed to convert to Windows Certificate Context " << GetLastError());
        return CertificateError::INTERNAL_ERROR;
    }
    // A name with a zero inside would be cut short on its way to the policy
    // and could pass as a name it only begins with.
    if (checkName && serverName.find('\0') != std::string::npos) {
        IDM_DEBUG(function, "result is : " << CertificateError::CN_NO_MATCH);
        CertFreeCertificateContext(context);
        return CertificateError::CN_NO_MATCH;
    }

    LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chainPara = {};
    chainPara.cbSize = sizeof chainPara;
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
    chainPara.dwUrlRetrievalTimeout = 5000;

    std::wstring wideName;
    for (char c : serverName)
        wideName.push_back(static_cast<WCHAR>(static_cast<unsigned char>(c)));
    HTTPSPolicyCallbackData ssl = {};
    ssl.cbSize = sizeof ssl;
    ssl.dwAuthType = AUTHTYPE_SERVER;
    ssl.pwszServerName = wideName.data();
    ssl.fdwChecks = 0;
    if (!checkName) {
        IDM_INFO(function, "Ignoring errors due to Invalid CN");
        ssl.fdwChecks |= SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
    }
    CERT_CHAIN_POLICY_PARA policyPara = {};
    policyPara.cbSize = sizeof policyPara;
    policyPara.dwFlags = 0;
    policyPara.pvExtraPolicyPara = &ssl;
    if (!Properties::getBoolValue(properties, Properties::REVOCATION_INFO_REQUIRED, true)) {
        IDM_INFO(function, "Ignoring errors due to lack of revocation information");
        policyPara.dwFlags |= CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS;
    }

    IDM_INFO(function, "Validating certificate");
    HCERTSTORE sent = sentCertificatesStore(certificate);
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    const BOOL built = CertGetCertificateChain(
        nullptr, context, nullptr, sent, &chainPara,
        CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT, nullptr,
        &chain);
    const DWORD chainError = GetLastError();
    if (sent)
        CertCloseStore(sent, 0);
    if (!built) {
        IDM_ERROR(function, "CertGetCertificateChain api failure error " << chainError);
        CertFreeCertificateContext(context);
        return CertificateError::INTERNAL_ERROR;
    }
    CertificateError::Error result = CertificateError::VALID;
    CERT_CHAIN_POLICY_STATUS status = {};
    status.cbSize = sizeof status;
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policyPara, &status)) {
        IDM_ERROR(function,
                  "CertVerifyCertificateChainPolicy api failure error " << GetLastError());
        result = CertificateError::INTERNAL_ERROR;
    } else {
        IDM_INFO(function, "Certificate check Chain status 0x"
                               << std::hex << chain->TrustStatus.dwErrorStatus
                               << " Policy status 0x" << status.dwError);
        if (status.dwError == static_cast<DWORD>(CRYPT_E_REVOKED)) {
            result = CertificateError::INVALID_REVOKED;
        } else if (status.dwError != 0) {
            result = convertWindowsCertificateErrorToCertificateError(status.dwError);
        } else {
            CERT_CHAIN_POLICY_PARA basicPara = {};
            basicPara.cbSize = sizeof basicPara;
            CERT_CHAIN_POLICY_STATUS basicStatus = {};
            basicStatus.cbSize = sizeof basicStatus;
            if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_BASIC_CONSTRAINTS, chain,
                                                  &basicPara, &basicStatus)) {
                IDM_ERROR(function,
                          "CertVerifyCertificateChainPolicy api failure error " << GetLastError());
                result = CertificateError::INTERNAL_ERROR;
            } else {
                IDM_INFO(function,
                         " Policy Basic Constraints status 0x" << std::hex << basicStatus.dwError);
                if (basicStatus.dwError != 0)
                    result = convertWindowsCertificateErrorToCertificateError(basicStatus.dwError);
            }
        }
    }
    // An empty name names no server: no certificate is valid for it.
    if (result == CertificateError::VALID && checkName && serverName.empty())
        result = CertificateError::CN_NO_MATCH;
    IDM_DEBUG(function, "result is : " << result);
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(context);
    return result;
}

} // namespace idm
} // namespace fennic
