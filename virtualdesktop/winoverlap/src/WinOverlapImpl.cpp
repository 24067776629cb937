// WinOverlapImpl.cpp - the named tables, the first-process rule, window
// registration and the instance's life.
#include "WinOverlapImpl.h"

#include <boost/thread/thread.hpp>

#include <exception>
#include <memory>
#include <mutex>
#include <string.h>

#include "DebugLog.h"
#include "HookRelayLauncher.h"
#include "OverlapTables.h"

namespace winoverlap {
namespace {

const wchar_t kHwndMappingName[] = L"Local\\HWNDMapping{62B7E648-B83E-4A01-9C26-F38CC53644E0}";
const wchar_t kHwndMutexName[] = L"HWNDMutex{62B7E648-B83E-4A01-9C26-F38CC53644E0}";
const wchar_t kPidMappingName[] = L"Local\\PIDMapping{62B7E648-B83E-4A01-9C26-F38CC53644E0}";
const wchar_t kPidEventName[] = L"Local\\PIDEvent{62B7E648-B83E-4A01-9C26-F38CC53644E0}";
const wchar_t kPidMutexName[] = L"PIDMutex{62B7E648-B83E-4A01-9C26-F38CC53644E0}";

// How long a table operation waits for the table's mutex.
const DWORD kTableLockMs = 5000;
const DWORD kTableClearLockMs = 2000;

// Instances of this process counted in the PID table; changed only while
// holding PIDMutex. The process's id stays recorded while it is above 0.
volatile LONG recordedInstancesHere = 0;

// Opens the named table, else creates it, and maps all of it; the mutex is
// opened only for a table that was mapped. A smaller existing mapping is
// refused by the view, and the table is then absent.
SharedTable openSharedTable(const wchar_t* mappingName, size_t bytes, const wchar_t* mutexName) {
    SharedTable table;
    table.mapping = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, mappingName);
    if (!table.mapping)
        table.mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                           static_cast<DWORD>(bytes), mappingName);
    if (!table.mapping)
        return table;
    table.view =
        static_cast<unsigned char*>(MapViewOfFile(table.mapping, FILE_MAP_ALL_ACCESS, 0, 0, bytes));
    if (!table.view) {
        CloseHandle(table.mapping);
        table.mapping = nullptr;
        return table;
    }
    table.mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, mutexName);
    if (!table.mutex)
        table.mutex = CreateMutexW(nullptr, FALSE, mutexName);
    return table;
}

void closeSharedTable(SharedTable& table) {
    if (table.mutex)
        CloseHandle(table.mutex);
    if (table.view)
        UnmapViewOfFile(table.view);
    if (table.mapping)
        CloseHandle(table.mapping);
    table = SharedTable();
}

// Holds a table's mutex for a scope. A mutex whose owner ended without
// releasing it counts as taken; anything else (time-out, failed wait, no
// mutex) leaves the table alone.
class TableLock {
public:
    TableLock(const SharedTable& table, DWORD milliseconds) : mutex_(nullptr) {
        if (!table.view || !table.mutex)
            return;
        const DWORD result = WaitForSingleObject(table.mutex, milliseconds);
        if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED)
            mutex_ = table.mutex;
    }
    ~TableLock() { release(); }
    TableLock(const TableLock&) = delete;
    TableLock& operator=(const TableLock&) = delete;

    bool held() const { return mutex_ != nullptr; }
    void release() {
        if (mutex_)
            ReleaseMutex(mutex_);
        mutex_ = nullptr;
    }

private:
    HANDLE mutex_;
};

// Whether a recorded process still runs; one that exists but may not be
// opened by this user counts as running.
bool processRunning(DWORD processId) {
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, processId);
    if (!process)
        return GetLastError() == ERROR_ACCESS_DENIED;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
}

// One start of the hook programs on a thread of its own, with the event
// that stops it. Dropping it stops the thread and waits for its end; a
// thread that outlasts the wait is let go, with its event left open.
struct LauncherThread {
    HANDLE stop = nullptr;
    boost::thread thread;

