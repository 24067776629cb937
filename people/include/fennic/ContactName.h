// fennic::ContactName: a person's structured name.
#pragma once

#include <memory>
#include <string>

namespace fennic {

class ContactName {
public:
    // An empty fullName is composed from first and last name (middle name,
    // prefix and suffix never enter it).
    ContactName(const std::string& fullName, const std::string& firstName,
                const std::string& lastName, const std::string& middleName,
                const std::string& nickname, const std::string& prefix, const std::string& suffix,
                bool lastNameFirst, const std::string& separator);

    const std::string& getFullName() const { return fullName_; }
    const std::string& getFirstName() const { return firstName_; }
    const std::string& getLastName() const { return lastName_; }
    const std::string& getMiddleName() const { return middleName_; }
    const std::string& getNickname() const { return nickname_; }
    const std::string& getPrefix() const { return prefix_; }
    const std::string& getSuffix() const { return suffix_; }
    bool isLastNameFirst() const { return lastNameFirst_ != 0; }
    const std::string& getSeparator() const { return separator_; }

    // The nickname when there is one, else the full name.
    std::string getDisplayName() const;

    // "No name": the empty pointer that getters hand out.
    static const std::shared_ptr<ContactName> Empty;

private:
    std::string fullName_, firstName_, lastName_, middleName_, nickname_, prefix_, suffix_;
    int lastNameFirst_;
    std::string separator_;
};

} // namespace fennic
