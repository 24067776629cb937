// fennic/idm/HttpUtilsImpl.h - the HTTP transport over one libcurl easy handle.
#ifndef FENNIC_IDM_HTTPUTILSIMPL_H
#define FENNIC_IDM_HTTPUTILSIMPL_H

#include <fennic/idm/Export.h>
#include <fennic/idm/HttpUtils.h>

#include <string>

namespace fennic {
namespace idm {

// Runs requests one after the other on its own handle, which keeps cookies and
// connections from one request to the next. Every server certificate goes to
// the certificate verifier; without one, no TLS connection succeeds. Transfers
// of all instances in the process are serialised. One thread at a time.
class FENNIC_IDM_API HttpUtilsImpl : public HttpUtils {
public:
    HttpUtilsImpl();
    ~HttpUtilsImpl() override;
    HttpUtilsImpl(const HttpUtilsImpl&) = delete;
    HttpUtilsImpl& operator=(const HttpUtilsImpl&) = delete;

    HttpUtilsResult::Result execute(const Request& request, Response& response) override;

private:
    bool configureRequest(const Request& request, Response& response, std::string& host);
    bool storeCookies(Response& response);

    void* curl;            // the easy handle; null when libcurl could not make one
    char errorBuffer[256]; // libcurl's text of the last failure
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_HTTPUTILSIMPL_H
