// The identity facade: the process's one instance with its components, the version banner and
// libcurl's global set-up.
#include <fennic/idm/CertificateManagerImpl.h>
#include <fennic/idm/HttpHelperImpl.h>
#include <fennic/idm/Idm.h>
#include <fennic/idm/TokenManagerImpl.h>

#include "HttpTransport.h"
#include "IdmLog.h"

#include <fennic/Mutex.h>

#include <algorithm>
#include <cstdlib>
#include <curl/curl.h>
#include <new>
#include <openssl/ssl.h>
#include <sstream>

namespace fennic {
namespace idm {

// The facade's components, created in this order and destroyed in the
// reverse one, so no component outlives what it borrows.
class IdmData : public CertificateEventListener {
public:
    IdmData()
        : certificateManager(nullptr), tokenManager(nullptr), httpHelper(nullptr),
          properties(new Properties()) {
        auto* certificates = new CertificateManagerImpl(this);
        certificateManager = certificates;
        tokenManager = new TokenManagerImpl();
        auto* helper = new HttpHelperImpl(certificateManager, tokenManager);
        httpHelper = helper;
        certificates->setProperties(properties);
        helper->setProperties(properties);
    }
    ~IdmData() override {
        delete httpHelper;
        httpHelper = nullptr;
        delete tokenManager;
        tokenManager = nullptr;
        delete certificateManager;
        certificateManager = nullptr;
        delete properties;
        properties = nullptr;
    }
    IdmData(const IdmData&) = delete;
    IdmData& operator=(const IdmData&) = delete;

    void certificateSelected(bool newCertificate) override {
        if (httpHelper)
            static_cast<HttpHelperImpl*>(httpHelper)->certificateSelected(newCertificate);
    }

    CertificateManager* certificateManager;
    TokenManager* tokenManager;
    HttpHelper* httpHelper;
    Properties* properties;
};

namespace {

const int kMajorVersion = 0;
const int kMinorVersion = 9;
const int kReleaseVersion = 3;
const int kBuildNumber = 0;
const char* const kBuildType = "snapshot";

std::string versionText = "unknown";
std::string bannerText = "unknown";

// Guards the creation of the instance and its use by the global set-up.
fennic::Mutex instanceMutex;
Idm* instance = nullptr;
alignas(Idm) unsigned char instanceStorage[sizeof(Idm)];

void buildBanner() {
    if (versionText != "unknown")
        return;
    std::ostringstream version;
    version << kMajorVersion << "." << kMinorVersion << ".(" << kReleaseVersion << "."
            << kBuildNumber;
    if (std::string(kBuildType) == "snapshot")
        version << "-snapshot";
    version << ")";
    versionText = version.str();
    bannerText = "\n*****************************\n\tFennic IDM Version: " + versionText +
                 "\n*****************************";
}

} // namespace

Idm::Idm() : data(nullptr) {
    buildBanner();
    IDM_INFO("Idm::Idm", bannerText);
    data = new IdmData();
}

Idm::~Idm() {
    delete data;
    data = nullptr;
}

void Idm::destroyInstance() {
    fennic::ScopedLock lock(&instanceMutex);
    if (instance) {
        instance->~Idm();
        instance = nullptr;
    }
}

Idm& Idm::getInstance() {
    fennic::ScopedLock lock(&instanceMutex);
    if (!instance) {
        // OpenSSL's own exit handler is registered first, so it runs after
        // the instance is gone: the components free their OpenSSL objects
        // while OpenSSL still stands.
        OPENSSL_init_ssl(0, nullptr);
        instance = new (instanceStorage) Idm();
        std::atexit(&Idm::destroyInstance);
    }
    return *instance;
}

CertificateManager* Idm::getCertificateManager() {
    return data->certificateManager;
}

TokenManager* Idm::getTokenManager() {
    return data->tokenManager;
}

HttpHelper* Idm::getHttpHelper() {
    return data->httpHelper;
}

Properties* Idm::getProperties() {
    return data->properties;
}

Idm::Result Idm::getUsername(SsoMode::Mode mode, std::string& userName) {
    if (mode == SsoMode::CERTIFICATE) {
        const CertificateManager::Result result = data->certificateManager->getUserName(userName);
        if (result != CertificateManager::SUCCESS) {
            IDM_WARNING("Idm::getUsername",
                        "CertificateManager result : " << static_cast<int>(result)
                                                       << " returning USERNAME_NOT_AVAILABLE");
            return USERNAME_NOT_AVAILABLE;
        }
        return SUCCESS;
    }
    if (mode == SsoMode::TOKEN) {
        const TokenManager::Result result = data->tokenManager->getUserName(userName);
        if (result != TokenManager::SUCCESS) {
            IDM_WARNING("Idm::getUsername",
                        "TokenManager result : " << static_cast<int>(result)
                                                 << " returning USERNAME_NOT_AVAILABLE");
            return USERNAME_NOT_AVAILABLE;
        }
        return SUCCESS;
    }
    return SUCCESS;
}

std::vector<Idm::Capabilities> Idm::getCapabilities() {
    return {CERTIFICATE_SINGLE_SIGN_ON, TOKEN_SINGLE_SIGN_ON, SESSION_COOKIE_NAME, CONNECT_TIMEOUT};
}

bool Idm::IdmSupportsFeature(Capabilities capability) {
    const std::vector<Capabilities> capabilities = getCapabilities();
    return std::find(capabilities.begin(), capabilities.end(), capability) != capabilities.end();
}

int GlobalInit() {
    IDM_DEBUG("GlobalInit", "libcurl global initialization (curl_global_init)");
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        return -1;
    libcurlSetUp();
    return 0;
}

void GlobalCleanup() {
    IDM_DEBUG("GlobalCleanup", "libcurl global cleanup (curl_global_cleanup)");
    // From here on no transport starts libcurl again.
    libcurlCleanedUp();
    {
        fennic::ScopedLock lock(&instanceMutex);
        if (instance && instance->data && instance->data->httpHelper)
            static_cast<HttpHelperImpl*>(instance->data->httpHelper)->releaseTransport();
    }
    curl_global_cleanup();
}

} // namespace idm
} // namespace fennic
