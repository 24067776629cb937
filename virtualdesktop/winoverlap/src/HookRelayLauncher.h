// HookRelayLauncher.h - starts the hook programs "x32HookRelay.exe" and, on
// 64-bit Windows, "x64HookRelay.exe" from the hook folder.
//
// Not a watchdog: right after the first starts, one pass starts again a
// program that is not running (it ended, or never started), and the
// launcher is done once a pass finds both running. A pass whose start fails
// is tried again after 1000 ms, at most kMaxFailedPasses times in all. A
// launch that is told to stop during one of its waits ends there.
#ifndef WINOVERLAP_HOOKRELAYLAUNCHER_H
#define WINOVERLAP_HOOKRELAYLAUNCHER_H

#include <windows.h>

#include <functional>
#include <string>

namespace winoverlap {

class HookRelayLauncher {
public:
    enum Program { kProgram32, kProgram64 };
    enum PassResult { kFinished, kStartFailed };

    static constexpr int kMaxFailedPasses = 30;
    static constexpr DWORD kRetryDelayMs = 1000;
    static constexpr DWORD kFinishDelayMs = 2500;

    // `wait` waits the given milliseconds (a stop event, or a test's clock):
    // false when the launch is to stop instead, true when it goes on.
    // Without one, the launcher sleeps and is never stopped.
    explicit HookRelayLauncher(const std::wstring& folder,
                               std::function<bool(DWORD)> wait = &sleepThrough);
    // Closes the handles of the programs' last starts.
    ~HookRelayLauncher();
    HookRelayLauncher(const HookRelayLauncher&) = delete;
    HookRelayLauncher& operator=(const HookRelayLauncher&) = delete;

    // The whole launch: the first starts, then passes until one succeeds,
    // too many failed or a wait was stopped; false, always.
    bool run();

    // The first starts: the 32-bit program, and under WOW64 the 64-bit one;
    // failures are left to the pass.
    void startFirst();
    // One pass: starts each program that should run and does not.
    PassResult pass();

    // Whether the program is not running: never started, or its last start
    // has ended.
    bool hasEnded(Program program) const;
    // The process id of the program's last start; 0 before one succeeded.
    DWORD processId(Program program) const { return programs_[program].process.dwProcessId; }

    // Whether this process runs under WOW64, asked afresh each time: false
    // when the system has no IsWow64Process.
    static bool underWow64();

private:
    static bool sleepThrough(DWORD milliseconds);

    struct ProgramRecord {
        const wchar_t* file;
        STARTUPINFOW startup;
        PROCESS_INFORMATION process; // of the last start that succeeded
    };

    bool start(Program program);

    std::wstring folder_;
    std::function<bool(DWORD)> wait_;
    ProgramRecord programs_[2];
};

} // namespace winoverlap

#endif // WINOVERLAP_HOOKRELAYLAUNCHER_H
