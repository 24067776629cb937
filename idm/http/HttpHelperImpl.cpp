// The single sign-on HTTP helper: authenticate, fetch a page and find the identity provider.
#include <fennic/idm/HttpHelperImpl.h>
#include <fennic/idm/HttpResponseImpl.h>
#include <fennic/idm/HttpUtilsImpl.h>
#include <fennic/idm/OpenAmProvider.h>

#include "HttpTransport.h"
#include "IdmLog.h"
#include "SessionKey.h"
#include "TransportResults.h"

#include <fennic/Mutex.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace fennic {
namespace idm {

namespace {

HttpHelper::Result convertOpenAmResult(OpenAmProvider::Result providerResult) {
    HttpHelper::Result result;
    switch (providerResult) {
    case OpenAmProvider::SUCCESS:
    case OpenAmProvider::URL_NOT_SET_ERROR:
    case OpenAmProvider::FAILED_TO_RESOLVE_INITIAL_HOST:
    case OpenAmProvider::FAILED_TO_RESOLVE_HOST:
    case OpenAmProvider::FAILED_TO_CONNECT_TO_INITIAL_HOST:
    case OpenAmProvider::FAILED_TO_CONNECT:
    case OpenAmProvider::FAILED_TO_VALIDATE_SERVER_CERT_OF_INITIAL_HOST:
    case OpenAmProvider::FAILED_TO_VALIDATE_SERVER_CERT:
    case OpenAmProvider::CLIENT_CERTIFICATE_ERROR:
        result = static_cast<HttpHelper::Result>(providerResult); // the same names and numbers
        break;
    case OpenAmProvider::UNEXPECTED_HTTP_RESPONSE:
        result = HttpHelper::UNEXPECTED_HTTP_RESPONSE;
        break;
    case OpenAmProvider::FORM_AUTHENTICATION_FAILED:
    case OpenAmProvider::FAILED_TO_PARSE_SECURITY_FORM:
    case OpenAmProvider::SECURITY_FORM_MISSING_VALUES:
    case OpenAmProvider::FAILED_TO_GET_TOKEN:
    case OpenAmProvider::TOKEN_AUTHENTICATION_FAILED:
        result = HttpHelper::AUTHENTICATION_ERROR;
        break;
    case OpenAmProvider::INTERNAL_ERROR:
        result = HttpHelper::INTERNAL_ERROR;
        break;
    default:
        result = HttpHelper::UNKNOWN_ERROR;
        break;
    }
    IDM_INFO("convertOpenAmResult", "OpenAmProvider result ["
                                        << providerResult << "] converted to HttpHelper Result ["
                                        << result << "]");
    return result;
}

HttpHelper::Result convertHttpUtilsResult(HttpUtilsResult::Result httpResult, bool initialHost) {
    const HttpHelper::Result result = resultOfTransport<HttpHelper>(httpResult, initialHost);
    IDM_INFO("convertHttpUtilsResult", "HttpUtils result [" << httpResult
                                                            << "] converted to HttpHelper Result ["
                                                            << result << "]");
    return result;
}

OpenAmMode::Mode openAmModeOf(SsoMode::Mode mode) {
    return mode == SsoMode::CERTIFICATE ? OpenAmMode::CERTIFICATE : OpenAmMode::TOKEN;
}

} // namespace

// What one operation lends its transport: the user's certificate and key,
// owned here and freed after the transport is gone.
class HttpHelperImpl::Equipment {
public:
    Equipment() = default;
    ~Equipment() {
        X509_free(info.certificate);
        EVP_PKEY_free(info.privateKey);
    }
    Equipment(const Equipment&) = delete;
    Equipment& operator=(const Equipment&) = delete;

