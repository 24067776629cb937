// The plugin's address and number helpers.
#include "OstwickUtils.h"

#include <pellumutils/StringUtils.h>

#include <regex>

namespace {

// Keeps only what stands before the first occurrence of `marker`.
void cutAt(std::string& text, const std::string& marker) {
    size_t found = text.find(marker);
    if (found != std::string::npos)
        text.resize(found);
}

// When `open` occurs and the first `close` at or after it does not follow
// it directly, the text becomes what stands between them.
void keepInside(std::string& text, size_t open, char close) {
    size_t end = text.find(close, open);
    if (end != std::string::npos && end > open + 1)
        text = text.substr(open + 1, end - open - 1);
}

} // namespace

std::vector<std::string> OstwickUtils::split(std::string text, char delimiter) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start < text.size()) {
        size_t found = text.find(delimiter, start);
        if (found == std::string::npos) {
            pieces.push_back(text.substr(start));
            break;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + 1;
    }
    return pieces;
}

std::vector<std::string> OstwickUtils::split(std::wstring text, char delimiter) {
    return split(pellumutils::toString(text), delimiter);
}

void OstwickUtils::stripSipPrefix(std::string& address) {
    static const std::string kPrefix = "sip:";
    size_t found = address.find(kPrefix);
    if (found != std::string::npos)
        address.erase(0, found + kPrefix.size());
}

void OstwickUtils::normalizeContact(std::string& address) {
    for (const char* marker : {";phone-context=defaultprofile", ";phone-context=dialstring",
                               "phone-context=defaultprofile", "phone-context=dialstring"})
        cutAt(address, marker);
    cutAt(address, "\r");
    cutAt(address, "\n");
    size_t angle = address.find('<');
    if (angle != std::string::npos) {
        keepInside(address, angle, '>');
        return;
    }
    size_t parenthesis = address.find('(');
    if (parenthesis != std::string::npos)
        keepInside(address, parenthesis, ')');
}

bool OstwickUtils::isPhoneNumber(const std::string& text) {
    static const std::regex kNumber(R"(^(\+?\d+(?: ?\(\d+\) ?\d+\-\d+)?)$)");
    return std::regex_search(text, kNumber);
}

bool OstwickUtils::isNumericJid(const std::string& text) {
    static const std::regex kNumericJid(R"(^\d+@.+)");
    return std::regex_search(text, kNumericJid);
}

std::vector<std::wstring> OstwickUtils::toWideList(std::vector<std::string> texts) {
    std::vector<std::wstring> wide;
    wide.reserve(texts.size());
    for (const std::string& text : texts)
        wide.push_back(pellumutils::toWideString(text));
    return wide;
}
