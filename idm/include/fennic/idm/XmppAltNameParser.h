// fennic/idm/XmppAltNameParser.h - the identities an XMPP server certificate claims, and their
// match against a domain.
#ifndef FENNIC_IDM_XMPPALTNAMEPARSER_H
#define FENNIC_IDM_XMPPALTNAMEPARSER_H

#include <fennic/idm/Export.h>

#include <fennic/idm/OpenSslTypes.h>
#include <ostream>
#include <string>
#include <vector>

namespace fennic {
namespace idm {

// Object identifiers of the other-name entries read, in numeric form.
FENNIC_IDM_API extern const char* const XMPP_SRV_NAME_OID; // "1.3.6.1.5.5.7.8.7"
FENNIC_IDM_API extern const char* const XMPP_ADDRESS_OID;  // "1.3.6.1.5.5.7.8.5"

class FENNIC_IDM_API XmppAltNameParser {
public:
    enum Result {
        SUCCESS = 0,
        INVALID_ARGUMENT = 1,
        NO_IDENTITY_INFO_IN_CERT = 2,
        NO_MATCH_FOUND = 3,
        INTERNAL_ERROR = 4
    };

    XmppAltNameParser(const std::vector<std::string>& dnsNames,
                      const std::vector<std::string>& srvNames,
                      const std::vector<std::string>& xmppAddrs, const std::string& commonName);
    XmppAltNameParser(const XmppAltNameParser& other);
    XmppAltNameParser& operator=(const XmppAltNameParser& other);
    ~XmppAltNameParser();

    std::vector<std::string> getDnsNames() const;
    std::vector<std::string> getSrvNames() const;
    std::vector<std::string> getXmppAddresses() const;
    std::string getCommonName() const;

    // The DNS names, SRV names and XMPP addresses of the subject-alternative
    // names and the subject's first common name, in the certificate's order;
    // `result` is SUCCESS when any of them was found.
    static XmppAltNameParser parse(const X509* certificate, Result& result);

    // SUCCESS when an XMPP address equals the domain, an SRV name equals
    // "_xmpp-server." and the domain, a DNS name or the common name equals it
    // (letter case aside), or a common name "*.<parent>" covers it by exactly
    // one label. Names holding a zero character match nothing.
    Result verify(const std::string& domain);

private:
    XmppAltNameParser();
    Result checkIdentityInfoIsAvailable();

    std::vector<std::string> dnsNames;
    std::vector<std::string> _srvNames;
    std::vector<std::string> _xmppAddrs;
    std::string _commonName;
};

// The value's name, or its number for a value without one.
FENNIC_IDM_API std::ostream& operator<<(std::ostream& out, XmppAltNameParser::Result value);

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_XMPPALTNAMEPARSER_H
