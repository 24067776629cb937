// fennic::PhoneNumber: a phone number with its label, its dialable form and
// optional SIP address parts; fennic::DialPlanManager caches the equivalent
// forms of dial strings (the number without "+" and behind its country
// calling code).
#pragma once

#include <fennic/ReadWriteLock.h>

#include <map>
#include <memory>
#include <set>
#include <string>

namespace fennic {

class PhoneNumber {
public:
    class DialPlanManagerListener {
    public:
        virtual void onDialPlanChanged() = 0;
        virtual ~DialPlanManagerListener() = default;
    };

    // sipAddress may be empty; a leading "sip:" or "sips:" is dropped.
    PhoneNumber(const std::string& number, const std::string& label, const std::string& sipAddress);

    std::string getNumber() const { return number_; }
    std::string getLabel() const { return label_; }
    std::string getDialString() const { return dialString_; }
    std::string getSipUri() const { return sipUri_; }
    std::string getSipUser() const { return sipUser_; }
    std::string getSipHost() const { return sipHost_; }
    // The SIP address with JID escapes decoded when it had any.
    std::string getDisplaySipUri() const {
        return unescapedSipUri_.empty() ? sipUri_ : unescapedSipUri_;
    }

    // Whether both reach the same telephone: this number's SIP address matches
    // the other's (user exactly, host ignoring case), or their dial strings share
    // an equivalent form. Not symmetric: the SIP rule uses this number's address.
    bool isEquivalent(const std::shared_ptr<PhoneNumber>& other) const;

    std::set<std::string> getEquivalentNumbers() const;

    // Digits, "*", "#" and "," kept, "+" only as the first byte, letters to their
    // keypad digits, everything else dropped.
    static std::string normalize(const std::string& number);

    static const std::shared_ptr<PhoneNumber> Empty;

private:
    std::string number_;
    std::string label_;
    std::string dialString_;
    std::string sipUri_;
    std::string unescapedSipUri_;
    std::string sipScheme_;
    std::string sipUser_;
    std::string sipHost_;
    std::string sipAfterHost_;
};

// One per process, created on first use and kept until the process ends.
class DialPlanManager {
public:
    static DialPlanManager& getInstance();

    // The dial string itself, and for "+..." also the text without "+" and the
    // digits behind a known country calling code. Empty for an empty string.
    std::set<std::string> getEquivalentNumbers(const std::string& dialString);

private:
    DialPlanManager() = default;

    std::map<std::string, std::set<std::string>> equivalentNumbersCache_;
    ReadWriteLock cacheLock_;
};

// The country calling code at the start of "+..." (without "+"), or empty;
// the longest code wins and at least one digit must follow it.
std::string getCountryCode(std::string number);
// Whether the one-to-four-digit text is a known country calling code.
bool isCountryCode(std::string code);

} // namespace fennic
