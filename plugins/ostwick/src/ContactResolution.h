// Helpers of the plugin's contact resolution: what a Lync contact gives the
// call paths (its numbers by category, its first number, its texts for the
// multiple-numbers window), the rules of the three single-contact paths and
// of the two conference paths.
#pragma once

#include <FennicUnified/Services.h>
#include <LyncBridge/LyncTypes.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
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

// A single contact that is not a number itself is resolved by one resolver
// for the command line, a drop and the retry under the contact's JID: the
// rule of SingleContactRule.h decides, the resolver logs, asks and calls.
// The paths differ in these rules and in what they do when no number is
// found (each ends its own way with what the resolver found). The resolver
// writes its lines in its caller's place: under the path's operation, at the
// line that called it.
struct SingleContactRules {
    const char* function; // the path's operation, which the lines name
    // "CallDefaultNumber" applies (the retry under the JID always lets the
    // user choose).
    bool defaultNumber;
    // The info log texts, "%s" standing for the address (then the number
    // for oneNumber); null for no line. `processing` comes before Lync is
    // asked when the user may choose.
    const char* processing;
    const char* noNumbers;
    const char* oneNumber;
    const char* manyNumbers;
    const char* numbersList; // before the numbers by category
};
// The command line's rules: the no-number window follows.
extern const SingleContactRules kCommandLineContact;
// A drop's rules: the retry under the contact's JID follows.
extern const SingleContactRules kDroppedContact;
// The retry under the JID: the no-number window follows.
extern const SingleContactRules kContactUnderJid;
// The contact service's contact for the address, asked only when the rule
// needs it.
using ServiceContactLookup = std::function<std::shared_ptr<FennicUnified::Contact>()>;
// What the resolver found, for the path's own ending when no number was.
struct SingleContactOutcome {
    bool numberFound = false; // a number called, or several offered to choose from
    LyncBridge::LyncContact lync = {};
    std::shared_ptr<FennicUnified::Contact> service = nullptr; // null when not asked
};

// A conference of several addresses is made by one resolver for the command
// line and for a drop. Each address goes to the numbers when it is a number
// or Lync has a number for it (the first), to the contacts when the contact
// service has it with a number, and is left out otherwise. The paths differ
// only in these rules. Its lines are written, as the single contact's, in
// its caller's place.
struct ConferenceRules {
    const char* function; // the path's operation, which the lines name
    // The user's own address is left out, while "presencedomain" is set.
    bool skipSelf;
    // Each address is normalised first (a drop's pieces come normalised).
    bool normalise;
    // An address without Lync numbers is asked of Lync again under the JID of
    // the contact that the contact service finds or creates for it.
    bool retryUnderJid;
    // The log texts, "%s" standing for the address (the number for
    // lyncNumber); null for no line. `processing` is info, the others debug.
    const char* processing;
    const char* phoneOnly;
    const char* lyncLookup;
    const char* lyncNumber;
    const char* serviceLookup;
    const char* serviceContact;
    const char* heading; // info, before the participants
};
// The command line's rules: the user's own address skipped, no JID retry.
extern const ConferenceRules kCommandLineConference;
// A drop's rules: every address taken, the JID retry.
extern const ConferenceRules kDroppedConference;
// The text with its "%s" replaced by the values, in order.
std::string withValues(const char* text, std::initializer_list<std::string_view> values);
inline std::string withValue(const char* text, const std::string& value) {
    return withValues(text, {value});
}

} // namespace ostwick_resolution
