// fennic::PhoneNumber, fennic::DialPlanManager and the country calling codes.
#include <fennic/JID.h>
#include <fennic/PhoneNumber.h>
#include <fennic/StringUtils.h>

#include "PersonLog.h"

namespace fennic {

namespace {

// A part of the E.164 country calling codes (192 of them); numbers are
// matched against exactly this set.
const std::set<std::string> countryCallingCodes = {
    "1",   "7",   "20",  "27",  "30",  "31",  "32",  "33",  "34",  "36",  "39",  "40",  "41",
    "43",  "44",  "45",  "46",  "47",  "48",  "49",  "51",  "52",  "53",  "54",  "55",  "56",
    "57",  "58",  "60",  "61",  "62",  "63",  "64",  "65",  "66",  "81",  "82",  "84",  "86",
    "90",  "91",  "92",  "93",  "94",  "95",  "98",  "212", "213", "216", "218", "220", "221",
    "222", "223", "224", "225", "226", "227", "228", "229", "230", "231", "232", "233", "235",
    "236", "237", "238", "239", "240", "241", "242", "244", "245", "248", "249", "250", "251",
    "252", "253", "254", "255", "256", "257", "258", "260", "261", "263", "264", "265", "266",
    "267", "268", "269", "290", "291", "297", "299", "350", "351", "352", "353", "354", "355",
    "356", "357", "358", "359", "370", "371", "372", "373", "374", "375", "376", "377", "378",
    "380", "385", "386", "387", "389", "420", "421", "423", "500", "501", "502", "503", "504",
    "505", "506", "507", "508", "509", "590", "591", "592", "593", "594", "595", "597", "598",
    "599", "672", "673", "674", "675", "676", "677", "678", "679", "680", "681", "682", "683",
    "685", "686", "687", "688", "689", "691", "692", "850", "852", "853", "855", "856", "880",
    "886", "960", "961", "962", "963", "964", "965", "966", "967", "968", "971", "972", "973",
    "974", "975", "976", "977", "992", "993", "994", "995", "996", "998"};

// The digit of a letter on the telephone keypad, for a to z.
char keypadDigit(char lower) {
    // Indexes the table by the letter's distance from 'a', so callers pass only a lower-case
    // letter from a to z, as normalize does after folding upper case.
    static constexpr char digits[] = "22233344455566677778889999";
    return digits[lower - 'a'];
}

bool startsWith(const std::string& text, const char* prefix) {
    // rfind starting at position 0 can only match at index 0, so this is a prefix test; an empty
    // prefix always matches.
    return text.rfind(prefix, 0) == 0;
}

} // namespace

const std::shared_ptr<PhoneNumber> PhoneNumber::Empty;

// Builds the dial string: digits, '*', '#' and ',' are kept, '+' only as the first character,
// letters become keypad digits (upper case folded first), and anything else is dropped. For
// example "+1 (555) 010-0000" gives "+15550100000", and "1+2" gives "12".
std::string PhoneNumber::normalize(const std::string& number) {
    std::string dial;
    for (size_t i = 0; i < number.size(); ++i) {
        const char c = number[i];
        if ((c >= '0' && c <= '9') || c == '*' || c == '#' || c == ',')
            dial += c;
        else if (c == '+' && i == 0)
            dial += c;
        else if (c >= 'a' && c <= 'z')
            dial += keypadDigit(c);
        else if (c >= 'A' && c <= 'Z')
            dial += keypadDigit(static_cast<char>(c - 'A' + 'a'));
    }
    return dial;
}

PhoneNumber::PhoneNumber(const std::string& number, const std::string& label,
                         const std::string& sipAddress)
    : number_(number), label_(label), dialString_(normalize(number)) {
    if (sipAddress.empty())
        return;
    std::string uri = sipAddress;
    if (startsWith(uri, "sip:")) {
        uri.erase(0, 4);
        sipScheme_ = "sip";
    } else if (startsWith(uri, "sips:")) {
        uri.erase(0, 5);
        sipScheme_ = "sips";
    }
    const size_t at = uri.rfind('@');
    const size_t hostStart = at == std::string::npos ? 0 : at + 1;
    const size_t colon = uri.find(':', hostStart);
    if (at != std::string::npos)
        sipUser_ = uri.substr(0, at);
    sipHost_ =
        uri.substr(hostStart, colon == std::string::npos ? std::string::npos : colon - hostStart);
    if (colon != std::string::npos)
        sipAfterHost_ = uri.substr(colon + 1);
    sipUri_ = uri;
    unescapedSipUri_ = unescapeJidNode(sipUri_);
}

// Answers true when both share a SIP user and a host that is equal after lower-casing, or else
// when their equivalent-number sets share any form. For example "+441234567890" and "1234567890"
// match through the form "1234567890".
bool PhoneNumber::isEquivalent(const std::shared_ptr<PhoneNumber>& other) const {
    if (!other)
        return false;
    // A number with neither a dial string nor a SIP URI matches nothing, not even an equal copy of
    // itself.
    if (dialString_.empty() && sipUri_.empty())
        return false;
    if (!sipUri_.empty() && sipUser_ == other->sipUser_ &&
        StringUtils::utf8StringToLower(sipHost_) ==
            StringUtils::utf8StringToLower(other->sipHost_)) {
        PERSON_TRACE("fennic::PhoneNumber::isEquivalent", "%s == %s", sipUri_.c_str(),
                     other->sipUri_.c_str());
        return true;
    }
    const std::set<std::string> mine = getEquivalentNumbers();
    const std::set<std::string> theirs = other->getEquivalentNumbers();
    for (const std::string& form : mine) {
        if (theirs.count(form)) {
            PERSON_TRACE("fennic::PhoneNumber::isEquivalent", "%s == %s via %s", number_.c_str(),
                         other->number_.c_str(), form.c_str());
            return true;
        }
    }
    return false;
}

std::set<std::string> PhoneNumber::getEquivalentNumbers() const {
    return DialPlanManager::getInstance().getEquivalentNumbers(dialString_);
}

DialPlanManager& DialPlanManager::getInstance() {
    // Never destroyed: numbers are compared on pool threads up to process exit.
    static DialPlanManager* instance = new DialPlanManager;
    return *instance;
}

// Returns the dial string itself, plus, for a "+" form, the digits without '+' and, when a listed
// country code leads them, the digits after that code. "+441234567890" gives {"+441234567890",
// "441234567890", "1234567890"}; a string without '+' gives only itself, and an empty one gives an
// empty set that is not cached.
std::set<std::string> DialPlanManager::getEquivalentNumbers(const std::string& dial) {
    if (dial.empty())
        return {};
    {
        ReadLock lock(cacheLock_);
        auto cached = equivalentNumbersCache_.find(dial);
        if (cached != equivalentNumbersCache_.end())
            return cached->second;
    }
    std::set<std::string> forms{dial};
    if (dial.size() > 1 && dial[0] == '+') {
        const std::string digits = dial.substr(1);
        forms.insert(digits);
        const std::string code = getCountryCode(dial);
        if (!code.empty())
            forms.insert(digits.substr(code.size()));
    }
    // A string missed by two threads at once is computed by both, and each stores the same set.
    WriteLock lock(cacheLock_);
    equivalentNumbersCache_[dial] = forms;
    return forms;
}

// Tries code lengths 4, 3, 2, then 1 and returns the first listed one, so the longest listed
// prefix wins. For "+441234567890", "4412" and "441" are not listed and "44" is.
std::string getCountryCode(std::string number) {
    if (number.size() <= 1 || number[0] != '+')
        return std::string();
    for (size_t length = 4; length >= 1; --length) {
        // At least one digit must follow the code, so "+1" alone has no country code.
        if (number.size() > length + 1) {
            std::string code = number.substr(1, length);
            if (isCountryCode(code))
                return code;
        }
    }
    return std::string();
}

bool isCountryCode(std::string code) {
    // Only exact members of the set count; a leading zero or an extra digit makes a different
    // string.
    return !code.empty() && code.size() <= 4 && countryCallingCodes.count(code) != 0;
}

} // namespace fennic
