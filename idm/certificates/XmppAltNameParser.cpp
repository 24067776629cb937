// The identities of an XMPP server certificate and their match against a domain.
#include <fennic/idm/XmppAltNameParser.h>

#include "IdmLog.h"

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>

namespace fennic {
namespace idm {

const char* const XMPP_SRV_NAME_OID = "1.3.6.1.5.5.7.8.7";
const char* const XMPP_ADDRESS_OID = "1.3.6.1.5.5.7.8.5";

namespace {

// The string as UTF-8, with its length (a zero inside stays in the text).
bool toUtf8(const ASN1_STRING* text, std::string& out) {
    unsigned char* buffer = nullptr;
    const int length = ASN1_STRING_to_UTF8(&buffer, text);
    if (length < 0)
        return false;
    out.assign(reinterpret_cast<const char*>(buffer), static_cast<size_t>(length));
    OPENSSL_free(buffer);
    return true;
}

bool isCharacterString(int type) {
    switch (type) {
    case V_ASN1_UTF8STRING:
    case V_ASN1_IA5STRING:
    case V_ASN1_PRINTABLESTRING:
    case V_ASN1_VISIBLESTRING:
    case V_ASN1_T61STRING:
    case V_ASN1_BMPSTRING:
    case V_ASN1_UNIVERSALSTRING:
        return true;
    default:
        return false;
    }
}

void parseSubjectCNField(const X509* certificate, std::string& commonName) {
    const X509_NAME* subject = X509_get_subject_name(certificate);
    if (!subject) {
        IDM_WARNING("parseSubjectCNField", "subject is NULL");
        return;
    }
    std::string text;
    const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index >= 0 && !toUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)), text))
        text.clear();
    IDM_DEBUG("parseSubjectCNField", "size of Subject CN field : " << text.size());
    if (!text.empty())
        commonName = text;
    IDM_DEBUG("parseSubjectCNField", "Subject CN field : " << commonName);
}

void parseDNSField(const GENERAL_NAME* name, std::vector<std::string>& dnsNames) {
    std::string text;
    if (!toUtf8(name->d.dNSName, text))
        return;
    dnsNames.push_back(text);
    IDM_DEBUG("parseDNSField", "parsed dnsName : " << text);
}

void parseOtherNameField(const GENERAL_NAME* name, std::vector<std::string>& srvNames,
                         std::vector<std::string>& xmppAddrs) {
    const OTHERNAME* other = name->d.otherName;
    if (!other)
        return;
    std::string oid;
    const int length = OBJ_obj2txt(nullptr, 0, other->type_id, 1);
    if (length > 0) {
        std::vector<char> buffer(static_cast<size_t>(length) + 1);
        OBJ_obj2txt(buffer.data(), length + 1, other->type_id, 1);
        oid = buffer.data();
    }
    IDM_DEBUG("parseOtherNameField", "OID : " << oid);
    std::string value;
    if (other->value && isCharacterString(other->value->type) &&
        !toUtf8(other->value->value.asn1_string, value))
        value.clear();
    if (oid == XMPP_SRV_NAME_OID) {
        srvNames.push_back(value);
        IDM_DEBUG("parseOtherNameField", "parsed SRVName : " << value);
    } else if (oid == XMPP_ADDRESS_OID) {
        xmppAddrs.push_back(value);
        IDM_DEBUG("parseOtherNameField", "parsed xmppAddr : " << value);
    } else {
        IDM_DEBUG("parseOtherNameField", "ignoring OID : " << oid << " value : " << value);
    }
}

std::string getParentDomain(const std::string& domain) {
    IDM_DEBUG("getParentDomain", "domain : " << domain);
    std::string parent;
    const auto dot = domain.find('.');
    if (dot != std::string::npos && dot + 1 < domain.size())
        parent = domain.substr(dot + 1);
    else
        IDM_WARNING("getParentDomain", "did not find parent domain");
    IDM_DEBUG("getParentDomain", "parentDomain : " << parent);
    return parent;
}

// Equal when upper-cased character by character; a text holding a zero
// character equals nothing, so a name cut short by it can not pass.
bool equalsIgnoreCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.find('\0') != std::string::npos ||
        b.find('\0') != std::string::npos)
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace

XmppAltNameParser::XmppAltNameParser() = default;

XmppAltNameParser::XmppAltNameParser(const std::vector<std::string>& dns,
                                     const std::vector<std::string>& srv,
                                     const std::vector<std::string>& xmpp,
                                     const std::string& commonName)
    : dnsNames(dns), _srvNames(srv), _xmppAddrs(xmpp), _commonName(commonName) {}

XmppAltNameParser::XmppAltNameParser(const XmppAltNameParser& other) = default;
XmppAltNameParser& XmppAltNameParser::operator=(const XmppAltNameParser& other) = default;
XmppAltNameParser::~XmppAltNameParser() = default;

std::vector<std::string> XmppAltNameParser::getDnsNames() const {
    return dnsNames;
}
std::vector<std::string> XmppAltNameParser::getSrvNames() const {
    return _srvNames;
}
std::vector<std::string> XmppAltNameParser::getXmppAddresses() const {
    return _xmppAddrs;
}
std::string XmppAltNameParser::getCommonName() const {
    return _commonName;
}

