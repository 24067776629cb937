// The main client plugin: the contract operations, the up-and-running flag,
// the record-source hand-over and the feature-set requests.
#include "OstwickPlugin.h"

#include "CommandLineWindow.h"
#include "Dialogs.h"
#include "LyncLifecycleManager.h"
#include "OstwickFeatureSetListener.h"
#include "PluginLog.h"

#include <FennicUnified/PeopleHub.h>
#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <fennic/person/lync/LyncRecordSource.h>
#include <pellum/PluginModule.h>
#include <qwil/Qwil.h>

#include <windows.h>

#include <cwchar>

namespace {

FennicLogger* const s_pluginLogger = FennicLogger_getLogger("OstwickPlugin");
const char kPluginSource[] = "src\\OstwickPlugin";

// The local events the plugin's windows fire when they are destroyed.
const wchar_t kDestroyMultiplePhonesEvent[] = L"DestroyMultiplePhonesDialogEventName";
const wchar_t kDestroyAboutEvent[] = L"DestroyAboutDialogEvent";
const wchar_t kDestroyNoPhoneEvent[] = L"DestroyNoPhoneDialogEvent";

// Where the contact service's library lies, from the program's folder, and
// the folder its own libraries are found in.
const wchar_t kPeopleHubLibrary[] = L"services//PeopleHub//PeopleHub.dll";
const wchar_t kServiceLibraryFolder[] = L"services\\SystemService\\";

#define PLUGIN_INFO(function, text)                                                                \
    PLUGIN_LOG(s_pluginLogger, FennicLogLevel_Info, kPluginSource, function, text)
#define PLUGIN_DEBUG(function, text)                                                               \
    PLUGIN_LOG(s_pluginLogger, FennicLogLevel_Debug, kPluginSource, function, text)
#define PLUGIN_ERROR(function, text)                                                               \
    PLUGIN_LOG(s_pluginLogger, FennicLogLevel_Error, kPluginSource, function, text)

// The program's folder with a trailing backslash.
std::wstring programFolder() {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length < MAX_PATH ? length : 0);
    size_t slash = folder.find_last_of(L"\\/");
    folder.resize(slash == std::wstring::npos ? 0 : slash + 1);
    return folder;
}

// The process's DLL directory, and whether there was one.
bool currentDllDirectory(std::wstring* folder) {
    DWORD size = GetDllDirectoryW(0, nullptr);
    folder->assign(size, L'\0');
    DWORD length = size ? GetDllDirectoryW(size, folder->data()) : 0;
    folder->resize(length < size ? length : 0);
    return !folder->empty();
}

bool isEvent(BSTR eventName, const wchar_t* name) {
    return eventName && std::wcscmp(eventName, name) == 0;
}

} // namespace

OstwickPlugin::OstwickPlugin() : lyncLifecycleManager(std::make_shared<LyncLifecycleManager>()) {
    pellum::objectCreated();
}

OstwickPlugin::~OstwickPlugin() {
    pluginHost = nullptr;
    serviceProvider = nullptr;
    pellum::objectDestroyed();
    lyncLifecycleManager->ResetSigninListener();
    lyncLifecycleManager.reset();
    featureSetListener.reset();
    SysFreeString(droppedText);
}

STDMETHODIMP OstwickPlugin::initPlugin(IPellumPluginHost* host, IPellumServiceProvider* provider) {
    // From here on the contact service holds the Lync record source, and the
    // bridge, the framework and the UI thread's queue hold work of this
    // library and its dependencies that runs after the plugin's end until
    // the process ends: the library stays loaded for it.
    pellum::pinModule();
    if (host) {
        PLUGIN_INFO("OstwickPlugin::initPlugin", "OstwickPlugin initializing...");
        pluginHost = host;
        serviceProvider = provider;
        if (provider) {
            BSTR name = SysAllocString(L"PellumServiceFactory");
            serviceFactory =
                static_cast<FennicUnified::ServiceFactory*>(provider->getService(name));
            SysFreeString(name);
            lyncLifecycleManager->setServiceFactory(serviceFactory);
        }
        HMODULE module = pellum::moduleHandle();
        AT::CQwilApp::Init(nullptr);
        AT::CQwilApp::SetUseSystemFrame(1);
        AT::CQwilApp::LoadXml(module, L"QWILRES.XML", nullptr, 0, nullptr);
        std::wstring stringsPath = pellum::languageStringsPath(host->getLanguageId());
        AT::CQwilApp::LoadXml(module, nullptr, host->getLanguageResourceName(), 0,
                              stringsPath.c_str());
        initialise(host, serviceFactory, this);
    }
    SetUpAndRunning(2);
    injectLyncRecordSource();
    featureSetListener = std::make_shared<OstwickFeatureSetListener>(this);
    PLUGIN_DEBUG("OstwickPlugin::initPlugin", "Started 'ContactResolution' feature set.");
    return S_OK;
}

