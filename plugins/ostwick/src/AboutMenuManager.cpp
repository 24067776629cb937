// The shell-menu side of the plugin: the two "About" items.
#include "AboutMenuManager.h"

#include "PluginLog.h"
#include "ResourceIds.h"

#include <addinkit/QwilLocalizationHelper.h>
#include <pellum/PluginModule.h>

namespace {

FennicLogger* const s_logger = FennicLogger_getLogger("OstwickMenuManager");
const char kSource[] = "src\\AboutMenuManager";

void info(const char* function, const char* text) {
    PLUGIN_LOG(s_logger, FennicLogLevel_Info, kSource, function, text);
}

// Replaces `*target` with a copy of `text`.
void assign(BSTR* target, const std::wstring& text) {
    SysFreeString(*target);
    *target = SysAllocString(text.c_str());
}

} // namespace

OstwickAboutMenuManager::~OstwickAboutMenuManager() {
    for (BSTR* text : {&firstText_, &firstCommandName_, &secondText_, &secondCommandName_})
        SysFreeString(*text);
}

void OstwickAboutMenuManager::initialise(IPellumPluginHost* host,
                                         FennicUnified::ServiceFactory* factory,
                                         OstwickPlugin* plugin) {
    info("OstwickAboutMenuManager::initialise", "Initialise Menu Manager");
    host_ = host;
    factory_ = factory;
    plugin_ = plugin;
    const wchar_t* application = host ? host->getApplicationName() : nullptr;
    std::wstring text = QwilLocalizationHelper::GetLocalizedCString(
        pellum::moduleHandle(), ostwick_resources::kTextAbout,
        std::wstring(application ? application : L""));
    firstCommandId_ = host ? host->newMenuCommandId() : -1;
    assign(&firstText_, text);
    assign(&firstCommandName_, L"AboutOstwickCommand");
    secondCommandId_ = host ? host->newMenuCommandId() : -1;
    assign(&secondText_, text);
    assign(&secondCommandName_, L"LoginAboutOstwickCommand");
    info("OstwickAboutMenuManager::initialise", "Exit Initialise Menu Manager");
}

STDMETHODIMP
OstwickAboutMenuManager::onShellMenuLoaded(LONG, BSTR,
                                           std::shared_ptr<PellumSelectionContextStruct>) {
    return S_OK;
}

STDMETHODIMP
OstwickAboutMenuManager::onShellMenuOpened(LONG, BSTR,
                                           std::shared_ptr<PellumSelectionContextStruct>) {
    info("OstwickAboutMenuManager::onShellMenuOpened", "Menu Opened");
    return S_OK;
}

STDMETHODIMP OstwickAboutMenuManager::onShellMenuClosed(LONG) {
    info("OstwickAboutMenuManager::onShellMenuClosed", "Menu Closed");
    return S_OK;
}

STDMETHODIMP OstwickAboutMenuManager::onShellMenuUnloaded(LONG) {
    info("OstwickAboutMenuManager::onShellMenuUnloaded", "Menu Unloaded");
    return S_OK;
}

STDMETHODIMP OstwickAboutMenuManager::onShellMenuCommandExecuted(
    int, LONG, std::shared_ptr<PellumSelectionContextStruct>, LONG) {
    return S_OK;
}