XmppAltNameParser XmppAltNameParser::parse(const X509* certificate, Result& result) {
    XmppAltNameParser parser;
    if (!certificate) {
        IDM_ERROR("XmppAltNameParser::parse", "invalid argument, cert is NULL");
        result = INVALID_ARGUMENT;
        return parser;
    }
    IDM_DEBUG("XmppAltNameParser::parse", "parsing Subject CN field");
    parseSubjectCNField(certificate, parser._commonName);

    IDM_DEBUG("XmppAltNameParser::parse", "parsing Xmpp Subject Alt Name");
    const int position = X509_get_ext_by_NID(certificate, NID_subject_alt_name, -1);
    GENERAL_NAMES* names = nullptr;
    if (position < 0) {
        IDM_WARNING("XmppAltNameParser::parse", "SubjectAltName extension not found");
    } else if (X509_EXTENSION* extension = X509_get_ext(certificate, position); !extension) {
        IDM_ERROR("XmppAltNameParser::parse", "failed to get extension using API");
    } else if (!X509V3_EXT_get(extension)) {
        IDM_ERROR("XmppAltNameParser::parse", "failed to get extension methods using API");
    } else if (!(names = static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension)))) {
        IDM_ERROR("XmppAltNameParser::parse", "failed to get GENERAL_NAMES structure");
    }
    if (names) {
        const int count = sk_GENERAL_NAME_num(names);
        IDM_INFO("XmppAltNameParser::parse", "number of Subject Alt Name fields : " << count);
        for (int i = 0; i < count; ++i) {
            const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
            if (!name) {
                IDM_WARNING("XmppAltNameParser::parse",
                            "failed to read GENERAL_NAME from field index : " << i);
                continue;
            }
            if (name->type == GEN_OTHERNAME)
                parseOtherNameField(name, parser._srvNames, parser._xmppAddrs);
            else if (name->type == GEN_DNS)
                parseDNSField(name, parser.dnsNames);
            else
                IDM_DEBUG("XmppAltNameParser::parse", "ignoring field with type : " << name->type);
        }
        GENERAL_NAMES_free(names);
    }
    result = parser.checkIdentityInfoIsAvailable();
    return parser;
}

XmppAltNameParser::Result XmppAltNameParser::checkIdentityInfoIsAvailable() {
    if (!dnsNames.empty() || !_srvNames.empty() || !_xmppAddrs.empty() || !_commonName.empty())
        return SUCCESS;
    IDM_INFO("XmppAltNameParser::checkIdentityInfoIsAvailable",
             "No Identity information available");
    return NO_IDENTITY_INFO_IN_CERT;
}

XmppAltNameParser::Result XmppAltNameParser::verify(const std::string& domain) {
    IDM_DEBUG("XmppAltNameParser::verify", "Looking for match with " << domain);
    // A domain cut short at a zero would pass for the name it begins with,
    // and its parent could pass a wildcard; an empty domain would match a
    // certificate without a common name.
    if (domain.empty() || domain.find('\0') != std::string::npos) {
        IDM_ERROR("XmppAltNameParser::verify", "No Match Found");
        return NO_MATCH_FOUND;
    }
    for (size_t i = 0; i < _xmppAddrs.size(); ++i) {
        if (equalsIgnoreCase(_xmppAddrs[i], domain)) {
            IDM_DEBUG("XmppAltNameParser::verify", "Match found in _xmppAddrs index: " << i);
            return SUCCESS;
        }
    }
    const std::string service = "_xmpp-server." + domain;
    for (size_t i = 0; i < _srvNames.size(); ++i) {
        if (equalsIgnoreCase(_srvNames[i], service)) {
            IDM_DEBUG("XmppAltNameParser::verify", "Match found in _srvNames index: " << i);
            return SUCCESS;
        }
    }
    for (size_t i = 0; i < dnsNames.size(); ++i) {
        if (equalsIgnoreCase(dnsNames[i], domain)) {
            IDM_DEBUG("XmppAltNameParser::verify", "Match found in dnsNames index: " << i);
            return SUCCESS;
        }
    }
    if (equalsIgnoreCase(_commonName, domain)) {
        IDM_DEBUG("XmppAltNameParser::verify", "Match found in _commonName");
        return SUCCESS;
    }
    if (_commonName.compare(0, 2, "*.") == 0) {
        const std::string nameParent = getParentDomain(_commonName);
        const std::string domainParent = getParentDomain(domain);
        if (nameParent.empty() || domainParent.empty()) {
            IDM_WARNING("XmppAltNameParser::verify", "wild card comparison not possible");
            return NO_MATCH_FOUND;
        }
        if (equalsIgnoreCase(nameParent, domainParent)) {
            IDM_DEBUG("XmppAltNameParser::verify", "Wild-card match found in _commonName.");
            return SUCCESS;
        }
    }
    IDM_ERROR("XmppAltNameParser::verify", "No Match Found");
    return NO_MATCH_FOUND;
}

std::ostream& operator<<(std::ostream& out, XmppAltNameParser::Result value) {
    static const char* const names[] = {"SUCCESS", "INVALID_ARGUMENT", "NO_IDENTITY_INFO_IN_CERT",
                                        "NO_MATCH_FOUND", "INTERNAL_ERROR"};
    const auto index = static_cast<unsigned>(value);
    if (index < sizeof names / sizeof names[0])
        return out << names[index];
    return out << static_cast<int>(value);
}

} // namespace idm
} // namespace fennic
