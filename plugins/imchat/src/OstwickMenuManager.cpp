// The "Chat" menu item: added to each loaded menu, enabled at opening, and
// the chat started when it is chosen.
#include "OstwickMenuManager.h"

#include <FennicLogger.h>
#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <addinkit/BSTRUtils.h>
#include <addinkit/QwilLocalizationHelper.h>
#include <fennic/LogLine.h>
#include <pellum/PluginModule.h>
#include <pellumutils/StringUtils.h>

#include <algorithm>
#include <atomic>

namespace {

FennicLogger* menuLogger() {
    static FennicLogger* const logger = FennicLogger_getLogger("OstwickMenuManager");
    return logger;
}

const char kMenuSource[] = "src\\OstwickMenuManager";
const UINT kChatTextId = 201;

// `text` is built only when the logger writes lines of the level.
#define MENU_LOG(level, function, text) FENNIC_LOG(menuLogger(), level, kMenuSource, function, text)
#define MENU_INFO(function, text) MENU_LOG(FennicLogLevel_Info, function, text)
#define MENU_DEBUG(function, text) MENU_LOG(FennicLogLevel_Debug, function, text)
#define MENU_ERROR(function, text) MENU_LOG(FennicLogLevel_Error, function, text)

std::atomic<LyncBridge::ILyncModelHandler*> s_testHandler{nullptr};

bool lyncSignedIn() {
    LyncBridge::ILyncModelHandler* handler = s_testHandler.load();
    if (!handler) {
        try {
            handler = GetLyncModelHandler();
        } catch (...) {
            handler = nullptr;
        }
    }
    return handler && handler->IsSignedIn();
}

IPellumShellMenu* shellMenuOf(IPellumPluginHost* host) {
    IPellumShellMenu* menu = nullptr;
    if (host &&
        host->QueryInterface(__uuidof(IPellumShellMenu), reinterpret_cast<void**>(&menu)) != S_OK)
        menu = nullptr;
    return menu;
}

} // namespace

OstwickMenuManager::OstwickMenuManager() = default;

OstwickMenuManager::~OstwickMenuManager() {
    SysFreeString(itemText);
    SysFreeString(commandName);
}

void OstwickMenuManager::setLyncModelHandlerForTesting(LyncBridge::ILyncModelHandler* handler) {
    s_testHandler = handler;
}

void OstwickMenuManager::initialise(IPellumPluginHost* host,
                                    FennicUnified::ServiceFactory* serviceFactory) {
    MENU_INFO("OstwickMenuManager::initialise", "Initialise Menu Manager");
    menuHost = host;
    menuServiceFactory = serviceFactory;
    std::wstring text =
        QwilLocalizationHelper::GetLocalizedCString(pellum::moduleHandle(), kChatTextId);
    SysFreeString(itemText);
    itemText = text.empty() ? nullptr : SysAllocString(text.c_str());
    if (host)
        menuCommandId = host->newMenuCommandId();
    SysFreeString(commandName);
    commandName = SysAllocString(L"StartChat");
    MENU_INFO("OstwickMenuManager::initialise", "Exit Initialise Menu Manager");
}

STDMETHODIMP
OstwickMenuManager::onShellMenuLoaded(LONG menu, BSTR menuName,
                                      std::shared_ptr<PellumSelectionContextStruct> context) {
    MENU_INFO("OstwickMenuManager::onShellMenuLoaded", "Initialise Menu Manager");
    if (IPellumShellMenu* shellMenu = shellMenuOf(menuHost)) {
        shellMenu->setMenuItem(menu, menuName, menuCommandId, commandName, itemText, 0, false, 0, 0,
                               0);
        MENU_INFO("OstwickMenuManager::onShellMenuLoaded", "Initialise Menu Manager - exit");
        shellMenu->Release();
    } else {
        MENU_INFO("OstwickMenuManager::onShellMenuLoaded", "Initialise Menu Manager - exit");
    }
    context.reset();
    return S_OK;
}

