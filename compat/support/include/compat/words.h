// Commands of blank-separated words, as the compat pieces' control channels
// take them from tests and scenarios.
#pragma once

#include <string>
#include <vector>

namespace compat {

// The words of the text: blanks (space, tab, line ends) separate them, and
// "double quotes" keep blanks inside a word (the quotes themselves go).
// False, with the words read so far, for a quote left open.
bool splitWords(const std::string& text, std::vector<std::string>* words);

} // namespace compat
