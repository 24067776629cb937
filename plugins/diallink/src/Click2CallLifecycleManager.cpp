// The click-to-call back end's start and stop, and the logging switch.
#include "Click2CallLifecycleManager.h"

#include "DialLinkLog.h"
#include "DialLinkPluginFacadeImpl.h"

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <nemra/NemraExtensionProvider.h>
#include <pellum/PluginModule.h>
#include <pellumutils/StringUtils.h>
#include <torvicoreutils/ThreadUtils.h>

namespace {

// Source name given with every MANAGER_LOG line.
const char kManagerSource[] = "src\\Click2CallLifecycleManager";

// Joins the class name and the function name as adjacent string literals, so function must be a
// literal.
#define MANAGER_LOG(level, function, text)                                                         \
    DIALLINK_LOG(level, kManagerSource, "Click2CallLifecycleManager::" function, text)

} // namespace

// serviceFactory may be null: each use below tests it before calling through it.
Click2CallLifecycleManager::Click2CallLifecycleManager(
    FennicUnified::ServiceFactory* serviceFactory, IPellumPluginHost* host)
    : serviceFactory(serviceFactory), host(host) {}

Click2CallLifecycleManager::~Click2CallLifecycleManager() {
    if (FennicLog_isDebugEnabled(dialLinkLogger()))
        MANAGER_LOG(FennicLogLevel_Debug, "~Click2CallLifecycleManager",
                    "Click2Call lifecycle manager is destructed.");
    // The provider borrows the facade: it must be stopped before the facade
    // goes.
    if (providerStarted)
        StopNemraExtensionProvider();
    // Deleting a null facade does nothing, so this holds whether or not a provider ever started;
    // the semaphore is released last.
    delete facade;
    closeSemaphore();
}

std::string Click2CallLifecycleManager::getInterfaceName() {
    return "FeatureSetLifecycleCallback";
}

// Mirrors the logging config value into a REG_DWORD under kClickToCallKey in the current user's
// hive: opens the key for writing, creates it if the open fails, and gives up with an info log if
// neither works. A missing factory, config service or value, or text that toBool cannot read,
// writes 0.
void Click2CallLifecycleManager::CopyLoggingSwitch() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kClickToCallKey, 0, KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
        // Reset so the !key test below passes only for a handle really opened or created.
        key = nullptr;
        if (FennicLog_isDebugEnabled(dialLinkLogger()))
            DIALLINK_LOG(FennicLogLevel_Debug, "src\\DialLinkPlugin", "DialLinkPlugin::initPlugin",
                         "Key for enabling C2CLogging not existing - creating it.");
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kClickToCallKey, 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
            key = nullptr;
    }
    if (!key) {
        DIALLINK_LOG(FennicLogLevel_Info, "src\\DialLinkPlugin", "DialLinkPlugin::initPlugin",
                     "Unable to open/create registry key for enabling C2C logging.");
        return;
    }
    DIALLINK_LOG(FennicLogLevel_Info, "src\\DialLinkPlugin", "DialLinkPlugin::initPlugin",
                 "Key for enabling C2CLogging successfully opened/created.");
    bool enabled = false;
    auto config =
        serviceFactory ? serviceFactory->getServiceByType<FennicUnified::ConfigService>() : nullptr;
    if (config) {
        auto value = config->getConfigValue(kClickToCallLoggingValue);
        if (value)
            enabled = pellumutils::toBool(pellumutils::toLowercase(value->getValue()), false);
    }
    DWORD data = enabled ? 1 : 0;
    // The result of the write is not checked; the handle is closed after the debug log.
    RegSetValueExW(key, kClickToCallLoggingValue, 0, REG_DWORD,
                   reinterpret_cast<const BYTE*>(&data), sizeof data);
    if (FennicLog_isDebugEnabled(dialLinkLogger())) {
        if (enabled)
            DIALLINK_LOG(FennicLogLevel_Debug, "src\\DialLinkPlugin", "DialLinkPlugin::initPlugin",
                         "Key for enabling C2CLogging is - 1 (logging C2C plugins).");
        else
            DIALLINK_LOG(FennicLogLevel_Debug, "src\\DialLinkPlugin", "DialLinkPlugin::initPlugin",
                         "Key for enabling C2CLogging is - 0 (not logging C2C plugins).");
    }
    RegCloseKey(key);
}

// Under the lock, the generation bump makes any stop queued before this sign-in stale: a stop that
// captured 3 finds 4 and keeps the back end. signedIn lets OnFeatureSetsStarted go on. Without a
// SystemService the method returns after creating the semaphore, and no started callback follows.
void Click2CallLifecycleManager::StartClick2Call() {
    MANAGER_LOG(FennicLogLevel_Info, "StartClick2Call", "Acquiring lock to start Click2Call");
    fennic::ScopedLock held(&lock);
    ++generation;
    signedIn = true;
    CreateExtensionProviderSemaphore();
    auto system =
        serviceFactory ? serviceFactory->getServiceByType<FennicUnified::SystemService>() : nullptr;
    if (!system)
        return;
    // The framework holds the manager and may answer after the plugin's end.
    pellum::pinModule();
    // shared_from_this requires the manager to be owned by a std::shared_ptr when this runs; an
    // empty set of ids is passed.
    system->startFeatureSets(shared_from_this(), std::make_shared<FennicUnified::FeatureSetIds>());
}

void Click2CallLifecycleManager::CreateExtensionProviderSemaphore() {
    // One handle for as long as the user stays signed in.
    if (semaphore)
        return;
    // Initial count 0, maximum 1, under the kClickToCallSemaphore name; a failure only logs and
    // leaves semaphore null, so the next sign-in tries again.
    semaphore = CreateSemaphoreW(nullptr, 0, 1, kClickToCallSemaphore);
    if (!semaphore)
        MANAGER_LOG(FennicLogLevel_Error, "CreateExtensionProviderSemaphore",
                    "ExtensionProvider Semaphore is not created.");
}

