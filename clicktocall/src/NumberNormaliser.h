// Turns the text a caller passes for a number (typed in a page, copied from a
// document, a vanity number with letters, URL-encoded) into a dialable
// string of digits, '#', '+' and '*', at most 32 characters long.
#pragma once

#include <string>

namespace clicktocall {

// The characters a dialable number keeps.
inline constexpr const char16_t* kDialableCharacters = u"0123456789#+*";
inline constexpr std::size_t kMaxNumberLength = 32;

std::u16string RemoveEncodedSpaces(std::u16string text);
std::u16string DecodePercentEscapes(std::u16string text);
std::u16string ReplaceKeypadLetters(std::u16string text);
std::u16string DropTrunkZero(std::u16string text);
std::u16string KeepDialableCharacters(std::u16string text);
std::u16string TruncateNumber(std::u16string text);

// 0 and the dialable number in `result`; -1 when `text` is empty (`result`
// is then left as it is).
int NormaliseNumber(const std::u16string& text, std::u16string& result);

} // namespace clicktocall
