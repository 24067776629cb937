// Lync sign-in tracking and the recents pass.
#include "LyncLifecycleManager.h"

#include "OstwickUtils.h"
#include "PluginLog.h"

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <pellumutils/StringUtils.h>
#include <torvicoreutils/WindowsMessageQueueHelper.h>

#include <vector>

namespace {

FennicLogger* const s_lifecycleLogger = FennicLogger_getLogger("LyncLifecycleManager");
const char kLifecycleSource[] = "src\\LyncLifecycleManager";

} // namespace

LyncLifecycleManager::LyncLifecycleManager(LyncBridge::ILyncModelHandler* bridge)
    : bridge_(bridge) {}

LyncBridge::ILyncModelHandler* LyncLifecycleManager::bridge() const {
    return bridge_ ? bridge_ : GetLyncModelHandler();
}

void LyncLifecycleManager::InitSigninListener() {
    PLUGIN_LOG(s_lifecycleLogger, FennicLogLevel_Debug, kLifecycleSource,
               "LyncLifecycleManager::InitSigninListener", "Initializing signin handler...");
    if (signinHandler)
        return;
    std::shared_ptr<LyncLifecycleManager> self = shared_from_this();
    signinHandler = std::make_shared<std::function<void()>>([self] { self->SigninHandler(); });
    bridge()->SetSignInHandler(std::weak_ptr<std::function<void()>>(signinHandler));
}

void LyncLifecycleManager::SigninHandler() {
    PLUGIN_LOG(s_lifecycleLogger, FennicLogLevel_Debug, kLifecycleSource,
               "LyncLifecycleManager::SigninHandler", "Execute AddRecents on main thread.");
    std::shared_ptr<LyncLifecycleManager> self = shared_from_this();
    TorviCoreUtils::WindowsMessageQueueHelper::runOnMainThread([self] { self->AddRecents(); });
}

void LyncLifecycleManager::AddRecents() {
    PLUGIN_LOG(s_lifecycleLogger, FennicLogLevel_Debug, kLifecycleSource,
               "LyncLifecycleManager::AddRecents", "Starting adding recents...");
    LyncBridge::ILyncModelHandler* handler = bridge();
    auto contacts = serviceFactory
                        ? serviceFactory->getServiceByType<FennicUnified::ContactService>()
                        : nullptr;
    if (!handler || !contacts)
        return;
    auto list = std::make_shared<std::vector<LyncBridge::LyncContact>>();
    int result = handler->GetContactList(list);
    for (const LyncBridge::LyncContact& contact : *list) {
        std::string address =
            pellumutils::toString(contactInformation(contact.information, LyncInfoType_Uri));
        OstwickUtils::normalizeContact(address);
        if (!OstwickUtils::isPhoneNumber(address))
            contacts->addRecent(address);
    }
    if (result != 0) {
        PLUGIN_LOG(s_lifecycleLogger, FennicLogLevel_Error, kLifecycleSource,
                   "LyncLifecycleManager::AddRecents",
                   "Couldn't added recents or added them partially. Will try on next sign in "
                   "again.");
        return;
    }
    PLUGIN_LOG(s_lifecycleLogger, FennicLogLevel_Debug, kLifecycleSource,
               "LyncLifecycleManager::AddRecents", "Recents added successfully.");
    signinHandler.reset();
}

std::wstring contactInformation(const std::map<int, std::wstring>& information, int key) {
    auto found = information.find(key);
    return found == information.end() ? std::wstring() : found->second;
}

LyncBridge::LyncContactNumbers contactNumbers(const LyncBridge::LyncContact& contact) {
    return contact.numbers ? *contact.numbers : LyncBridge::LyncContactNumbers();
}
