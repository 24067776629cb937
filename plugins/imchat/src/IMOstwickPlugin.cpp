// The chat menu plugin's contract operations.
#include "IMOstwickPlugin.h"

#include <FennicLogger.h>
#include <FennicUnified/ServiceFactory.h>
#include <fennic/LogLine.h>
#include <pellum/PluginResources.h>

namespace {

FennicLogger* pluginLogger() {
    static FennicLogger* const logger = FennicLogger_getLogger("IMOstwickPlugin");
    return logger;
}

// The text is written only when the logger writes info lines.
#define PLUGIN_INFO(function, text)                                                                \
    FENNIC_LOG(pluginLogger(), FennicLogLevel_Info, "src\\IMOstwickPlugin",                       \
               "IMOstwickPlugin::" function, text)

} // namespace

IMOstwickPlugin::IMOstwickPlugin() {
    pellum::objectCreated();
}

IMOstwickPlugin::~IMOstwickPlugin() {
    pellum::objectDestroyed();
}

STDMETHODIMP IMOstwickPlugin::initPlugin(IPellumPluginHost* pluginHost,
                                         IPellumServiceProvider* provider) {
    if (pluginHost) {
        PLUGIN_INFO("initPlugin", "IMOstwickPlugin initializing...");
        host = pluginHost;
        serviceProvider = provider;
        if (provider) {
            BSTR name = SysAllocString(L"PellumServiceFactory");
            serviceFactory =
                static_cast<FennicUnified::ServiceFactory*>(provider->getService(name));
            SysFreeString(name);
        }
    }
    pellum::loadPluginResources(host);
    initialise(host, serviceFactory);
    return S_OK;
}

STDMETHODIMP IMOstwickPlugin::startPlugin() {
    PLUGIN_INFO("startPlugin", "IMOstwickPlugin started...");
    return S_OK;
}

STDMETHODIMP IMOstwickPlugin::destroy(LONG) {
    PLUGIN_INFO("destroy", "IMOstwickPlugin - destroy...");
    return S_OK;
}

STDMETHODIMP IMOstwickPlugin::loggedOut() {
    PLUGIN_INFO("loggedOut", "IMOstwickPlugin - logged out...");
    return S_OK;
}

STDMETHODIMP IMOstwickPlugin::loggedIn() {
    PLUGIN_INFO("loggedIn", "IMOstwickPlugin - logged in...");
    return S_OK;
}

STDMETHODIMP IMOstwickPlugin::shutdownRequested(LONG) {
    PLUGIN_INFO("shutdownRequested", "IMOstwickPlugin::shutdownRequested...");
    return S_OK;
}

STDMETHODIMP IMOstwickPlugin::logoutRequested(LONG) {
    PLUGIN_INFO("logoutRequested", "IMOstwickPlugin::logoutRequested...");
    return S_OK;
}

STDMETHODIMP IMOstwickPlugin::reservedOperation(LONG) {
    return S_OK;
}

STDMETHODIMP IMOstwickPlugin::processLocalEvent(BSTR, LONG, LONG) {
    PLUGIN_INFO("processLocalEvent", "IMOstwickPlugin::processLocalEvent...");
    return S_OK;
}

STDMETHODIMP IMOstwickPlugin::onDefaultActionRequested(
    LONG, std::shared_ptr<PellumSelectionContextStruct> context, bool*) {
    PLUGIN_INFO("onDefaultActionRequested", "IMOstwickPlugin::onDefaultActionRequested...");
    context.reset();
    return S_OK;
}

STDMETHODIMP IMOstwickPlugin::onApplicationStateChanged(LONG) {
    PLUGIN_INFO("onApplicationStateChanged", "IMOstwickPlugin::onApplicationStateChanged...");
    return S_OK;
}
