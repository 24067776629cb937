// fennic::StringUtils: byte and Unicode case mapping, splitting, UTF-8 to wide.
#include <fennic/StringUtils.h>

#include "PersonLog.h"

#include <atomic>
#include <cctype>
#include <mutex>

#include <unicode/ucasemap.h>

#include <windows.h>

namespace fennic::StringUtils {

std::string toLower(const std::string& text) {
    std::string lower(text);
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

namespace {

// One case map for the process, for the root locale (never the process
// locale, so that e.g. a Turkish environment does not change the mapping).
// Kept until the process ends: threads may still use it during exit.
std::mutex caseMapLock;
std::atomic<UCaseMap*> caseMap{nullptr};

UCaseMap* sharedCaseMap() {
    if (UCaseMap* map = caseMap.load(std::memory_order_acquire))
        return map;
    std::lock_guard<std::mutex> guard(caseMapLock);
    if (!caseMap.load(std::memory_order_relaxed)) {
        UErrorCode status = U_ZERO_ERROR;
        UCaseMap* opened = ucasemap_open("", 0, &status);
        if (U_FAILURE(status)) {
            PERSON_LOG(3, "fennic::StringUtils::utf8StringToLower",
                       "ucasemap_open failed with error: %d", static_cast<int>(status));
            if (opened)
                ucasemap_close(opened);
            return nullptr;
        }
        caseMap.store(opened, std::memory_order_release);
    }
    return caseMap.load(std::memory_order_relaxed);
}

} // namespace

namespace {

// ASCII text lower-cases the same under the root locale's Unicode rules as
// byte by byte; false (and nothing written) when the text holds other bytes.
bool asciiToLower(const std::string& text, std::string& lower) {
    size_t length = 0;
    for (; length < text.size() && text[length] != '\0'; ++length)
        if (static_cast<unsigned char>(text[length]) >= 0x80)
            return false;
    for (size_t i = length; i < text.size(); ++i)
        if (static_cast<unsigned char>(text[i]) >= 0x80)
            return false;
    lower.resize(length);
    for (size_t i = 0; i < length; ++i) {
        const char c = text[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    return true;
}

} // namespace

std::string utf8StringToLower(const std::string& text) {
    std::string ascii;
    if (asciiToLower(text, ascii))
        return ascii;
    UCaseMap* map = sharedCaseMap();
    if (!map || text.empty())
        return std::string();
    UErrorCode status = U_ZERO_ERROR;
    const int32_t inputLength = static_cast<int32_t>(text.size());
    int32_t length = ucasemap_utf8ToLower(map, nullptr, 0, text.data(), inputLength, &status);
    if (length <= 0)
        return std::string();
    std::string lower(static_cast<size_t>(length), '\0');
    status = U_ZERO_ERROR;
    ucasemap_utf8ToLower(map, lower.data(), length, text.data(), inputLength, &status);
    if (U_FAILURE(status))
        return std::string();
    // The result ends at its first terminator, like the C text it stands for.
    lower.resize(std::char_traits<char>::length(lower.c_str()));
    return lower;
}

std::vector<std::string> split(const std::string& text, const std::string& delimiter) {
    std::vector<std::string> pieces;
    if (delimiter.empty())
        return {text};
    size_t start = 0;
    for (size_t at = text.find(delimiter); at != std::string::npos;
         at = text.find(delimiter, start)) {
        pieces.push_back(text.substr(start, at - start));
        start = at + delimiter.size();
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::vector<std::string> splitByLength(const std::string& text, const std::string& delimiter,
                                       bool longestFirst) {
    std::vector<std::string> ordered;
    for (std::string& piece : split(text, delimiter)) {
        auto at = ordered.begin();
        while (at != ordered.end() &&
               !(longestFirst ? at->size() < piece.size() : at->size() > piece.size()))
            ++at;
        ordered.insert(at, std::move(piece));
    }
    return ordered;
}

std::wstring utf8ToWide(const std::string& text) {
    // Strict: ill-formed input fails the conversion, which yields empty text.
    const int bytes = static_cast<int>(text.size());
    const int length =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, nullptr, 0);
    if (length <= 0)
        return std::wstring();
    std::wstring wide(static_cast<size_t>(length), L'\0');
    const int converted =
        MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, wide.data(), length);
    if (converted <= 0)
        return std::wstring();
    wide.resize(static_cast<size_t>(converted));
    return wide;
}

} // namespace fennic::StringUtils