    LauncherThread() = default;
    LauncherThread(const LauncherThread&) = delete;
    LauncherThread& operator=(const LauncherThread&) = delete;
    ~LauncherThread() {
        if (!thread.joinable()) {
            if (stop)
                CloseHandle(stop);
            return;
        }
        SetEvent(stop);
        if (thread.try_join_for(boost::chrono::milliseconds(WinOverlapImpl::kLauncherStopMs))) {
            CloseHandle(stop);
        } else {
            debugLog("Error waiting for the hook launcher thread");
            thread.detach();
        }
    }
};

// This process's hook launcher and the instances it serves. The launcher
// ends with the last instance of the process, and with the library when
// instances are left at its unload: a thread of the library running on
// would race with the unload, or with the process's exit.
class ProcessHookLauncher {
public:
    void addInstance() {
        std::lock_guard<std::mutex> hold(lock_);
        ++instances_;
    }
    void removeInstance() {
        std::unique_ptr<LauncherThread> ended; // stopped once the lock is let go
        std::lock_guard<std::mutex> hold(lock_);
        if (--instances_ == 0)
            ended = std::move(current_);
    }
    // Keeps a new launch; one still running from before is stopped.
    void start(std::unique_ptr<LauncherThread> launch) {
        std::unique_ptr<LauncherThread> previous; // stopped once the lock is let go
        std::lock_guard<std::mutex> hold(lock_);
        previous = std::move(current_);
        current_ = std::move(launch);
    }

private:
    std::mutex lock_;
    int instances_ = 0;
    std::unique_ptr<LauncherThread> current_; // dropped, so stopped, at unload
};

// Made with the first instance, after the system libraries' objects that
// the launcher uses, so that at the end it goes (and stops the launcher)
// before they do.
ProcessHookLauncher& processHookLauncher() {
    static ProcessHookLauncher launcher;
    return launcher;
}

} // namespace

WinOverlapImpl::WinOverlapImpl(const std::wstring& hookFolder, HookLaunch launch)
    : pidEvent_(nullptr), listener_(std::make_shared<HWNDMessageListener>(GetCurrentProcessId())),
      recorded_(false), first_(false) {
    processHookLauncher().addInstance();
    hwndTable_ = openSharedTable(kHwndMappingName, kHwndTableBytes, kHwndMutexName);
    pidTable_ = openSharedTable(kPidMappingName, kPidTableBytes, kPidMutexName);
    if (pidTable_.view) {
        pidEvent_ = OpenEventW(EVENT_MODIFY_STATE, FALSE, kPidEventName);
        if (!pidEvent_)
            pidEvent_ = CreateEventW(nullptr, TRUE, FALSE, kPidEventName);
    }

    // Registered for the hook programs' sake; the numbers are theirs.
    RegisterWindowMessageW(L"WM_WINHOOK");
    RegisterWindowMessageW(L"WM_OTHERMOVEMENT");

    // Reset before the listener starts, which sets it once its window exists.
    HANDLE listenerEvent =
        OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, listener_->eventName().c_str());
    if (!listenerEvent)
        listenerEvent = CreateEventW(nullptr, TRUE, FALSE, listener_->eventName().c_str());
    if (listenerEvent)
        ResetEvent(listenerEvent);
    const bool listening = listenerThread_.start(listener_);

    addThisProcess();
    if (first_)
        clearHwndTable();

    // The listener's own signal, not the process-wide event, which another
    // instance of this process may set for its listener.
    const bool ready = listening && WaitForSingleObject(listener_->readyEvent(),
                                                        kListenerStartMs) == WAIT_OBJECT_0;
    if (listenerEvent)
        CloseHandle(listenerEvent);
    if (first_ && ready && launch)
        launch(hookFolder);
}

WinOverlapImpl::~WinOverlapImpl() {
    removeThisProcess();
    if (HWND window = listener_->window()) {
        TableLock lock(hwndTable_, kTableLockMs);
        if (lock.held())
            removeListenerSlots(hwndTable_.view, storedHandle(window));
    }
    listener_->stop();
    if (listenerThread_.started()) {
        // The thread keeps the listener alive should it outlast this wait.
        if (listenerThread_.wait(kListenerStopMs) != WAIT_OBJECT_0)
            debugLog("Error waiting for thread: %d", static_cast<int>(GetLastError()));
        listenerThread_.close();
    }
    if (pidEvent_)
        CloseHandle(pidEvent_);
    closeSharedTable(pidTable_);
    closeSharedTable(hwndTable_);
    processHookLauncher().removeInstance();
}

