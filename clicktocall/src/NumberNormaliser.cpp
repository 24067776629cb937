// Number normalisation: the fixed steps from the caller's text to a dialable
// number.
#include "NumberNormaliser.h"

namespace clicktocall {

namespace {

// The ITU-T E.161 keypad digit of an ASCII letter, or 0 for anything else.
char16_t keypadDigit(char16_t c) {
    if (c >= u'a' && c <= u'z')
        c = static_cast<char16_t>(c - u'a' + u'A');
    if (c < u'A' || c > u'Z')
        return 0;
    static constexpr char digits[] = "22233344455566677778889999";
    return static_cast<char16_t>(digits[c - u'A']);
}

int hexValue(char16_t c) {
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

} // namespace

std::u16string RemoveEncodedSpaces(std::u16string text) {
    // An erasure may form a new "%20" ("%2%200"), so the search restarts.
    for (auto at = text.find(u"%20"); at != std::u16string::npos; at = text.find(u"%20"))
        text.erase(at, 3);
    return text;
}

std::u16string DecodePercentEscapes(std::u16string text) {
    // One pass: a decoded '%' does not start another escape. Escapes are
    // decoded before letters become digits, so "%2B" stays a '+'.
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == u'%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            out.push_back(
                static_cast<char16_t>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

std::u16string ReplaceKeypadLetters(std::u16string text) {
    for (char16_t& c : text)
        if (char16_t digit = keypadDigit(c))
            c = digit;
    return text;
}

std::u16string DropTrunkZero(std::u16string text) {
    // Only an international number ('+' anywhere) loses its trunk zero: a
    // leading '0', or one written after an opening bracket, "(0)". A '0'
    // after a closing bracket starts the subscriber number and stays.
    if (text.find(u'+') == std::u16string::npos)
        return text;
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        bool trunk = text[i] == u'0' && (i == 0 || text[i - 1] == u'(');
        if (!trunk)
            out.push_back(text[i]);
    }
    return out;
}

std::u16string KeepDialableCharacters(std::u16string text) {
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text)
        if (std::char_traits<char16_t>::find(kDialableCharacters, 13, c))
            out.push_back(c);
    return out;
}

std::u16string TruncateNumber(std::u16string text) {
    if (text.size() > kMaxNumberLength)
        text.resize(kMaxNumberLength);
    return text;
}

int NormaliseNumber(const std::u16string& text, std::u16string& result) {
    if (text.empty())
        return -1;
    std::u16string t = RemoveEncodedSpaces(text);
    t = DecodePercentEscapes(std::move(t));
    t = ReplaceKeypadLetters(std::move(t));
    t = DropTrunkZero(std::move(t));
    t = KeepDialableCharacters(std::move(t));
    result = TruncateNumber(std::move(t));
    return 0;
}

} // namespace clicktocall