STDMETHODIMP
OstwickMenuManager::onShellMenuOpened(LONG menu, BSTR menuName,
                                      std::shared_ptr<PellumSelectionContextStruct> context) {
    const char* function = "OstwickMenuManager::onShellMenuOpened";
    MENU_INFO(function, "Menu Opened");
    if (!menuHost) {
        MENU_ERROR(function, "Plugin runtime pointer is empty.");
        return S_OK;
    }
    IPellumShellMenu* shellMenu = shellMenuOf(menuHost);
    if (!shellMenu) {
        MENU_ERROR(function, "Unable to retrieve shellmenu from plugin runtime");
    } else {
        std::vector<std::string> jids;
        getUniqueJidsFromPellumSelectionContext(context, &jids);
        bool enabled = false;
        if (jids.size() == 1) {
            MENU_DEBUG(function, "One contact selected. Starting P2P chat.");
            enabled = lyncSignedIn();
            if (!enabled)
                MENU_DEBUG(function, "Lync is not signed in. Can not start chat.");
        } else {
            MENU_DEBUG(function, "Multiple contacts selected. Not providing group chat.");
        }
        shellMenu->setMenuItem(menu, menuName, menuCommandId, commandName, itemText, 0, enabled, 0,
                               0, 0);
    }
    MENU_INFO(function, "Exit Menu Opened");
    if (shellMenu)
        shellMenu->Release();
    context.reset();
    return S_OK;
}

STDMETHODIMP OstwickMenuManager::onShellMenuClosed(LONG) {
    MENU_INFO("OstwickMenuManager::onShellMenuClosed", "Menu Closed");
    return S_OK;
}

STDMETHODIMP OstwickMenuManager::onShellMenuUnloaded(LONG) {
    MENU_INFO("OstwickMenuManager::onShellMenuUnloaded", "Menu Unloaded");
    return S_OK;
}

STDMETHODIMP OstwickMenuManager::onShellMenuCommandExecuted(
    int commandId, LONG, std::shared_ptr<PellumSelectionContextStruct> context, LONG) {
    const char* function = "OstwickMenuManager::onShellMenuCommandExecuted";
    MENU_INFO(function, "Menu Command Executed");
    if (commandId == menuCommandId) {
        MENU_INFO(function, "Chat command clicked OstwickChat");
        std::vector<std::string> jids;
        getUniqueJidsFromPellumSelectionContext(context, &jids);
        if (jids.size() == 1) {
            MENU_DEBUG(function, "Only one jid; starting P2P chat with: " + jids[0]);
            auto service =
                menuServiceFactory
                    ? menuServiceFactory
                          ->getServiceByType<FennicUnified::InstantMessageConversationService>()
                    : nullptr;
            if (service)
                service->startP2PChat(jids[0]);
        } else if (jids.empty()) {
            MENU_INFO(function, "No jids within VCards or group header clicked or phone-only jids "
                                "within selection, ignoring");
        } else {
            MENU_DEBUG(function, "Multiple Jids found, not starting Group chat.");
        }
    }
    MENU_INFO(function, "Exit Menu Command Executed");
    context.reset();
    return S_OK;
}

void OstwickMenuManager::getUniqueJidsFromPellumSelectionContext(
    const std::shared_ptr<PellumSelectionContextStruct>& context, std::vector<std::string>* jids) {
    const char* function = "OstwickMenuManager::getUniqueJidsFromPellumSelectionContext";
    MENU_DEBUG(function, "Get unique jid(s) from selected context.");
    if (!context || !jids)
        return;
    for (const auto& record : context->contacts) {
        if (!record || !record->jid)
            continue;
        std::string jid = addinkit::BSTRUtils::toString(record->jid);
        MENU_DEBUG(function, "Right click JID: " + jid);
        if (pellumutils::isValidJid(jid) &&
            std::find(jids->begin(), jids->end(), jid) == jids->end())
            jids->push_back(jid);
    }
}
