// Internet Explorer's context-menu entries for click-to-call, when the
// click-to-call component is installed.
#include "Click2CallLifecycleManager.h"

#include "ClickToCallIERegistryHelper.h"
#include "DialLinkLog.h"

#include <addinhost/IPellumPluginHost.h>
#include <pellum/PluginModule.h>

void Click2CallLifecycleManager::CreateClick2CallIERegistrySettings() {
    if (readInstallDir(kClickToCallInstallKey).empty()) {
        DIALLINK_LOG(FennicLogLevel_Info, "src\\Click2CallLifecycleManager",
                     "Click2CallLifecycleManager::CreateClick2CallIERegistrySettings",
                     "Click2Call is not installed, any additional registry key will not be "
                     "created.");
        return;
    }
    ClickToCallIERegistryHelper helper(pellum::moduleHandle());
    helper.CreateWideoCheckBoxKey();
    const auto& folders = BuildClickToCallLanguageMap();
    auto found = host ? folders.find(host->getLanguageId()) : folders.end();
    std::wstring folder = L"en";
    if (found != folders.end())
        folder = found->second;
    else
        DIALLINK_LOG(FennicLogLevel_Warning, "src\\Click2CallLifecycleManager",
                     "Click2CallLifecycleManager::CreateClick2CallIERegistrySettings",
                     "Failed to find Click2Call language, default language (en) will be used.");
    helper.ConfigureIEMenuExtensions(folder);
}
