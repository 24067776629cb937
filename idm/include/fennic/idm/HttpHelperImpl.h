// fennic/idm/HttpHelperImpl.h - the single sign-on HTTP helper: one fresh transport per
// operation, equipped for the mode with the user's certificate and the certificate verifier.
#ifndef FENNIC_IDM_HTTPHELPERIMPL_H
#define FENNIC_IDM_HTTPHELPERIMPL_H

#include <fennic/idm/CertificateEventListener.h>
#include <fennic/idm/CertificateManager.h>
#include <fennic/idm/Export.h>
#include <fennic/idm/HttpHelper.h>
#include <fennic/idm/HttpUtils.h>
#include <fennic/idm/OpenAmProvider.h>
#include <fennic/idm/Properties.h>
#include <fennic/idm/TokenManager.h>

#include <string>
#include <vector>

namespace fennic {
class Mutex;
namespace idm {

// Operations take no lock of the helper: each builds its own transport, and
// transfers are serialised by the transport. No cookie or connection carries
// over from one operation to the next.
class FENNIC_IDM_API HttpHelperImpl : public HttpHelper,
                                      public HttpUtils::CertVerifier,
                                      public CertificateEventListener {
public:
    // Both managers are borrowed; either may be null (logged).
    HttpHelperImpl(CertificateManager* certificateManager, TokenManager* tokenManager);
    ~HttpHelperImpl() override;
    HttpHelperImpl(const HttpHelperImpl&) = delete;
    HttpHelperImpl& operator=(const HttpHelperImpl&) = delete;

    void setProperties(Properties* properties);

    // SUCCESS only when the flow succeeded and yielded the session cookie,
    // whose value (without quotes) is then `sessionKey`; otherwise
    // `sessionKey` is empty.
    int authenticate(SsoMode::Mode mode, const std::string& url, std::string& sessionKey) override;
    Result doGet(SsoMode::Mode mode, const std::string& url, std::vector<std::string>& cookies,
                 HttpResponse*& response) override;
    Result getIdpServer(SsoMode::Mode mode, const std::string& url,
                        std::string& idpServer) override;

    bool verifyCertificate(X509* certificate, const std::string& host) override;
    void certificateSelected(bool newCertificate) override;

    // Lets go of the idle transport before libcurl's global state goes.
    void releaseTransport();

private:
    class Equipment;
    void configureHttpUtils(SsoMode::Mode mode, HttpUtils& transport, Equipment& equipment);
    // One run of the flow on a fresh transport; `sessionCookieName` is the
    // name the run's properties give the session cookie.
    OpenAmProvider::Result runFlow(SsoMode::Mode mode, const std::string& url,
                                   const std::vector<Cookie>* cookies, HttpUtils::Response& last,
                                   std::string& idpServer, std::string& sessionCookieName);

    TokenManager* tokenManager;
    HttpUtils* transport;
    CertificateManager* certificateManager;
    fennic::Mutex* helperMutex; // guards the replacement of `transport`
    Properties* properties;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_HTTPHELPERIMPL_H