    CertificateInfo info;
};

HttpHelperImpl::HttpHelperImpl(CertificateManager* certManager, TokenManager* tokenMgr)
    : tokenManager(tokenMgr), transport(nullptr), certificateManager(certManager),
      helperMutex(new fennic::Mutex), properties(nullptr) {
    IDM_DEBUG("HttpHelperImpl::HttpHelperImpl", "HttpHelperImpl constructor");
    transport = new HttpUtilsImpl();
    if (!certificateManager)
        IDM_ERROR("HttpHelperImpl::HttpHelperImpl", "pCertMgr not set");
    else if (!tokenManager)
        IDM_ERROR("HttpHelperImpl::HttpHelperImpl", "pTokenMgr not set");
}

HttpHelperImpl::~HttpHelperImpl() {
    delete transport;
    delete helperMutex;
}

void HttpHelperImpl::releaseTransport() {
    fennic::ScopedLock lock(helperMutex);
    delete transport;
    transport = nullptr;
}

void HttpHelperImpl::setProperties(Properties* bag) {
    properties = bag;
    fennic::ScopedLock lock(helperMutex);
    if (transport)
        transport->setProperties(bag);
}

void HttpHelperImpl::configureHttpUtils(SsoMode::Mode mode, HttpUtils& httpUtils,
                                        Equipment& equipment) {
    if (mode == SsoMode::CERTIFICATE && certificateManager) {
        IDM_DEBUG("HttpHelperImpl::configureHttpUtils", "CERTIFICATE mode");
        if (certificateManager->getSelectedUserCertificate(equipment.info) !=
            CertificateManager::SUCCESS) {
            IDM_INFO("HttpHelperImpl::configureHttpUtils", "Certificate not available");
        } else {
            IDM_INFO("HttpHelperImpl::configureHttpUtils", "Setting up Client Certificate");
            httpUtils.setClientCertificateInfo(equipment.info.certificate,
                                               equipment.info.privateKey);
        }
    }
    IDM_DEBUG("HttpHelperImpl::configureHttpUtils", "Setting up Cert Verifier");
    httpUtils.setCertVerifier(this);
    if (properties)
        httpUtils.setProperties(properties);
}

OpenAmProvider::Result HttpHelperImpl::runFlow(SsoMode::Mode mode, const std::string& url,
                                               const std::vector<Cookie>* cookies,
                                               HttpUtils::Response& last, std::string& idpServer,
                                               std::string& sessionCookieName) {
    OpenAmProvider provider(openAmModeOf(mode), tokenManager);
    if (properties)
        provider.setProperties(properties);
    IDM_DEBUG("HttpHelperImpl::runFlow", "cookie reuse disabled");
    sessionCookieName = provider.getSessionCookieName();
    Equipment equipment; // outlives the transport that borrows it
    HttpUtilsImpl httpUtils;
    configureHttpUtils(mode, httpUtils, equipment);
    return provider.doGet(httpUtils, url, last, idpServer, cookies);
}

HttpHelper::Result HttpHelperImpl::getIdpServer(SsoMode::Mode mode, const std::string& url,
                                                std::string& idpServer) {
    IDM_DEBUG("HttpHelperImpl::getIdpServer", "getIdpServer");
    idpServer.clear();
    Equipment equipment;
    HttpUtils::Response response;
    HttpUtilsResult::Result httpResult;
    {
        HttpUtilsImpl httpUtils;
        configureHttpUtils(mode, httpUtils, equipment);
        HttpUtils::Request request;
        request.url = url;
        request.followRedirects = false;
        httpResult = httpUtils.execute(request, response);
    }
    if (response.redirectUrls.size() == 1)
        idpServer = HttpUtils::extractHostFromHttpUrl(response.redirectUrls.front());
    Result result = convertHttpUtilsResult(httpResult, response.redirectUrls.empty());
    if (result == SUCCESS && response.responseCode != 302)
        result = UNEXPECTED_HTTP_RESPONSE;
    IDM_DEBUG("HttpHelperImpl::getIdpServer",
              "finished getIdpServer, result [" << result << "] idpServer [" << idpServer << "]");
    return result;
}

int HttpHelperImpl::authenticate(SsoMode::Mode mode, const std::string& url,
                                 std::string& sessionKey) {
    IDM_DEBUG("HttpHelperImpl::authenticate", "authenticate");
    sessionKey.clear();
    HttpUtils::Response response;
    std::string idpServer, cookieName;
    const OpenAmProvider::Result providerResult =
        runFlow(mode, url, nullptr, response, idpServer, cookieName);
    IDM_DEBUG("HttpHelperImpl::authenticate", "finished call to OpenAmProvider doGet");

    Result result = convertOpenAmResult(providerResult);
    if (result == SUCCESS) {
        if (const Cookie* cookie = response.getCookie(cookieName))
            sessionKey = removeQuotesFromSessionKey(cookie->getValue());
        if (sessionKey.empty()) {
            IDM_ERROR("HttpHelperImpl::authenticate",
                      "no session cookie [" << cookieName << "] after the single sign-on flow");
            result = AUTHENTICATION_ERROR;
        }
    }
    IDM_DEBUG("HttpHelperImpl::authenticate", "finished authenticate, result: " << result);
    return result;
}

HttpHelper::Result HttpHelperImpl::doGet(SsoMode::Mode mode, const std::string& url,
                                         std::vector<std::string>& cookies,
                                         HttpResponse*& response) {
    IDM_DEBUG("HttpHelperImpl::doGet", "doGet");
    std::vector<Cookie> requestCookies;
    for (const std::string& line : cookies)
        requestCookies.emplace_back(line);

    HttpUtils::Response last;
    std::string idpServer, cookieName;
    const OpenAmProvider::Result providerResult =
        runFlow(mode, url, &requestCookies, last, idpServer, cookieName);
    IDM_DEBUG("HttpHelperImpl::doGet", "finished call to OpenAmProvider doGet");

    std::string sessionKey;
    if (const Cookie* cookie = last.getCookie(cookieName))
        sessionKey = cookie->getValue();
    cookies.clear();
    for (const Cookie& cookie : last.cookies)
        cookies.push_back(cookie.getRawFormat());
    response = new HttpResponseImpl(last.responseCode, last.headers, last.body, cookies, sessionKey,
                                    idpServer, url);

    const Result result = convertOpenAmResult(providerResult);
    IDM_DEBUG("HttpHelperImpl::doGet", "finished doGet, result: " << result);
    return result;
}

bool HttpHelperImpl::verifyCertificate(X509* certificate, const std::string& host) {
    return certificateManager ? certificateManager->verifyCertificate(certificate, host) : false;
}

void HttpHelperImpl::certificateSelected(bool newCertificate) {
    IDM_DEBUG("HttpHelperImpl::certificateSelected", "Certificate Selected");
    Equipment equipment; // only tells whether the certificate is there
    if (!certificateManager || certificateManager->getSelectedUserCertificate(equipment.info) !=
                                   CertificateManager::SUCCESS) {
        IDM_ERROR("HttpHelperImpl::certificateSelected",
                  "Failed to get the users selected certificate");
        return;
    }
    IDM_INFO("HttpHelperImpl::certificateSelected", "configuring httpUtils");
    {
        fennic::ScopedLock lock(helperMutex);
        if (newCertificate && !libcurlUsable()) {
            IDM_ERROR("HttpHelperImpl::certificateSelected",
                      "libcurl is cleaned up (GlobalCleanup): no new httpUtils instance");
        } else if (newCertificate) {
            IDM_INFO("HttpHelperImpl::certificateSelected",
                     "new cert selected, creating new httpUtils instance");
            delete transport;
            transport = new HttpUtilsImpl();
        }
    }
    IDM_DEBUG("HttpHelperImpl::certificateSelected", "finished configuring httpUtils");
}

} // namespace idm
} // namespace fennic
