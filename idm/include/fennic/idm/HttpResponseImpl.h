// fennic/idm/HttpResponseImpl.h - the response object the single sign-on helper hands to the host.
#ifndef FENNIC_IDM_HTTPRESPONSEIMPL_H
#define FENNIC_IDM_HTTPRESPONSEIMPL_H

#include <fennic/idm/Export.h>
#include <fennic/idm/HttpResponse.h>

#include <string>
#include <utility>
#include <vector>

namespace fennic {
namespace idm {

class FENNIC_IDM_API HttpResponseImpl : public HttpResponse {
public:
    HttpResponseImpl(int responseCode,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     const std::string& body, const std::vector<std::string>& cookies,
                     const std::string& sessionKey, const std::string& idpServer,
                     const std::string& requestUrl);
    ~HttpResponseImpl() override;

    int getHttpResponseCode() override;
    std::vector<std::pair<std::string, std::string>> getHeaders() override;
    std::string getBody() override;
    std::vector<std::string> getCookies() override;
    // Without one pair of surrounding double quotes.
    std::string getSessionKey() override;
    std::string getRequestUrl() override;
    std::string getIdpServer() override;

private:
    int responseCode;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::vector<std::string> cookies; // raw cookie lines
    std::string sessionKey;
    std::string idpServer;
    std::string requestUrl;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_HTTPRESPONSEIMPL_H