void OstwickPlugin::injectLyncRecordSource() {
    // The library's own dependencies are found in the services' folder of
    // the program; whatever DLL directory was set before is set again after.
    std::wstring previous;
    bool hadPrevious = currentDllDirectory(&previous);
    std::wstring folder = programFolder() + kServiceLibraryFolder;
    SetDllDirectoryW(folder.c_str());
    HMODULE peopleHub = LoadLibraryW(kPeopleHubLibrary);
    if (peopleHub) {
        auto inject = reinterpret_cast<InjectRecordSourcesFunction>(
            reinterpret_cast<void*>(GetProcAddress(peopleHub, "InjectRecordSources")));
        if (inject) {
            PLUGIN_INFO("OstwickPlugin::initPlugin",
                        "OstwickPlugin - injecting Lync record source...");
            FennicUnified::RecordSources sources{GetLyncRecordSource()};
            inject(sources);
        }
        FreeLibrary(peopleHub);
    }
    SetDllDirectoryW(hadPrevious ? previous.c_str() : nullptr);
}

STDMETHODIMP OstwickPlugin::startPlugin() {
    PLUGIN_INFO("OstwickPlugin::startPlugin", "OstwickPlugin started...");
    return S_OK;
}

STDMETHODIMP OstwickPlugin::destroy(LONG) {
    PLUGIN_INFO("OstwickPlugin::destroy", "OstwickPlugin - destroy...");
    return S_OK;
}

STDMETHODIMP OstwickPlugin::loggedIn() {
    PLUGIN_INFO("OstwickPlugin::loggedIn", "OstwickPlugin loggedIn...");
    listenForCommandLineInput();
    lyncLifecycleManager->InitSigninListener();
    requestPresenceFeatureSet(true);
    return S_OK;
}

STDMETHODIMP OstwickPlugin::loggedOut() {
    PLUGIN_INFO("OstwickPlugin::loggedOut", "OstwickPlugin - logged out...");
    stopListeningForCommandLineInput();
    requestPresenceFeatureSet(false);
    return S_OK;
}

void OstwickPlugin::requestPresenceFeatureSet(bool start) {
    auto ids = std::make_shared<FennicUnified::FeatureSetIds>(1, kPresenceFeatureSet);
    auto system =
        serviceFactory ? serviceFactory->getServiceByType<FennicUnified::SystemService>() : nullptr;
    auto controller = system ? system->getFeatureSetController() : nullptr;
    if (!controller)
        return;
    if (start)
        controller->startFeatureSets(featureSetListener, ids);
    else
        controller->stopFeatureSets(featureSetListener, ids);
}

STDMETHODIMP OstwickPlugin::shutdownRequested(LONG) {
    PLUGIN_INFO("OstwickPlugin::shutdownRequested", "OstwickPlugin::shutdownRequested...");
    SetUpAndRunning(0);
    // The observer holds the manager; let go of it so that nothing of this
    // plugin is called once the client is going.
    lyncLifecycleManager->ResetSigninListener();
    // The same for the command-line requests: the callbacks are bound to
    // this object, and a request queued now would run after its end.
    unregisterCommandLineCallbacks();
    destroyCommandLineWindow();
    return S_OK;
}

STDMETHODIMP OstwickPlugin::logoutRequested(LONG) {
    return E_NOTIMPL;
}

STDMETHODIMP OstwickPlugin::reservedOperation(LONG) {
    return E_NOTIMPL;
}

STDMETHODIMP OstwickPlugin::processLocalEvent(BSTR eventName, LONG, LONG) {
    PLUGIN_INFO("OstwickPlugin::processLocalEvent", "Processing local event.");
    // Each window's event deletes its object, once the window is gone.
    auto destroyed = [&](const wchar_t* name, bool exists, void (OstwickPlugin::*destroy)(),
                         bool& shown, const char* done, const char* missing) {
        if (!isEvent(eventName, name))
            return;
        if (!exists) {
            PLUGIN_ERROR("OstwickPlugin::processLocalEvent", missing);
            return;
        }
        (this->*destroy)();
        shown = false;
        PLUGIN_INFO("OstwickPlugin::processLocalEvent", done);
    };
    destroyed(kDestroyMultiplePhonesEvent, multiplePhonesDialog != nullptr,
              &OstwickPlugin::destroyMultiplePhonesDialog, multiplePhonesDialogShown,
              "Successfully destroyed multiple phone numbers dialog object .",
              "Trying to erase multiple phone numbers dialog object using a null pointer.");
    destroyed(kDestroyAboutEvent, aboutDialog != nullptr, &OstwickPlugin::destroyAboutDialog,
              aboutDialogShown, "Successfully destroyed about dialog object .",
              "Trying to erase about dialog object using a null pointer.");
    destroyed(kDestroyNoPhoneEvent, noPhoneDialog != nullptr, &OstwickPlugin::destroyNoPhoneDialog,
              noPhoneDialogShown, "Successfully destroyed 'No phone' dialog object .",
              "Trying to erase 'No phone' dialog object using a null pointer.");
    return S_OK;
}

