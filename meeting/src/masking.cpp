// What the trace may show of requests and accounts: their secrets masked.
#include "account_info.h"
#include "meeting_api.h"

namespace mtgxml {

namespace {

const wchar_t kMask[] = L"******";

bool isSpace(wchar_t c) {
    return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n';
}

// What ends an element name in a tag.
bool endsName(wchar_t c) {
    return isSpace(c) || c == L'>' || c == L'/' || c == L'<';
}

wchar_t lowerAscii(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? wchar_t(c - L'A' + L'a') : c;
}

// The element name of a tag as the caller gives it: "<name", "<name>",
// "</name" or "</name>".
std::wstring tagName(const std::wstring& tag) {
    size_t begin = tag.compare(0, 2, L"</") == 0 ? 2 : tag.compare(0, 1, L"<") == 0 ? 1 : 0;
    size_t end = tag.size();
    if (end > begin && tag[end - 1] == L'>')
        --end;
    return tag.substr(begin, end - begin);
}

// Whether text[begin, end), a qualified name, is `local` after any namespace
// prefix, in any letter case.
bool namesElement(const std::wstring& text, size_t begin, size_t end, const std::wstring& local) {
    for (size_t i = begin; i < end; ++i)
        if (text[i] == L':')
            begin = i + 1;
    if (end - begin != local.size())
        return false;
    for (size_t i = 0; i < local.size(); ++i)
        if (lowerAscii(text[begin + i]) != lowerAscii(local[i]))
            return false;
    return true;
}

// The next start tag (or end tag, with `closing`) at or after `from` of the
// element `local`: the position of its "<", with `nameEnd` set to the end of
// its name; npos when there is none.
size_t findTag(const std::wstring& text, size_t from, const std::wstring& local, bool closing,
               size_t& nameEnd) {
    for (size_t at = text.find(L'<', from); at != std::wstring::npos;
         at = text.find(L'<', at + 1)) {
        size_t name = at + 1;
        if (closing) {
            if (name >= text.size() || text[name] != L'/')
                continue;
            ++name;
        }
        nameEnd = name;
        while (nameEnd < text.size() && !endsName(text[nameEnd]))
            ++nameEnd;
        if (namesElement(text, name, nameEnd, local))
            return at;
    }
    return std::wstring::npos;
}

} // namespace

// Elements are found by their local name in any letter case, whatever their
// namespace prefix and attributes: a trace must not show a secret because
// the host spelled its element otherwise than the service does.
void CMeetingApi::MaskTagValue(const std::wstring& text, const std::wstring& openingTag,
                               const std::wstring& closingTag, std::wstring& out) {
    out.clear();
    const std::wstring opening = tagName(openingTag);
    const std::wstring closing = tagName(closingTag);
    size_t copied = 0;
    size_t search = 0;
    while (!opening.empty() && !closing.empty()) {
        size_t content;
        size_t open = findTag(text, search, opening, false, content);
        if (open == std::wstring::npos || content >= text.size())
            break; // none, or a name that ends the text: nothing follows it
        // A tag cut off before the next one begins hides from its name on.
        size_t end = text.find_first_of(L"<>", content);
        if (end != std::wstring::npos && text[end] == L'>') {
            content = end + 1;
            if (text[end - 1] == L'/') { // an empty element
                search = content;
                continue;
            }
        }
        // An element left open, in text that is cut short or malformed,
        // hides everything after its start.
        size_t closeNameEnd;
        size_t close = findTag(text, content, closing, true, closeNameEnd);
        out.append(text, copied, content - copied);
        out += kMask;
        if (close == std::wstring::npos)
            return;
        copied = close;
        search = closeNameEnd;
    }
    out.append(text, copied, std::wstring::npos);
}

std::wstring MaskAccountSecrets(const std::wstring& text) {
    std::wstring masked;
    CMeetingApi::MaskTagValue(text, L"<password", L"</password", masked);
    std::wstring out;
    CMeetingApi::MaskTagValue(masked, L"<sessionTicket", L"</sessionTicket", out);
    return out;
}

} // namespace mtgxml
