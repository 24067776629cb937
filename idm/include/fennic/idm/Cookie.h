// fennic/idm/Cookie.h - one cookie, parsed from a line of the transport's cookie list.
#ifndef FENNIC_IDM_COOKIE_H
#define FENNIC_IDM_COOKIE_H

#include <fennic/idm/Export.h>

#include <string>

namespace fennic {
namespace idm {

// The line holds seven tab-separated fields: domain, tail-match flag, path,
// secure flag, expiry, name, value. A line of any other shape leaves every
// field but the raw line empty, false or 0.
class FENNIC_IDM_API Cookie {
public:
    explicit Cookie(const std::string& rawFormat);

    std::string getRawFormat() const { return raw; }
    std::string getName() const { return name; }
    std::string getValue() const { return value; }
    std::string getDomain() const { return domain; }
    std::string getPath() const { return path; }
    bool isTailMatchAllowed() const { return tailMatchAllowed; }
    bool isSecureConnectionRequired() const { return secureConnectionRequired; }
    // Seconds as the transport writes them; 0 for a session cookie.
    long getExpirationDate() const { return expirationDate; }

private:
    void parse();

    std::string raw;
    std::string name;
    std::string value;
    std::string domain;
    std::string path;
    bool tailMatchAllowed = false;
    bool secureConnectionRequired = false;
    long expirationDate = 0;
};

} // namespace idm
} // namespace fennic

#endif // FENNIC_IDM_COOKIE_H
