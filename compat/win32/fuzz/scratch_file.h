// A file of the fuzz target's own, rewritten with each input, for the
// decoders that read what is on disk. Header only: each target includes it.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

namespace fuzzmodule {

// The folder of this process's scratch files, in the temporary folder
// (TMPDIR, else /tmp); removed when the process exits.
inline void removeScratchFolder();
inline const std::string& scratchFolder() {
    static const std::string* const folder = [] {
        const char* temporary = std::getenv("TMPDIR");
        std::string pattern = std::string(temporary && *temporary == '/' ? temporary : "/tmp") +
                              "/fuzz-files-XXXXXX";
        if (!mkdtemp(pattern.data()))
            std::abort();
        std::atexit(removeScratchFolder);
        return new std::string(pattern);
    }();
    return *folder;
}
inline void removeScratchFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(scratchFolder(), ignored);
}

// A file of this process's own, made once and rewritten for each input.
inline std::string scratchPath(const char* name) {
    return scratchFolder() + "/" + name;
}

inline void writeFile(const std::string& path, const std::string& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (!file || std::fwrite(bytes.data(), 1, bytes.size(), file) != bytes.size() ||
        std::fclose(file) != 0)
        std::abort();
}

} // namespace fuzzmodule
