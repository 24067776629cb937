// Fuzzes the "key = value" reader (machine.conf, the logging settings) with
// any file: every line it gives is numbered in order within the file, has a
// key and value without surrounding blanks or a comment, and a value only
// when the line was well formed.
#include <compat/keyvalue.h>

#include "../../win32/fuzz/scratch_file.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

bool trimmed(const std::string& text) {
    const std::string_view space = " \t\r\n\v\f";
    return text.empty() || (space.find(text.front()) == std::string_view::npos &&
                            space.find(text.back()) == std::string_view::npos);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = fuzzmodule::scratchPath("machine.conf");
    fuzzmodule::writeFile(path, std::string(reinterpret_cast<const char*>(data), size));
    int lastNumber = 0;
    size_t newlines = 0;
    for (size_t i = 0; i < size; ++i)
        newlines += data[i] == '\n';
    for (const compat::KeyValueLine& line : compat::readKeyValueFile(path)) {
        if (line.number <= lastNumber || size_t(line.number) > newlines + 1)
            std::abort();
        lastNumber = line.number;
        if (!trimmed(line.key) || !trimmed(line.value) ||
            line.key.find('#') != std::string::npos || line.value.find('#') != std::string::npos ||
            line.key.find('\n') != std::string::npos || line.value.find('\n') != std::string::npos)
            std::abort();
        if (!line.wellFormed && (!line.value.empty() || line.key.empty()))
            std::abort();
        if (line.wellFormed && line.key.find('=') != std::string::npos)
            std::abort();
    }
    return 0;
}
