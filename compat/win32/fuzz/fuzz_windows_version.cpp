// Fuzzes the reader of the Windows version that machine.conf sets
// ("windows.version"): any text as the setting, then GetVersionExW. The
// setting is read once per process, so each input runs in a child process
// of its own (the fuzzer sees the child's faults, not its coverage): the
// call succeeds and reports a Windows NT version, whatever the text.
#include <windows.h>

#include <win32/control.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const pid_t child = fork();
    if (child < 0)
        std::abort();
    if (child == 0) {
        CompatWin32_SetMachineSetting("windows.version", text.c_str());
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
        const bool ok = GetVersionExW(&info) && info.dwPlatformId == VER_PLATFORM_WIN32_NT &&
                        info.dwOSVersionInfoSize == sizeof info;
        _exit(ok ? 0 : 1);
    }
    // libFuzzer's timer signal interrupts the wait now and then (once in
    // half its -timeout): the wait goes on.
    int status = 0;
    pid_t waited;
    while ((waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    if (waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        std::abort();
    return 0;
}
