// One single sign-on run: redirects to the identity provider, certificate or Negotiate token,
// and the web container's login form.
#include <fennic/idm/OpenAmProvider.h>
#include <fennic/idm/SecurityCheckForm.h>

#include "HttpTransport.h"
#include "IdmLog.h"
#include "TransportResults.h"

#include <memory>

namespace fennic {
namespace idm {

namespace {

const char* const kDefaultSessionCookieName = "iPlanetDirectoryPro";
const char* const kLoginPage = "/UI/Login?module=";

OpenAmProvider::Result convertHttpResult(HttpUtilsResult::Result httpResult, bool initialHost) {
    const OpenAmProvider::Result result =
        resultOfTransport<OpenAmProvider>(httpResult, initialHost);
    IDM_INFO("convertHttpResult", "HttpUtils Result ["
                                      << httpResult << "] converted to Provider Result [" << result
                                      << "]");
    return result;
}

OpenAmProvider::Result convertSecurityCheckResult(SecurityCheckForm::Result formResult) {
    OpenAmProvider::Result result;
    switch (formResult) {
    case SecurityCheckForm::SUCCESS:
        result = OpenAmProvider::SUCCESS;
        break;
    case SecurityCheckForm::FAILED_TO_PARSE_SECURITY_FORM:
    case SecurityCheckForm::NOT_SECURITY_CHECK_FORM:
        result = OpenAmProvider::FAILED_TO_PARSE_SECURITY_FORM;
        break;
    case SecurityCheckForm::FORM_MISSING_VALUES:
        result = OpenAmProvider::SECURITY_FORM_MISSING_VALUES;
        break;
    case SecurityCheckForm::FAILED_TO_RESOLVED_HOST:
        result = OpenAmProvider::FAILED_TO_RESOLVE_HOST;
        break;
    case SecurityCheckForm::FAILED_TO_CONNECT:
        result = OpenAmProvider::FAILED_TO_CONNECT;
        break;
    case SecurityCheckForm::FAILED_TO_VALIDATE_SERVER_CERT:
        result = OpenAmProvider::FAILED_TO_VALIDATE_SERVER_CERT;
        break;
    case SecurityCheckForm::INTERNAL_ERROR:
        result = OpenAmProvider::INTERNAL_ERROR;
        break;
    default:
        result = OpenAmProvider::UNKNOWN_ERROR;
        break;
    }
    IDM_INFO("convertSecurityCheckResult", "SecurityCheck Result ["
                                               << formResult << "] converted to Provider Result ["
                                               << result << "]");
    return result;
}

} // namespace

OpenAmProvider::OpenAmProvider(OpenAmMode::Mode providerMode, TokenManager* manager)
    : mode(providerMode), tokenManager(manager), properties(nullptr) {
    if (mode == OpenAmMode::TOKEN && !tokenManager)
        IDM_ERROR("OpenAmProvider::OpenAmProvider", "TokenManager Not set for Token Mode");
}

OpenAmProvider::~OpenAmProvider() = default;

void OpenAmProvider::setProperties(Properties* bag) {
    properties = bag;
}

std::string OpenAmProvider::getSessionCookieName() const {
    return Properties::getValue(properties, Properties::SESSION_COOKIE_NAME,
                                kDefaultSessionCookieName);
}

OpenAmProvider::Result OpenAmProvider::doGet(HttpUtils& transport, const std::string& url,
                                             HttpUtils::Response& out, std::string& idpServer,
                                             const std::vector<Cookie>* cookies) {
    idpServer.clear();
    HttpUtils::Request request;
    request.url = url;
    request.followRedirects = true;
    if (cookies)
        request.cookies = *cookies;

    HttpUtils::Response first;
    const HttpUtilsResult::Result httpResult = transport.execute(request, first);
    if (httpResult != HttpUtilsResult::SUCCESS) {
        IDM_ERROR("OpenAmProvider::doGet", "Initial GET Request failed");
        return convertHttpResult(httpResult, first.redirectCount == 0);
    }

    Result result;
    const int redirects = first.redirectCount;
    const int status = first.responseCode;
    if (redirects >= 2 && status == 200 && mode == OpenAmMode::CERTIFICATE) {
        IDM_INFO("OpenAmProvider::doGet",
                 "Certificate Mode, successful authentication with OpenAm");
        result = postSecurityForm(transport, first, first.originalUrl, out);
    } else if (redirects >= 1 && status == 401 && mode == OpenAmMode::TOKEN) {
        IDM_INFO("OpenAmProvider::doGet", "Token Mode, OpenAm authentication requested");
        result = respondToAuthenticationRequest(transport, first, out);
    } else if (redirects == 0 && status == 200) {
        IDM_INFO("OpenAmProvider::doGet",
                 "no redirect, got successful response direct from UC server");
        if (SecurityCheckForm::isSecurityCheckForm(first.body)) {
            result = postSecurityForm(transport, first, first.originalUrl, out);
        } else {
            IDM_INFO("OpenAmProvider::doGet", "No security check form was required");
            out = first;
            result = SUCCESS;
        }
    } else {
        IDM_ERROR("OpenAmProvider::doGet",
                  "Unexpected Http Response to initial GET request : " << status);
        out = first;
        result = UNEXPECTED_HTTP_RESPONSE;
    }

    if (redirects > 0) {
        for (const std::string& redirect : first.redirectUrls) {
            if (redirect.find(kLoginPage) != std::string::npos)
                idpServer = HttpUtils::extractHostFromHttpUrl(redirect);
        }
    }
    if (!first.redirectUrls.empty())
        IDM_DEBUG("OpenAmProvider::doGet", "discovered idp server : " << idpServer);
    return result;
}

OpenAmProvider::Result OpenAmProvider::authenticateUsingToken(HttpUtils& transport,
                                                              const HttpUtils::Response& previous,
                                                              HttpUtils::Response& out) {
    if (!tokenManager) {
        IDM_ERROR("OpenAmProvider::authenticateUsingToken",
                  "Token Manager not set, unable to authenticate");
        return INTERNAL_ERROR;
    }
    // The ticket is for the host the token request goes to, as libcurl reads
    // the URL: a name in the user information ("https://victim@host/") must
    // not choose the service. Tokens travel over TLS only.
    const ParsedUrl target = parseUrl(previous.lastUrl);
    if (!target.valid || target.host.empty()) {
        IDM_ERROR("OpenAmProvider::authenticateUsingToken",
                  "No host in the url to authenticate to");
        return FAILED_TO_GET_TOKEN;
    }
    if (target.hasUserInfo) {
        IDM_ERROR("OpenAmProvider::authenticateUsingToken", kRefusedUserInfo);
        return FAILED_TO_GET_TOKEN;
    }
    if (target.scheme != "https") {
        IDM_ERROR("OpenAmProvider::authenticateUsingToken",
                  "Refusing to send a token over " << target.scheme << ", only over https");
        return FAILED_TO_GET_TOKEN;
    }
    std::string token;
    const TokenManager::Result tokenResult =
        tokenManager->getToken("HTTP", target.host, TokenType::NEGOTIATE, token);
    if (tokenResult != TokenManager::SUCCESS || token.empty()) {
        IDM_ERROR("OpenAmProvider::authenticateUsingToken", "Failed to get token");
        return FAILED_TO_GET_TOKEN;
    }
    IDM_DEBUG("OpenAmProvider::authenticateUsingToken", "got Token successfully");
    HttpUtils::Request request;
    request.url = previous.lastUrl;
    request.followRedirects = true;
    request.headers.emplace_back("Authorization", "Negotiate " + token);
    HttpUtils::Response response;
    const HttpUtilsResult::Result httpResult = transport.execute(request, response);
    if (httpResult != HttpUtilsResult::SUCCESS)
        return convertHttpResult(httpResult, false);
    out = response;
    return SUCCESS;
}

OpenAmProvider::Result OpenAmProvider::respondToAuthenticationRequest(
    HttpUtils& transport, const HttpUtils::Response& previous, HttpUtils::Response& out) {
    HttpUtils::Response response;
    const Result result = authenticateUsingToken(transport, previous, response);
    if (result != SUCCESS) {
        IDM_ERROR("OpenAmProvider::respondToAuthenticationRequest",
                  "authentication request failed");
        out = previous;
        return result;
    }
    if (response.responseCode == 401) {
        IDM_ERROR("OpenAmProvider::respondToAuthenticationRequest", "token authentication failed");
        out = response;
        return TOKEN_AUTHENTICATION_FAILED;
    }
    if (response.responseCode == 200)
        return postSecurityForm(transport, response, previous.originalUrl, out);
    IDM_ERROR("OpenAmProvider::respondToAuthenticationRequest",
              "unexpected http response actual [" << response.responseCode << "]");
    out = response;
    return UNEXPECTED_HTTP_RESPONSE;
}

OpenAmProvider::Result OpenAmProvider::postSecurityForm(HttpUtils& transport,
                                                        const HttpUtils::Response& page,
                                                        const std::string& url,
                                                        HttpUtils::Response& out) {
    SecurityCheckForm* parsed = nullptr;
    SecurityCheckForm::Result formResult = SecurityCheckForm::parse(parsed, page, url);
    if (formResult != SecurityCheckForm::SUCCESS) {
        IDM_ERROR("OpenAmProvider::postSecurityForm", "Failed to parse security form");
        out = page;
        return convertSecurityCheckResult(formResult);
    }
    const std::unique_ptr<SecurityCheckForm> form(parsed);
    formResult = form->post(transport, out);
    if (formResult != SecurityCheckForm::SUCCESS) {
        IDM_ERROR("OpenAmProvider::postSecurityForm", "Failed to post security form");
        out = page;
        return convertSecurityCheckResult(formResult);
    }
    if (out.responseCode == 401) {
        IDM_ERROR("OpenAmProvider::postSecurityForm", "Form Authentication failed");
        return FORM_AUTHENTICATION_FAILED;
    }
    if (out.responseCode == 200) {
        IDM_INFO("OpenAmProvider::postSecurityForm", "Successfully posted security form");
        return SUCCESS;
    }
    IDM_ERROR("OpenAmProvider::postSecurityForm",
              "Unexpected Http Response after posting security form : httpResponseCode : "
                  << out.responseCode);
    return UNEXPECTED_HTTP_RESPONSE;
}

} // namespace idm
} // namespace fennic
