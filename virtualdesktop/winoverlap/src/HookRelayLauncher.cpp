// HookRelayLauncher.cpp - the hook programs' start, and the check right
// after it.
#include "HookRelayLauncher.h"

#include "DebugLog.h"

namespace winoverlap {
namespace {

// IsWow64Process is looked up at run time in kernel32 rather than linked directly.
typedef BOOL(WINAPI* IsWow64ProcessFunction)(HANDLE process, PBOOL wow64Process);

} // namespace

HookRelayLauncher::HookRelayLauncher(const std::wstring& folder, std::function<bool(DWORD)> wait)
    : folder_(folder), wait_(std::move(wait)), programs_{{L"\\x32HookRelay.exe", {}, {}},
                                                         {L"\\x64HookRelay.exe", {}, {}}} {}

HookRelayLauncher::~HookRelayLauncher() {
    for (ProgramRecord& program : programs_) {
        if (program.process.hProcess)
            CloseHandle(program.process.hProcess);
        if (program.process.hThread)
            CloseHandle(program.process.hThread);
    }
}

// A wait of the kind wait_ takes: it sleeps the full time and always reports true, so it never
// cuts run short.
bool HookRelayLauncher::sleepThrough(DWORD milliseconds) {
    Sleep(milliseconds);
    return true;
}

// Returns false when the function is not found or the call fails; otherwise returns what the
// function reports for this process.
bool HookRelayLauncher::underWow64() {
    HMODULE kernel = GetModuleHandleW(L"kernel32");
    FARPROC found = kernel ? GetProcAddress(kernel, "IsWow64Process") : nullptr;
    if (!found)
        return false;
    IsWow64ProcessFunction isWow64Process =
        reinterpret_cast<IsWow64ProcessFunction>(reinterpret_cast<void*>(found));
    BOOL wow64 = FALSE;
    return isWow64Process(GetCurrentProcess(), &wow64) && wow64;
}

bool HookRelayLauncher::start(Program which) {
    // which indexes programs_, so it must be kProgram32 or kProgram64.
    ProgramRecord& program = programs_[which];
    const std::wstring path = folder_ + program.file;
    program.startup = STARTUPINFOW();
    program.startup.cb = sizeof program.startup;
    PROCESS_INFORMATION started = {};
    if (!CreateProcessW(path.c_str(), nullptr, nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr,
                        nullptr, &program.startup, &started))
        return false;
    // Old handles are closed only after a successful start, so a failed start leaves the previous
    // process's handles in place.
    if (program.process.hProcess)
        CloseHandle(program.process.hProcess);
    if (program.process.hThread)
        CloseHandle(program.process.hThread);
    program.process = started;
    return true;
}

// A null handle, meaning the program was never started, counts as ended, so the next pass starts
// it.
bool HookRelayLauncher::hasEnded(Program which) const {
    const HANDLE process = programs_[which].process.hProcess;
    // A process that cannot be asked about counts as running: never two.
    return !process || WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

void HookRelayLauncher::startFirst() {
    start(kProgram32);
    if (underWow64())
        start(kProgram64);
}

// Stops at the first start that fails. The 64-bit program is only checked and restarted when this
// process runs under WOW64.
HookRelayLauncher::PassResult HookRelayLauncher::pass() {
    const bool wow64 = underWow64();
    if (hasEnded(kProgram32) && !start(kProgram32))
        return kStartFailed;
    if (wow64 && hasEnded(kProgram64) && !start(kProgram64))
        return kStartFailed;
    return kFinished;
}

// After the first start, passes repeat until one finishes. Each failed pass counts, and after
// kMaxFailedPasses failures it gives up. Between failures it waits kRetryDelayMs through wait_,
// and a false from wait_ ends run at once.
bool HookRelayLauncher::run() {
    startFirst();
    for (int failed = 0; pass() == kStartFailed;) {
        if (++failed == kMaxFailedPasses) {
            debugLog("Hook programs not started after %d attempts, giving up", failed);
            return false;
        }
        if (!wait_(kRetryDelayMs))
            return false;
    }
    // After a finished pass, it waits kFinishDelayMs once, ignoring the result.
    wait_(kFinishDelayMs);
    return false;
}

} // namespace winoverlap
