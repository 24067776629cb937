// Click2CallLifecycleManager: switches click-to-call on while the user is
// signed in. At sign-in it marks the running client with a named semaphore
// and asks the framework to start feature sets; once they are started it
// writes Office's and Internet Explorer's settings and starts the extension
// provider with the plugin's facade. Sign-out and the plugin's end stop the
// provider on a pool thread.
#pragma once

#include <FennicUnified/FeatureSet.h>
#include <fennic/Mutex.h>

#include <windows.h>

#include <memory>
#include <string>

namespace FennicUnified {
class ServiceFactory;
}
struct IPellumPluginHost;
class DialLinkPluginFacadeImpl;

// The semaphore whose existence tells the click-to-call object that the
// client runs, and the logging switch it reads.
inline constexpr wchar_t kClickToCallSemaphore[] = L"Global\\Korvane.ClickToCall";
inline constexpr wchar_t kClickToCallKey[] = L"SOFTWARE\\korvane\\clicktocall";
inline constexpr wchar_t kClickToCallLoggingValue[] = L"Enable_C2CLogging";

class Click2CallLifecycleManager : public FennicUnified::FeatureSetLifecycleCallback,
                                   public std::enable_shared_from_this<Click2CallLifecycleManager> {
public:
    Click2CallLifecycleManager(FennicUnified::ServiceFactory* serviceFactory,
                               IPellumPluginHost* host);
    ~Click2CallLifecycleManager() override;

    std::string getInterfaceName() override;
    void OnFeatureSetsStarted(std::shared_ptr<FennicUnified::FeatureSetIds> ids) override;
    void OnFeatureSetsStartFailed(std::shared_ptr<FennicUnified::FeatureSetIds> requested,
                                  std::shared_ptr<FennicUnified::FeatureSetIds> failed) override;
    void OnFeatureSetsStopped(std::shared_ptr<FennicUnified::FeatureSetIds> ids) override;

    // At sign-in (user-interface thread).
    void StartClick2Call();
    // At sign-out and the plugin's end: queues the stop and returns.
    void StopClick2Call();
    // The stop itself, on a pool thread; a stop queued before a later start
    // leaves that start alone.
    void StopClick2CallImpl(unsigned long long generation);
    // At the plugin's end: stops at once, on the calling thread, so that no
    // work of the back end is left to run while the process ends; stops
    // still queued then do nothing.
    void EndClick2Call();

    // Copies the framework's "Enable_C2CLogging" to the registry value the
    // click-to-call object reads.
    void CopyLoggingSwitch();

    // Office's person menu for the installed Outlook version.
    void CreatePersonaMenuRegistrySettings();
    // 11, 12, 14, 15, or 0 when unknown.
    static int GetOutlookMajorVersion();
    void CheckAndWriteDWORDToRegistryIfNecessary(const std::wstring& path, const std::wstring& name,
                                                 DWORD data, bool use64Bit);
    // Internet Explorer's context-menu entries.
    void CreateClick2CallIERegistrySettings();

    // State as seen from outside (tests, the plugin).
    bool providerRunning();
    bool hasFacade();
    bool holdsSemaphore();

private:
    struct RegistryKey {
        HKEY handle = nullptr;
        REGSAM view = 0;
        ~RegistryKey() {
            if (handle)
                RegCloseKey(handle);
        }
    };
    bool OpenRegistryKey(HKEY root, const std::wstring& path, bool use64Bit, RegistryKey* key);
    bool CreateRegistryKey(HKEY root, const std::wstring& path, bool use64Bit, RegistryKey* key);
    void reportKeyFailure(const char* verb, const std::wstring& path, HKEY root, bool use64Bit,
                          const char* function, int line);
    // "Need to reinstall Ostwick", once per manager, under the caller's
    // function and line.
    void noteReinstall(const char* function, int line);
    void CreateExtensionProviderSemaphore();
    void closeSemaphore();
    void stopLocked();

    FennicUnified::ServiceFactory* serviceFactory;
    IPellumPluginHost* host;
    DialLinkPluginFacadeImpl* facade = nullptr;
    bool providerStarted = false;
    fennic::Mutex lock;
    bool reinstallNoted = false;
    bool restartNoted = false;
    HANDLE semaphore = nullptr;
    // Raised by every start; a queued stop acts only while it is unchanged.
    unsigned long long generation = 0;
    // Between a start and the next stop request: a feature-set answer that
    // arrives after sign-out starts nothing.
    bool signedIn = false;
    // Set by EndClick2Call.
    bool ended = false;
};
