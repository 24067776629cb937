// fennic::EmailAddress: an e-mail address with its user and domain parts.
#pragma once

#include <memory>
#include <string>

namespace fennic {

class EmailAddress {
public:
    EmailAddress(const std::string& address, const std::string& type);

    const std::string& getAddress() const { return address_; }
    const std::string& getType() const { return type_; }
    // Split at the last "@"; both empty when it is missing, first or last.
    const std::string& getUser() const { return user_; }
    const std::string& getDomain() const { return domain_; }

    // Same address, character for character (case matters).
    bool isEquivalentTo(const std::shared_ptr<EmailAddress>& other) const;

    static const std::shared_ptr<EmailAddress> Empty;

private:
    std::string address_, type_, user_, domain_;
};

} // namespace fennic