// Nulling after the close makes a second call, such as from the destructor after stopLocked, do
// nothing.
void Click2CallLifecycleManager::closeSemaphore() {
    if (semaphore) {
        CloseHandle(semaphore);
        semaphore = nullptr;
    }
}

// signedIn is checked twice: the first check returns before any logging, and the second, under the
// lock held to the end, decides, since a stop may come in between.
void Click2CallLifecycleManager::OnFeatureSetsStarted(
    std::shared_ptr<FennicUnified::FeatureSetIds> ids) {
    ids.reset();
    {
        // An answer that arrives after sign-out or after the plugin's end
        // (possibly while the process is going) does nothing at all.
        fennic::ScopedLock held(&lock);
        if (!signedIn)
            return;
    }
    MANAGER_LOG(FennicLogLevel_Info, "OnFeatureSetsStarted",
                "Acquiring lock to run Click2Call startup procedures");
    fennic::ScopedLock held(&lock);
    if (!signedIn)
        return;
    MANAGER_LOG(FennicLogLevel_Info, "OnFeatureSetsStarted", "Setting registry settings");
    CreatePersonaMenuRegistrySettings();
    CreateClick2CallIERegistrySettings();
    if (providerStarted) {
        // A repeated sign-in: the provider already runs with its facade.
        return;
    }
    // A facade left from a provider that failed to start is replaced; providerStarted records the
    // start's success, so a failed start is tried again on the next callback.
    delete facade;
    facade = new DialLinkPluginFacadeImpl(host);
    MANAGER_LOG(FennicLogLevel_Info, "OnFeatureSetsStarted", "Starting NemraExtensionProvider");
    providerStarted = StartNemraExtensionProvider(serviceFactory, facade);
}

// Failed starts and stop reports need no action here.
void Click2CallLifecycleManager::OnFeatureSetsStartFailed(
    std::shared_ptr<FennicUnified::FeatureSetIds>, std::shared_ptr<FennicUnified::FeatureSetIds>) {}

void Click2CallLifecycleManager::OnFeatureSetsStopped(
    std::shared_ptr<FennicUnified::FeatureSetIds>) {}

// Marks the user signed out and captures generation under the lock, then queues the real stop; the
// captured shared_ptr keeps the manager alive until the job runs. If generation 5 is captured and
// a sign-in makes it 6 first, the job keeps the back end.
void Click2CallLifecycleManager::StopClick2Call() {
    MANAGER_LOG(FennicLogLevel_Info, "StopClick2Call", "About to start thread to stop Click2Call");
    unsigned long long current;
    {
        fennic::ScopedLock held(&lock);
        signedIn = false;
        current = generation;
    }
    // The job holds the manager and may outlive the plugin: the library
    // stays loaded for it.
    pellum::pinModule();
    TorviCoreUtils::ThreadUtils::runInThreadPool(
        [self = shared_from_this(), current] { self->StopClick2CallImpl(current); }, "Click2Call");
}

// Same two-step check as OnFeatureSetsStarted: an ended manager returns before logging, and the
// test is repeated once the lock is held for good.
void Click2CallLifecycleManager::StopClick2CallImpl(unsigned long long queuedAt) {
    {
        // After the plugin's end the back end is already stopped, and the
        // process may be going: nothing to do, nothing to log.
        fennic::ScopedLock held(&lock);
        if (ended)
            return;
    }
    MANAGER_LOG(FennicLogLevel_Info, "StopClick2CallImpl", "Acquiring lock to stop Click2Call");
    fennic::ScopedLock held(&lock);
    if (ended)
        return;
    if (queuedAt != generation) {
        MANAGER_LOG(FennicLogLevel_Info, "StopClick2CallImpl",
                    "Signed in again since the stop was asked for - Click2Call kept");
        return;
    }
    stopLocked();
}

// Caller holds the lock. The provider is stopped before the facade it uses is deleted, and the
// facade and semaphore are nulled, so a later start or the destructor finds nothing left to
// release.
void Click2CallLifecycleManager::stopLocked() {
    MANAGER_LOG(FennicLogLevel_Info, "StopClick2CallImpl", "Stopping Click2Call");
    if (providerStarted) {
        MANAGER_LOG(FennicLogLevel_Info, "StopClick2CallImpl", "Stopping NemraExtensionProvider");
        StopNemraExtensionProvider();
        providerStarted = false;
    }
    delete facade;
    facade = nullptr;
    closeSemaphore();
}

// Final stop, done inline: ended makes any queued stop job return untouched, the generation bump
// makes such jobs stale as well, and signedIn false makes late started callbacks do nothing.
void Click2CallLifecycleManager::EndClick2Call() {
    MANAGER_LOG(FennicLogLevel_Info, "EndClick2Call", "Acquiring lock to stop Click2Call");
    fennic::ScopedLock held(&lock);
    signedIn = false;
    ended = true;
    ++generation;
    stopLocked();
}

// These three read state under the lock, so they wait for any start or stop that holds it and
// never see one half done.
bool Click2CallLifecycleManager::providerRunning() {
    fennic::ScopedLock held(&lock);
    return providerStarted;
}

bool Click2CallLifecycleManager::hasFacade() {
    fennic::ScopedLock held(&lock);
    return facade != nullptr;
}

bool Click2CallLifecycleManager::holdsSemaphore() {
    fennic::ScopedLock held(&lock);
    return semaphore != nullptr;
}
