// The watcher's poll: it starts the main program once Lync is up and starts
// it again after an abrupt end or when Lync has come back up, at most twice
// in a row and not twice within a minute. Each pass works over a clock, the
// process table, the registry and a launcher handed in, so that tests run
// it in virtual time.
#pragma once

#include <windows.h>

#include <atomic>
#include <functional>
#include <string>

namespace ostwick::watcher {

class Clock {
public:
    virtual ~Clock() = default;
    virtual void sleep(DWORD milliseconds) = 0;
    // Runs `function` on a new thread; false when no thread could be started.
    virtual bool startThread(std::function<void()> function) = 0;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    virtual bool isRunning(const std::string& imageName) = 0;
};

class Registry {
public:
    virtual ~Registry() = default;
    // Opens the key for reading and reads its DWORD "UpAndRunning" into
    // *value; false, with *value unchanged, when the key cannot be opened or
    // the value not read.
    virtual bool readUpAndRunning(HKEY root, const std::wstring& path, DWORD* value) = 0;
    // The same for a string value of any length.
    virtual bool readString(HKEY root, const std::wstring& path, const std::wstring& name,
                            std::wstring* value) = 0;
};

class Launcher {
public:
    virtual ~Launcher() = default;
    // Starts the program at `programPath` with `commandLine` and waits up to
    // `waitMilliseconds` for its end: 0, or the error that kept it from
    // starting.
    virtual DWORD startAndWait(const std::wstring& programPath, const std::wstring& commandLine,
                               DWORD waitMilliseconds) = 0;
};

// The registry paths the watcher reads.
extern const wchar_t* const kLyncStateKeys[4];
extern const wchar_t* const kProductStateKey;
extern const wchar_t* const kInstallKeys[2];

class Watcher {
public:
    static constexpr DWORD kPollMilliseconds = 5000;
    static constexpr DWORD kCoolDownMilliseconds = 60000;
    static constexpr int kMaxRestarts = 2;

    Watcher(Clock& clock, ProcessTable& processes, Registry& registry, Launcher& launcher);
    ~Watcher();
    Watcher(const Watcher&) = delete;
    Watcher& operator=(const Watcher&) = delete;

    // The whole watch: 1 when its lock cannot be made; otherwise it never
    // returns.
    int watchMainProgram();

    // Its steps. Each ends with its sleep.
    // Makes the lock and sets the flags; false when the lock cannot be made.
    bool initialize();
    // While waiting for Lync: true once it is up (without sleeping).
    bool lyncWaitStep();
    // Lync is up: the first start of the main program.
    void firstStart();
    // One pass of the watch while Lync is up or down.
    void pass();

    bool isLyncUp();
    DWORD readLyncImState();
    bool shouldRestartMainProgram(bool& seenUp);
    bool launchMainProgram();
    DWORD startProgramAndWait(std::wstring arguments, int timeoutSeconds,
                              const std::wstring& programPath);

    struct State {
        bool launching;
        bool cooling;
        int restarts;
        bool seenUp;
    };
    State state() const;

private:
    void startLauncher();
    void startCoolDown(unsigned generation);

    Clock& clock_;
    ProcessTable& processes_;
    Registry& registry_;
    Launcher& launcher_;

    CRITICAL_SECTION lock_{};
    bool lockMade_ = false;
    // Set under the lock; the poll reads them without it.
    std::atomic<bool> launching_{false};
    std::atomic<bool> cooling_{false};
    // Which cool-down may end the present one: each restart starts a new one.
    unsigned coolDownGeneration_ = 0;
    // The poll's own.
    std::atomic<int> restarts_{0};
    std::atomic<bool> seenUp_{true};
};

} // namespace ostwick::watcher
