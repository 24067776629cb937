// Fuzzes the runtime's configuration files with any text: the plugin list
// and the user-interface settings are read from the same file. A file that
// is not XML gives a reason; an entry it keeps has a library and a class
// id; the settings of a file that could not be read are the defaults.
#include "../src/Internal.h"

#include "../../../win32/fuzz/scratch_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzzmodule::scratchPath("plugins.xml");
    fuzzmodule::writeFile(file, std::string(reinterpret_cast<const char*>(data), size));
    const std::wstring path(file.begin(), file.end());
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
