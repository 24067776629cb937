// The click-to-call plugin's contract operations.
#include "DialLinkPlugin.h"

#include "DialLinkLog.h"

#include <FennicUnified/ServiceFactory.h>
#include <pellum/PluginResources.h>
#include <pellumutils/FileUtils.h>
#include <pellumutils/StringUtils.h>

namespace {

const char kPluginSource[] = "src\\DialLinkPlugin";

#define PLUGIN_INFO(function, text)                                                                \
    DIALLINK_LOG(FennicLogLevel_Info, kPluginSource, "DialLinkPlugin::" function, text)

} // namespace

FennicLogger* dialLinkLogger() {
    static FennicLogger* const logger = FennicLogger_getLogger("DialLinkPlugin");
    return logger;
}

DialLinkPlugin::DialLinkPlugin() {
    pellum::objectCreated();
}

DialLinkPlugin::~DialLinkPlugin() {
    lifecycleManager.reset();
    pellum::objectDestroyed();
}

std::string DialLinkPlugin::logDirectory(const std::string& roamingFolder) {
    std::string folder = roamingFolder;
    if (!folder.empty() && folder.back() != '/' && folder.back() != '\\')
        folder += '/';
    return folder + kClickToCallLogFolder;
}

STDMETHODIMP DialLinkPlugin::initPlugin(IPellumPluginHost* pluginHost,
                                        IPellumServiceProvider* provider) {
    host = pluginHost;
    std::wstring logFolder =
        pellumutils::toWideString(logDirectory(pellumutils::FileUtils::getUserRoamingDir()));
    if (host)
        host->setLogDirectory(logFolder.c_str(), kClickToCallLogPrefix);
    if (!provider)
        return S_OK;
    BSTR name = SysAllocString(L"PellumServiceFactory");
    auto* serviceFactory = static_cast<FennicUnified::ServiceFactory*>(provider->getService(name));
    SysFreeString(name);
    if (serviceFactory) {
        lifecycleManager = std::make_shared<Click2CallLifecycleManager>(serviceFactory, host);
        lifecycleManager->CopyLoggingSwitch();
    }
    pellum::loadPluginResources(host);
    return S_OK;
}

STDMETHODIMP DialLinkPlugin::startPlugin() {
    return S_OK;
}

STDMETHODIMP DialLinkPlugin::destroy(LONG) {
    if (lifecycleManager)
        lifecycleManager->StopClick2Call();
    return S_OK;
}

STDMETHODIMP DialLinkPlugin::loggedOut() {
    PLUGIN_INFO("loggedOut", "Received notification that we are logged out from plugin runtime");
    if (lifecycleManager)
        lifecycleManager->StopClick2Call();
    return S_OK;
}

STDMETHODIMP DialLinkPlugin::loggedIn() {
    PLUGIN_INFO("loggedIn", "Received notification that we are logged in from plugin runtime");
    if (lifecycleManager)
        lifecycleManager->StartClick2Call();
    return S_OK;
}

STDMETHODIMP DialLinkPlugin::shutdownRequested(LONG) {
    return S_OK;
}

STDMETHODIMP DialLinkPlugin::logoutRequested(LONG) {
    return S_OK;
}

STDMETHODIMP DialLinkPlugin::reservedOperation(LONG) {
    return S_OK;
}

STDMETHODIMP DialLinkPlugin::processLocalEvent(BSTR, LONG, LONG) {
    return S_OK;
}

STDMETHODIMP DialLinkPlugin::onDefaultActionRequested(
    LONG, std::shared_ptr<PellumSelectionContextStruct> context, bool* handled) {
    if (handled)
        *handled = false;
    context.reset();
    return S_OK;
}

STDMETHODIMP DialLinkPlugin::onApplicationStateChanged(LONG) {
    return S_OK;
}
