// The client health watch: the agent's own hold on its COM server while
// the unified-communications client runs and the thin client is there.
//
// The client announces itself with a named mutex it owns from its start
// and never releases: once the mutex can be opened, a wait that finds it
// signalled or abandoned means the client has ended, and the thin client is
// told nobody is authenticated. Once the settings stream has been seen, 20
// consecutive polls without it mean the thin client has gone. Either way
// the watch releases its server reference, so the server ends with its
// last other client.
//
// The thread does not initialise COM: it belongs to the multithreaded
// apartment the COM thread entered before the watch was started.
#include "AgentProgram.h"

#include "AgentLog.h"
#include "HealthPollCounter.h"
#include "SettingsServer.h"

#include <objbase.h>
#include <windows.h>

#include <iomanip>

using dovrelsettings::agentLogger;
using dovrelsettings::healthPollCounter;

namespace {

constexpr wchar_t kClientMutexName[] = L"Local\\KorvaneDovrelCIntegrationProcessRunning";
constexpr DWORD kClientWaitMs = 100;
constexpr DWORD kPollPauseMs = 500;
constexpr long kStreamAbsentPollLimit = 20;

void closeClientMutex(HANDLE& mutex, bool owned) {
    if (!mutex)
        return;
    if (owned)
        ReleaseMutex(mutex);
    CloseHandle(mutex);
    mutex = nullptr;
}

class ProcessClock : public HealthWatchClock {
public:
    DWORD wait(HANDLE mutex, DWORD milliseconds) override {
        return WaitForSingleObject(mutex, milliseconds);
    }
    void sleep(DWORD milliseconds) override { Sleep(milliseconds); }
};

} // namespace

std::atomic<bool>& healthWatchRunning() {
    static std::atomic<bool> running{false};
    return running;
}

DWORD WINAPI UCClientHealthStatusThreadProc(LPVOID referenceMade) {
    ProcessClock clock;
    return watchClientHealth(clock, static_cast<HANDLE>(referenceMade));
}

DWORD watchClientHealth(HealthWatchClock& clock, HANDLE referenceMade) {
    LOG4CXX_INFO(agentLogger(), "UCClientHealthStatusThreadProc starting");
    IDovrelSettings* settings = nullptr;
    const HRESULT created = CoCreateInstance(CLSID_DovrelSettings, nullptr, CLSCTX_ALL,
                                             IID_IDovrelSettings,
                                             reinterpret_cast<void**>(&settings));
    if (referenceMade)
        SetEvent(referenceMade);
    if (FAILED(created) || !settings) {
        // The HRESULT's 32 bits, whatever the width of long.
        LOG4CXX_ERROR(agentLogger(), "Could not secure a reference to Dovrel Settings interface. Error: "
                                         << std::hex << static_cast<DWORD>(created));
        return 12;
    }

    HANDLE clientMutex = nullptr;
    bool streamSeen = false;
    while (healthWatchRunning().load()) {
        if (!clientMutex) {
            clientMutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kClientMutexName);
        } else {
            const DWORD waited = clock.wait(clientMutex, kClientWaitMs);
            if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
                LOG4CXX_INFO(agentLogger(), "Pellum process was terminated");
                BSTR empty = SysAllocString(L"");
                settings->onUserAuthenticationStatusChanged(empty, empty);
                SysFreeString(empty);
                closeClientMutex(clientMutex, true);
                settings->Release();
                return 0;
            }
            // A time-out, or a failed wait, which counts as one.
            const bool available = g_dovrelSettingsQ && g_dovrelSettingsQ->isAvailable();
            streamSeen = streamSeen || available;
            std::atomic<long>& counter = healthPollCounter();
            if (available || !streamSeen) {
                counter.store(0);
            } else {
                LOG4CXX_INFO(agentLogger(), "Stream not available, counter:  " << counter.load());
                if (counter.fetch_add(1) + 1 >= kStreamAbsentPollLimit) {
                    LOG4CXX_INFO(agentLogger(), "HVD has disconnected");
                    closeClientMutex(clientMutex, false);
                    settings->Release();
                    return 0;
                }
            }
        }
        clock.sleep(kPollPauseMs);
    }
    settings->Release();
    closeClientMutex(clientMutex, false);
    return 0;
}
