// Fuzzes the runtime's control commands (text that any process of the user
// may send to the control window) with any text, against a runtime started
// without plugins: the words, the quoting and the numbers are read, and the
// command runs or is refused with an answer that says which.
#include <addinhost/AddinHost.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char pattern[] = "/tmp/fuzz-commands-XXXXXX";
    const int fd = mkstemp(pattern);
    const char plugins[] = "<plugins/>";
    if (fd < 0 || write(fd, plugins, sizeof plugins - 1) != ssize_t(sizeof plugins - 1))
        std::abort();
    close(fd);
    const std::string path(pattern);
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
