// Response decoding through ICU's converters, and list splitting.
#include <mtgwebcall/Text.h>

#include <unicode/ucnv.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <memory>

namespace {

std::string lowered(std::string text) {
    for (char& c : text)
        c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The value after `key` (an attribute or parameter name ending in '='),
// quoted or not; empty when there is none.
std::string valueAfter(const std::string& head, const std::string& key) {
    size_t at = head.find(key);
    if (at == std::string::npos)
        return {};
    size_t from = at + key.size();
    while (from < head.size() && (head[from] == ' ' || head[from] == '\t'))
        ++from;
    if (from < head.size() && (head[from] == '"' || head[from] == '\''))
        ++from;
    size_t end = from;
    while (end < head.size() &&
           (std::isalnum(static_cast<unsigned char>(head[end])) || std::strchr("-_.:", head[end])))
        ++end;
    return head.substr(from, end - from);
}

// The character set the bytes declare, and how many leading bytes to skip.
std::string declaredCharset(const char* bytes, size_t count, size_t& skip) {
    skip = 0;
    auto byteAt = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    if (count >= 3 && byteAt(0) == 0xEF && byteAt(1) == 0xBB && byteAt(2) == 0xBF) {
        skip = 3;
        return "UTF-8";
    }
    if (count >= 2 && byteAt(0) == 0xFF && byteAt(1) == 0xFE) {
        skip = 2;
        return "UTF-16LE";
    }
    if (count >= 2 && byteAt(0) == 0xFE && byteAt(1) == 0xFF) {
        skip = 2;
        return "UTF-16BE";
    }
    std::string head = lowered(std::string(bytes, std::min<size_t>(count, 1024)));
    if (head.rfind("<?xml", 0) == 0) {
        std::string declaration = head.substr(0, head.find("?>"));
        std::string name = valueAfter(declaration, "encoding=");
        if (!name.empty())
            return name;
    }
    std::string name = valueAfter(head, "charset=");
    return name.empty() ? "UTF-8" : name;
}

struct ConverterCloser {
    void operator()(UConverter* converter) const { ucnv_close(converter); }
};

} // namespace

std::wstring NormalizeContentByCharset(const char* bytes, int count) {
    if (!bytes || count <= 0)
        return {};
    size_t skip = 0;
    std::string charset = declaredCharset(bytes, size_t(count), skip);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UConverter, ConverterCloser> converter(ucnv_open(charset.c_str(), &status));
    if (U_FAILURE(status)) {
        status = U_ZERO_ERROR;
        converter.reset(ucnv_open("UTF-8", &status));
        if (U_FAILURE(status))
            return {};
    }
    const char* source = bytes + skip;
    const char* sourceEnd = bytes + count;
    // In pieces: a byte may give more than one UTF-16 unit (a supplementary
    // character in one byte of SCSU, for instance).
    std::u16string units;
    UChar piece[1024];
    do {
        UChar* target = piece;
        status = U_ZERO_ERROR;
        ucnv_toUnicode(converter.get(), &target, piece + std::size(piece), &source, sourceEnd,
                       nullptr, true, &status);
        units.append(piece, target);
    } while (status == U_BUFFER_OVERFLOW_ERROR);
    if (U_FAILURE(status))
        return {};
    // Some converters (SCSU, UTF-7, ...) pass unpaired surrogates through;
    // the text carries characters only.
    const int32_t length = int32_t(units.size());
    std::wstring out;
    out.reserve(units.size());
    for (int32_t i = 0; i < length;) {
        UChar32 c;
        U16_NEXT(units.data(), i, length, c);
        out += wchar_t(U_IS_SURROGATE(c) ? 0xFFFD : c);
    }
    return out;
}

int GetArrayFromString(const std::wstring& text, const std::wstring& delimiter, bool skipEmpty,
                       std::vector<std::wstring>& out) {
    int added = 0;
    auto add = [&](std::wstring piece) {
        if (skipEmpty) {
            size_t first = piece.find_first_not_of(L" \t\r\n");
            if (first == std::wstring::npos)
                return;
            piece = piece.substr(first, piece.find_last_not_of(L" \t\r\n") - first + 1);
        }
        out.push_back(std::move(piece));
        ++added;
    };
    if (delimiter.empty()) {
        if (!text.empty() || !skipEmpty)
            add(text);
        return added;
    }
    size_t from = 0;
    for (;;) {
        size_t at = text.find(delimiter, from);
        if (at == std::wstring::npos) {
            add(text.substr(from));
            return added;
        }
        add(text.substr(from, at - from));
        from = at + delimiter.size();
    }
}
