// The watcher's poll, its restart rule and the launch of the main program.
#include "Watcher.h"

#include <cstdint>

namespace ostwick::watcher {

const wchar_t* const kLyncStateKeys[4] = {
    L"Software\\Wow6432Node\\IM Providers\\Communicator",
    L"Software\\IM Providers\\Communicator",
    L"Software\\Wow6432Node\\IM Providers\\Lync",
    L"Software\\IM Providers\\Lync",
};
const wchar_t* const kProductStateKey =
    L"Software\\Korvane Systems, Inc.\\Unified Communications\\Korvane Ostwick";
const wchar_t* const kInstallKeys[2] = {
    L"SOFTWARE\\Wow6432Node\\Korvane Systems, Inc.\\Unified Communications\\OSTWICK",
    L"SOFTWARE\\Korvane Systems, Inc.\\Unified Communications\\OSTWICK",
};

namespace {

class Locked {
public:
    explicit Locked(CRITICAL_SECTION& section) : section_(section) {
        EnterCriticalSection(&section_);
    }
    ~Locked() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION& section_;
};

} // namespace

Watcher::Watcher(Clock& clock, ProcessTable& processes, Registry& registry, Launcher& launcher)
    : clock_(clock), processes_(processes), registry_(registry), launcher_(launcher) {}

Watcher::~Watcher() {
    if (lockMade_)
        DeleteCriticalSection(&lock_);
}

int Watcher::watchMainProgram() {
    if (!initialize())
        return 1;
    while (!lyncWaitStep()) {
    }
    firstStart();
    for (;;)
        pass();
}

bool Watcher::initialize() {
    // Spin count 1024, the wait event allocated at once.
    if (!lockMade_ && !InitializeCriticalSectionAndSpinCount(&lock_, 0x80000400))
        return false;
    lockMade_ = true;
    launching_ = false;
    cooling_ = false;
    restarts_ = 0;
    seenUp_ = true;
    return true;
}

bool Watcher::lyncWaitStep() {
    if (isLyncUp())
        return true;
    clock_.sleep(kPollMilliseconds);
    return false;
}

void Watcher::firstStart() {
    {
        Locked locked(lock_);
        launching_ = true;
    }
    startLauncher();
    clock_.sleep(kPollMilliseconds);
}

void Watcher::pass() {
    if (isLyncUp()) {
        bool seenUp = seenUp_;
        if (!launching_ && shouldRestartMainProgram(seenUp) && !cooling_ &&
            restarts_ < kMaxRestarts) {
            unsigned generation;
            {
                Locked locked(lock_);
                ++restarts_;
                launching_ = true;
                cooling_ = true;
                generation = ++coolDownGeneration_;
            }
            startLauncher();
            startCoolDown(generation);
        }
        seenUp_ = seenUp;
        clock_.sleep(kPollMilliseconds);
        seenUp_ = true;
        return;
    }
    seenUp_ = false;
    restarts_ = 0;
    {
        Locked locked(lock_);
        cooling_ = false;
        ++coolDownGeneration_; // a cool-down still running ends nothing now
    }
    clock_.sleep(kPollMilliseconds);
}

void Watcher::startLauncher() {
    bool started = clock_.startThread([this] {
        launchMainProgram();
        Locked locked(lock_);
        launching_ = false;
    });
    if (!started) {
        // No launch is under way, so none may hold back the next pass.
        Locked locked(lock_);
        launching_ = false;
    }
}

void Watcher::startCoolDown(unsigned generation) {
    // Without its thread the cool-down lasts until Lync goes down.
    clock_.startThread([this, generation] {
        clock_.sleep(kCoolDownMilliseconds);
        Locked locked(lock_);
        if (generation == coolDownGeneration_)
            cooling_ = false;
    });
}

bool Watcher::isLyncUp() {
    bool running = processes_.isRunning("communicator.exe") || processes_.isRunning("lync.exe");
    return readLyncImState() == 2 && running;
}

DWORD Watcher::readLyncImState() {
    DWORD value = 0;
    if (!registry_.readUpAndRunning(HKEY_CURRENT_USER, kLyncStateKeys[0], &value))
        registry_.readUpAndRunning(HKEY_CURRENT_USER, kLyncStateKeys[1], &value);
    if (value != 0)
        return value;
    if (!registry_.readUpAndRunning(HKEY_CURRENT_USER, kLyncStateKeys[2], &value))
        registry_.readUpAndRunning(HKEY_CURRENT_USER, kLyncStateKeys[3], &value);
    return value;
}

bool Watcher::shouldRestartMainProgram(bool& seenUp) {
    if (processes_.isRunning("Ostwick.exe")) {
        restarts_ = 0;
        return false;
    }
    if (seenUp) {
        // Non-zero: the main program ended without its orderly shutdown.
        DWORD value = 0;
        registry_.readUpAndRunning(HKEY_CURRENT_USER, kProductStateKey, &value);
        return value != 0;
    }
    // Lync has just come back up.
    seenUp = true;
    return true;
}

bool Watcher::launchMainProgram() {
    std::wstring folder;
    if (!registry_.readString(HKEY_LOCAL_MACHINE, kInstallKeys[0], L"InstallDir", &folder))
        registry_.readString(HKEY_LOCAL_MACHINE, kInstallKeys[1], L"InstallDir", &folder);
    if (folder.empty()) {
        // A bare name would be found in whatever the current directory is.
        OutputDebugStringW(L"OstwickWatcher: no InstallDir for the main program; not started\n");
        return false;
    }
    if (folder.back() != L'\\' && folder.back() != L'/')
        folder += L'\\';
    return startProgramAndWait(std::wstring(), -1, folder + L"Ostwick.exe") == 0;
}

DWORD Watcher::startProgramAndWait(std::wstring arguments, int timeoutSeconds,
                                   const std::wstring& programPath) {
    if (!arguments.empty() && arguments[0] != L' ')
        arguments.insert(arguments.begin(), L' ');
    size_t separator = programPath.rfind(L'\\');
    std::wstring commandLine =
        (separator == std::wstring::npos ? programPath : programPath.substr(separator + 1)) +
        arguments;
    // Seconds to milliseconds in 32 unsigned bits: -1 is about 49.7 days.
    DWORD waitMilliseconds = static_cast<uint32_t>(timeoutSeconds) * 1000u;
    return launcher_.startAndWait(programPath, commandLine, waitMilliseconds);
}

Watcher::State Watcher::state() const {
    return State{launching_, cooling_, restarts_, seenUp_};
}

} // namespace ostwick::watcher
