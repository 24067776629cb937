// Fuzzes the runtime's control commands (text that any process of the user
// may send to the control window) with any text, against a runtime started
// without plugins: the words, the quoting and the numbers are read, and the
// command runs or is refused with an answer that says which.
#include <addinhost/AddinHost.h>

#include "../../../win32/fuzz/scratch_file.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    const std::string path = fuzzmodule::scratchPath("plugins.xml");
    fuzzmodule::writeFile(path, "<plugins/>");
    const std::wstring config(path.begin(), path.end());
    if (!initializeAndStartAddinHost(&config, nullptr, GetCurrentThreadId()))
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string command(reinterpret_cast<const char*>(data), size);
    std::string answer;
    const bool ran = addinhost::executeCommand(command, &answer);
    if (answer.rfind(ran ? "OK" : "ERROR", 0) != 0)
        std::abort();
    return 0;
}