// The first-process test and this process's record, under one hold of
// PIDMutex, so that of processes starting together exactly one is first.
// Ids of processes that ended without taking themselves out are dropped
// first, and instances of one process count as one process.
void WinOverlapImpl::addThisProcess() {
    TableLock lock(pidTable_, kTableLockMs);
    if (!lock.held())
        return;
    const DWORD self = GetCurrentProcessId();
    dropEndedProcesses(pidTable_.view, self, &processRunning);
    first_ = InterlockedCompareExchange(&recordedInstancesHere, 0, 0) == 0 &&
             !recordsOtherProcess(pidTable_.view, self);
    recorded_ = addProcessId(pidTable_.view, self);
    if (recorded_)
        InterlockedIncrement(&recordedInstancesHere);
    recountProcesses(pidTable_.view);
    lock.release();
    if (pidEvent_)
        SetEvent(pidEvent_);
}

void WinOverlapImpl::removeThisProcess() {
    if (!recorded_)
        return;
    TableLock lock(pidTable_, kTableLockMs);
    if (!lock.held())
        return; // the id stays until a later process finds this one ended
    const DWORD self = GetCurrentProcessId();
    if (InterlockedDecrement(&recordedInstancesHere) == 0)
        removeProcessId(pidTable_.view, self);
    dropEndedProcesses(pidTable_.view, self, &processRunning);
    lock.release();
    if (pidEvent_)
        SetEvent(pidEvent_);
}

void WinOverlapImpl::clearHwndTable() {
    TableLock lock(hwndTable_, kTableClearLockMs);
    if (lock.held())
        memset(hwndTable_.view, 0, kHwndTableBytes);
}

bool WinOverlapImpl::registerWindow(HWND window) {
    TableLock lock(hwndTable_, kTableLockMs);
    if (!lock.held())
        return false;
    const HWND listenerWindow = listener_->window();
    if (!window || !listenerWindow)
        return false;
    return addWindowEntry(hwndTable_.view, storedHandle(window), storedHandle(listenerWindow));
}

bool WinOverlapImpl::unregisterWindow(HWND window) {
    TableLock lock(hwndTable_, kTableLockMs);
    if (!lock.held() || !window)
        return false;
    return removeWindowEntry(hwndTable_.view, storedHandle(window));
}

bool WinOverlapImpl::setListener(WinOverlapListener* listener) {
    return listener_->setListener(listener);
}

bool WinOverlapImpl::removeListener(WinOverlapListener* listener) {
    return listener_->removeListener(listener);
}

void WinOverlapImpl::startHookRelays(const std::wstring& folder) {
    auto launch = std::make_unique<LauncherThread>();
    launch->stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!launch->stop) {
        debugLog("Error creating the hook launcher's stop event: %d",
                 static_cast<int>(GetLastError()));
        return;
    }
    try {
        launch->thread = boost::thread(&WinOverlapImpl::launchHookRelays, folder, launch->stop);
    } catch (const std::exception& error) {
        debugLog("Error creating the hook launcher thread: %s", error.what());
        return;
    }
    processHookLauncher().start(std::move(launch));
}

bool WinOverlapImpl::launchHookRelays(std::wstring folder, HANDLE stop) {
    HookRelayLauncher launcher(folder, [stop](DWORD milliseconds) {
        return WaitForSingleObject(stop, milliseconds) == WAIT_TIMEOUT;
    });
    return launcher.run();
}

std::wstring WinOverlapImpl::hostProgramFolder() {
    // Paths may be longer than MAX_PATH: the buffer grows until one fits.
    const size_t kLongestPath = 32768;
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (length == 0)
            return std::wstring();
        if (length < path.size() || path.size() >= kLongestPath) {
            path.resize(length);
            break;
        }
        path.resize(path.size() * 2);
    }
    const size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? path : path.substr(0, cut);
}

} // namespace winoverlap

WinOverlap* WinOverlap::createInstance() {
    try {
        return new winoverlap::WinOverlapImpl(winoverlap::WinOverlapImpl::hostProgramFolder());
    } catch (...) {
        return nullptr;
    }
}

WinOverlap* WinOverlap::createInstance(const std::wstring& folder) {
    try {
        return new winoverlap::WinOverlapImpl(folder);
    } catch (...) {
        return nullptr;
    }
}
