// A file of the fuzz target's own, rewritten with each input, for the
// decoders that read what is on disk. Header only: each target includes it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace fuzzmodule {

// A file of this process's own, made once and rewritten for each input, in
// a folder of the temporary folder (TMPDIR, else /tmp), which the fuzz run
// removes.
inline std::string scratchPath(const char* name) {
    static const std::string folder = [] {
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary == '/' ? temporary : "/tmp") +
                              "/fuzz-files-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        return pattern;
    }();
    return folder + "/" + name;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fclose(file) != 0)
        std::abort();
}

} // namespace fuzzmodule