STDMETHODIMP OstwickPlugin::onDefaultActionRequested(LONG,
                                                     std::shared_ptr<PellumSelectionContextStruct>,
                                                     bool* handled) {
    if (handled)
        *handled = false;
    return S_OK;
}

STDMETHODIMP OstwickPlugin::onApplicationStateChanged(LONG) {
    PLUGIN_INFO("OstwickPlugin::onApplicationStateChanged",
                "OstwickPlugin::onApplicationStateChanged...");
    return S_OK;
}

STDMETHODIMP OstwickPlugin::processLocalEventFurther(BSTR, LONG, LONG) {
    PLUGIN_INFO("OstwickPlugin::processLocalEvent", "OstwickPlugin::processLocalEvent...");
    return S_OK;
}

// Each window's object is deleted and its field cleared when the window is
// gone; a null field is logged as an error.
void OstwickPlugin::destroyMultiplePhonesDialog() {
    const char function[] = "OstwickPlugin::destroyMultiplePhonesDialog";
    if (!multiplePhonesDialog) {
        PLUGIN_ERROR(function, "Trying to delete multiple phone numbers object with null pointer.");
        return;
    }
    PLUGIN_INFO(function, "Commencing object deletion for multiple phones dialog");
    delete multiplePhonesDialog;
    multiplePhonesDialog = nullptr;
}

void OstwickPlugin::destroyAboutDialog() {
    const char function[] = "OstwickPlugin::destroyAboutDialog";
    if (!aboutDialog) {
        PLUGIN_ERROR(function, "Trying to delete about dialog object with null pointer.");
        return;
    }
    PLUGIN_INFO(function, "Commencing object deletion for about dialog");
    delete aboutDialog;
    aboutDialog = nullptr;
}

void OstwickPlugin::destroyNoPhoneDialog() {
    const char function[] = "OstwickPlugin::destroyNoPhoneDialog";
    if (!noPhoneDialog) {
        PLUGIN_ERROR(function, "Trying to delete 'No phone' dialog object with null pointer.");
        return;
    }
    PLUGIN_INFO(function, "Commencing object deletion for 'No phone' dialog");
    delete noPhoneDialog;
    noPhoneDialog = nullptr;
}

void OstwickPlugin::listenForCommandLineInput() {
    PLUGIN_INFO("OstwickPlugin::listenForCommandLineInput", "Listen for command line input.");
    registerCommandLineCallback([this](std::wstring contacts) { onCommandLineInputCall(contacts); },
                                kPlaceCallSwitch);
    registerCommandLineCallback(
        [this](std::wstring contacts) { onCommandLineInputMeeting(contacts); },
        kScheduleMeetingSwitch);
}

void OstwickPlugin::stopListeningForCommandLineInput() {
    PLUGIN_INFO("OstwickPlugin::stopListeningForCommandLineInput",
                "Stop listening for command line input.");
    destroyCommandLineWindow();
}

int OstwickPlugin::SetUpAndRunning(int state) {
    PLUGIN_INFO("OstwickPlugin::SetUpAndRunning",
                "Write key for Ostwick states, into IMProviders\\Korvane Ostwick.");
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, kOstwickStateKey, 0, KEY_SET_VALUE, &key) !=
        ERROR_SUCCESS) {
        key = nullptr;
        if (RegCreateKeyExW(HKEY_CURRENT_USER, kOstwickStateKey, 0, nullptr, 0, KEY_SET_VALUE,
                            nullptr, &key, nullptr) == ERROR_SUCCESS)
            PLUGIN_DEBUG("OstwickPlugin::SetUpAndRunning",
                         "Key for Ostwick states not existing - created.");
        else
            key = nullptr;
    }
    if (!key) {
        PLUGIN_ERROR("OstwickPlugin::SetUpAndRunning",
                     "HKEY not opened nor created for writing Ostwick UpAndRunning information");
        return -1;
    }
    PLUGIN_INFO("OstwickPlugin::SetUpAndRunning",
                "Key for Ostwick states successfully opened/created, now write state into "
                "UpAndRunning variable.");
    static const char* const kStateLines[] = {"Key for Ostwick state - 0 (not running).",
                                              "Key for Ostwick state - 1 (starting).",
                                              "Key for Ostwick state - 2 (running)."};
    int result = -1;
    if (state >= 0 && state <= 2) {
        DWORD value = DWORD(state);
        result = int(RegSetValueExW(key, kUpAndRunningValue, 0, REG_DWORD,
                                    reinterpret_cast<const BYTE*>(&value), sizeof value));
        PLUGIN_DEBUG("OstwickPlugin::SetUpAndRunning", kStateLines[state]);
    }
    if (RegCloseKey(key) != ERROR_SUCCESS)
        PLUGIN_ERROR("OstwickPlugin::SetUpAndRunning",
                     "HKEY used for tracking Ostwick UpAndRunning information not closed properly");
    return result;
}
