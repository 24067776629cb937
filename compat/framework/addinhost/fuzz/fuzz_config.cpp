// Fuzzes the runtime's configuration files with any text: the plugin list
// and the user-interface settings are read from the same file. A file that
// is not XML gives a reason; an entry it keeps has a library and a class
// id; the settings of a file that could not be read are the defaults.
#include "../src/Internal.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

const std::string& configPath() {
    static const std::string path = [] {
        char pattern[] = "/tmp/fuzz-addinhost-XXXXXX";
        int fd = mkstemp(pattern);
        if (fd < 0)
            std::abort();
        close(fd);
        return std::string(pattern);
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FILE* file = std::fopen(configPath().c_str(), "wb");
    if (!file || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0)
        std::abort();
    const std::wstring path(configPath().begin(), configPath().end());
    std::string error;
    std::vector<std::string> skipped;
    const auto entries = addinhost::detail::readPluginConfig(path, &error, &skipped);
    if (entries.has_value() == !error.empty())
        std::abort();
    if (entries)
        for (const auto& entry : *entries)
            if (entry.library.empty() || entry.clsid.empty() || entry.name.empty())
                std::abort();
    std::string uiError;
    const addinhost::detail::UiSettings settings = addinhost::detail::readUiConfig(path, &uiError);
    if (!uiError.empty() && settings.applicationName != L"Korvane Pellum")
        std::abort(); // a file not read leaves the defaults
    return 0;
}
