// The text that the C run time's text mode reads from a file's bytes, for
// the agent's fuzz targets that read files as the agent does: a carriage
// return followed by a line feed is the line feed alone.
#pragma once

#include <string>

inline std::string textModeText(const std::string& bytes) {
    std::string text;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
            continue;
        text += bytes[i];
    }
    return text;
}
