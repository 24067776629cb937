// Text helpers of the person library: case mapping, splitting and UTF-8 to
// wide conversion.
#pragma once

#include <string>
#include <vector>

namespace fennic::StringUtils {

// Every byte through tolower: only A to Z change.
std::string toLower(const std::string& text);

// Lower case by the Unicode rules (root locale), UTF-8 in and out. Empty when
// the case map cannot be opened.
std::string utf8StringToLower(const std::string& text);

// Pieces between non-overlapping occurrences of delimiter (which must not be
// empty), empty pieces kept: k occurrences give k + 1 pieces.
std::vector<std::string> split(const std::string& text, const std::string& delimiter);

// The pieces of split, ordered by length (longest or shortest first); pieces
// of equal length keep their order.
std::vector<std::string> splitByLength(const std::string& text, const std::string& delimiter,
                                       bool longestFirst);

// UTF-8 to wide text; empty when the text is not valid UTF-8.
std::wstring utf8ToWide(const std::string& text);

} // namespace fennic::StringUtils
