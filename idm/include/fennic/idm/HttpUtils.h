// fennic/idm/HttpUtils.h - the HTTP transport's interface and its request and response records.
#ifndef FENNIC_IDM_HTTPUTILS_H
#define FENNIC_IDM_HTTPUTILS_H

#include <fennic/idm/Cookie.h>
#include <fennic/idm/Enums.h>
#include <fennic/idm/Export.h>
#include <fennic/idm/Properties.h>

#include <fennic/idm/OpenSslTypes.h>
#include <string>
#include <utility>
#include <vector>

namespace fennic {
namespace idm {

class FENNIC_IDM_API HttpUtils {
public:
    typedef std::pair<std::string, std::string> Header;

    struct FENNIC_IDM_API Request {
        std::string url;
        int method = 0;   // 0 GET, 1 POST; any other value selects neither
        std::string body; // the POST fields
        bool followRedirects = true;
        std::vector<Header> headers; // sent in this order
        std::vector<Cookie> cookies; // given to the cookie store before the request

        // Tagged diagnostic dump, one item a line.
        std::string serialize() const;
    };

    struct FENNIC_IDM_API Response {
        int responseCode = 0; // status of the last response; 0 until a transfer succeeds
        std::string originalUrl;
        std::string lastUrl; // after redirects
        int redirectCount = 0;
        std::vector<std::string> redirectUrls; // every Location received, in order
        std::vector<Header> headers;           // of the last response only
        std::vector<Cookie> cookies;           // the whole cookie store after the transfer
        std::string body;

        std::string serialize() const;
        // The first header or cookie of exactly that name (case-sensitive), or
        // null. Valid while the response is neither changed nor destroyed.
        const Header* getHeader(const std::string& name) const;
        const Cookie* getCookie(const std::string& name) const;
    };

    // Decides on every server certificate in place of the TLS library's own
    // chain check; `host` is the name the request was made to.
    class FENNIC_IDM_API CertVerifier {
    public:
        virtual ~CertVerifier();
        virtual bool verifyCertificate(X509* certificate, const std::string& host) = 0;
    };

    HttpUtils();
    virtual ~HttpUtils();

    virtual HttpUtilsResult::Result execute(const Request& request, Response& response) = 0;

    // The pointers are borrowed, never freed by the transport.
    void setCertVerifier(CertVerifier* verifier);
    void setClientCertificateInfo(X509* certificate, EVP_PKEY* key);
    void setProperties(Properties* properties);

    // The host of an absolute URL as libcurl reads it (user information and
    // port left out, an IPv6 address in brackets, letter case kept), "" when
    // libcurl finds none.
    static std::string extractHostFromHttpUrl(const std::string& url);

protected:
    CertVerifier* certVerifier;
    X509* clientCertificate;
    EVP_PKEY* clientKey;
    Properties* properties;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_HTTPUTILS_H
