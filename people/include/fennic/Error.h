// fennic::Error: an error value made of a domain, a code and a description.
#pragma once

#include <string>

namespace fennic {

class Error {
public:
    Error(const std::string& domain, int code, const std::string& message);
    virtual ~Error();

    // The message; an error built without one describes itself as
    // "Domain: <domain> Code: <code>".
    const std::string& toString() const { return message_; }
    const std::string& getDomain() const { return domain_; }
    int getCode() const { return code_; }

private:
    std::string message_;
    std::string domain_;
    int code_;
};

} // namespace fennic
