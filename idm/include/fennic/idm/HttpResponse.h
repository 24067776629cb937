// fennic/idm/HttpResponse.h - the response of a single sign-on request, as the host reads it.
#ifndef FENNIC_IDM_HTTPRESPONSE_H
#define FENNIC_IDM_HTTPRESPONSE_H

#include <fennic/idm/Export.h>

#include <string>
#include <utility>
#include <vector>

namespace fennic {
namespace idm {

// Handed to the host, which deletes it through the virtual destructor.
class FENNIC_IDM_API HttpResponse {
public:
    virtual ~HttpResponse();
    virtual int getHttpResponseCode() = 0;
    virtual std::vector<std::pair<std::string, std::string>> getHeaders() = 0;
    virtual std::string getBody() = 0;
    virtual std::vector<std::string> getCookies() = 0;
    virtual std::string getSessionKey() = 0;
    virtual std::string getRequestUrl() = 0;
    virtual std::string getIdpServer() = 0;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_HTTPRESPONSE_H
