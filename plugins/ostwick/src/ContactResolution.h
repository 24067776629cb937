// Helpers of the plugin's contact resolution: what a Lync contact gives the
// call paths (its numbers by category, its first number, its texts for the
// multiple-numbers window) and the conference's log lines.
#pragma once

#include <FennicUnified/Services.h>
#include <LyncBridge/LyncTypes.h>

#include <memory>
#include <string>
#include <vector>

namespace ostwick_resolution {

inline constexpr int kDisplayNameKey = LyncInfoType_DisplayName;
inline constexpr int kEmailKey = LyncInfoType_EmailAddress;

// Work, home, mobile and other: the last number of each type, empty without.
struct CategoryNumbers {
    std::string work, home, mobile, other;
};
CategoryNumbers categoryNumbers(const LyncBridge::LyncContact& contact);
// The display name and the e-mail address.
std::shared_ptr<std::vector<std::string>> contactTexts(const LyncBridge::LyncContact& contact);
size_t numberCount(const LyncBridge::LyncContact& contact);
// The first number of the list, empty without one.
std::string firstNumber(const LyncBridge::LyncContact& contact);
// The leading digits of a digits-at-domain address.
std::string leadingDigits(const std::string& jid);
void logCategoryNumbers(const char* function, const CategoryNumbers& numbers);
void logConference(const char* function, const char* heading,
                   const std::vector<std::string>& numbers,
                   const FennicUnified::ContactList& contacts);

} // namespace ostwick_resolution
