// Reading "key = value" files.
#include <compat/keyvalue.h>

#include <fstream>
#include <string_view>

namespace compat {
namespace {

std::string trimmed(std::string_view text) {
    const char* space = " \t\r\n\v\f";
    size_t begin = text.find_first_not_of(space);
    if (begin == std::string_view::npos)
        return std::string();
    return std::string(text.substr(begin, text.find_last_not_of(space) - begin + 1));
}

} // namespace

std::vector<KeyValueLine> readKeyValueFile(const std::string& path) {
    std::vector<KeyValueLine> lines;
    std::ifstream in(path);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        std::string_view text(line);
        text = text.substr(0, text.find('#'));
        if (trimmed(text).empty())
            continue;
        size_t equals = text.find('=');
        if (equals == std::string_view::npos) {
            lines.push_back({trimmed(text), std::string(), number, false});
            continue;
        }
        lines.push_back(
            {trimmed(text.substr(0, equals)), trimmed(text.substr(equals + 1)), number, true});
    }
    return lines;
}

} // namespace compat
