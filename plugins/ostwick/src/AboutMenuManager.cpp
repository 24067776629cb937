// The shell-menu side of the plugin: the two "About" items.
#include "AboutMenuManager.h"

#include "OstwickPlugin.h"

#include "PluginLog.h"
#include "ResourceIds.h"

#include <addinkit/QwilLocalizationHelper.h>
#include <pellum/PluginModule.h>

#include <cwchar>

namespace {

FennicLogger* const s_menuLogger = FennicLogger_getLogger("OstwickMenuManager");
const char kMenuSource[] = "src\\AboutMenuManager";

#define MENU_INFO(function, text)                                                                  \
    PLUGIN_LOG(s_menuLogger, FennicLogLevel_Info, kMenuSource, function, text)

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
    MENU_INFO("OstwickAboutMenuManager::initialise", "Initialise Menu Manager");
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
    MENU_INFO("OstwickAboutMenuManager::initialise", "Exit Initialise Menu Manager");
}

STDMETHODIMP
OstwickAboutMenuManager::onShellMenuLoaded(LONG menu, BSTR menuName,
                                           std::shared_ptr<PellumSelectionContextStruct> context) {
    MENU_INFO("OstwickAboutMenuManager::onShellMenuLoaded", "Initialise Menu Manager");
    IPellumShellMenu* shellMenu = nullptr;
    if (host_ &&
        SUCCEEDED(host_->QueryInterface(__uuidof(IPellumShellMenu),
                                        reinterpret_cast<void**>(&shellMenu))) &&
        shellMenu && menuName && std::wcscmp(menuName, L"HubWindowMenu") == 0) {
        shellMenu->setMenuItem(menu, menuName, firstCommandId_, firstCommandName_, firstText_, 0,
                               true, 0, 0, 0);
        shellMenu->setMenuItem(menu, menuName, secondCommandId_, secondCommandName_, secondText_, 0,
                               true, 0, 0, 0);
    }
    MENU_INFO("OstwickAboutMenuManager::onShellMenuLoaded", "Initialise Menu Manager - exit");
    if (shellMenu)
        shellMenu->Release();
    context.reset();
    return S_OK;
}

STDMETHODIMP
OstwickAboutMenuManager::onShellMenuOpened(LONG, BSTR,
                                           std::shared_ptr<PellumSelectionContextStruct>) {
    MENU_INFO("OstwickAboutMenuManager::onShellMenuOpened", "Menu Opened");
    return S_OK;
}

STDMETHODIMP OstwickAboutMenuManager::onShellMenuClosed(LONG) {
    MENU_INFO("OstwickAboutMenuManager::onShellMenuClosed", "Menu Closed");
    return S_OK;
}

STDMETHODIMP OstwickAboutMenuManager::onShellMenuUnloaded(LONG) {
    MENU_INFO("OstwickAboutMenuManager::onShellMenuUnloaded", "Menu Unloaded");
    return S_OK;
}

STDMETHODIMP OstwickAboutMenuManager::onShellMenuCommandExecuted(
    int commandId, LONG, std::shared_ptr<PellumSelectionContextStruct> context, LONG) {
    const char function[] = "OstwickAboutMenuManager::onShellMenuCommandExecuted";
    MENU_INFO(function, "Menu Command Executed");
    auto open = [&](const char* clicked) {
        MENU_INFO(function, clicked);
        if (plugin_) {
            PLUGIN_LOG(s_menuLogger, FennicLogLevel_Debug, kMenuSource, function,
                       "Trying to create AboutBox from OstwickPlugin");
            plugin_->createAboutBox();
        } else {
            PLUGIN_LOG(s_menuLogger, FennicLogLevel_Error, kMenuSource, function,
                       "Trying to create AboutBox with OstwickPlugin null pointer");
        }
    };
    if (commandId == firstCommandId_)
        open("About command clicked OstwickAboutBox");
    else if (commandId == secondCommandId_)
        open("About command clicked OstwickLoginAboutBox");
    MENU_INFO(function, "Exit Menu Command Executed");
    context.reset();
    return S_OK;
}
