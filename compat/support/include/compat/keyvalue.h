// Configuration files of "key = value" lines, as the machine and the
// logging library keep them.
#pragma once

#include <string>
#include <vector>

namespace compat {

// One line that is not blank or a comment. '#' starts a comment anywhere on
// a line; key and value are trimmed of white space. A line without '=' is
// kept with wellFormed false (and the whole line as its key), so that the
// reader may say where.
struct KeyValueLine {
    std::string key;
    std::string value;
    int number; // from 1
    bool wellFormed;
};

// The lines of the file, in order; empty when it cannot be read.
std::vector<KeyValueLine> readKeyValueFile(const std::string& path);

} // namespace compat
