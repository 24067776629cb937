// The branding plugin: product name, images, resources and the start of the
// on-the-phone presence handler.
#include "ThemePlugin.h"

#include "OnThePhoneHandler.h"
#include "ThemeLogging.h"

#include <FennicUnified/ServiceFactory.h>
#include <pellum/PluginModule.h>
#include <pellum/PluginResources.h>

namespace {
FennicLogger* pluginLogger() {
    static FennicLogger* l = FennicLogger_getLogger("ThemePlugin");
    return l;
}
} // namespace

// An info line of the plugin's `member`.
#define PLUGIN_INFO(member, expr)                                                                  \
    THEME_LOG_INFO(pluginLogger(), "src\\ThemePlugin", "ThemePlugin::" member, expr)

const ThemeImage kThemeImages[15] = {
    {L"ApplicationLogoHorizontal", 20095},
    {L"ApplicationLogoVertical", 20095},
    {L"DockHubIcon", 20096},
    {L"MainIcon", 111},
    {L"ErrorIcon", 113},
    {L"StatusOfflineIcon", 116},
    {L"StatusDoNotDisturbIcon", 116},
    {L"StatusAwayIcon", 116},
    {L"StatusAvailableIcon", 116},
    {L"AutoUpgradeLogoIcon", 20112},
    {L"AutoUpgradeDoneIcon", 20113},
    {L"AutoUpgradeWarningIcon", 20114},
    {L"AutoUpgradeErrorIcon", 20115},
    {L"PellumIcon", 20117},
    {L"ToastLogoIcon", 20116},
};

ThemePlugin::ThemePlugin() : onThePhoneHandler(std::make_shared<OnThePhoneHandler>()) {
    pellum::objectCreated();
}

ThemePlugin::~ThemePlugin() {
    host = nullptr;
    serviceProvider = nullptr;
    pellum::objectDestroyed();
    onThePhoneHandler.reset();
}

STDMETHODIMP ThemePlugin::initPlugin(IPellumPluginHost* pluginHost,
                                     IPellumServiceProvider* provider) {
    if (pluginHost) {
        PLUGIN_INFO("initPlugin", "ThemePlugin initializing...");
        host = pluginHost;
        serviceProvider = provider;
        if (provider) {
            BSTR name = SysAllocString(L"PellumServiceFactory");
            serviceFactory =
                static_cast<FennicUnified::ServiceFactory*>(provider->getService(name));
            SysFreeString(name);
        }
        setProductName();
        injectResources();
        pellum::loadPluginResources(host);
    }
    onThePhoneHandler->initialize(serviceFactory);
    return S_OK;
}

void ThemePlugin::setProductName() {
    PLUGIN_INFO("setProductName", "ThemePlugin - setting the product name...");
    host->setProductName(L"Ostwick");
}

void ThemePlugin::injectResources() {
    PLUGIN_INFO("injectResources", "ThemePlugin - injecting resources...");
    HMODULE module = pellum::moduleHandle();
    for (const ThemeImage& image : kThemeImages)
        host->injectResource(module, image.name, image.id);
}

STDMETHODIMP ThemePlugin::startPlugin() {
    PLUGIN_INFO("startPlugin", "ThemePlugin started...");
    return S_OK;
}

STDMETHODIMP ThemePlugin::destroy(LONG) {
    PLUGIN_INFO("destroy", "ThemePlugin - destroy...");
    return S_OK;
}

STDMETHODIMP ThemePlugin::loggedOut() {
    PLUGIN_INFO("loggedOut", "ThemePlugin - logged out...");
    return S_OK;
}

STDMETHODIMP ThemePlugin::loggedIn() {
    PLUGIN_INFO("loggedIn", "ThemePlugin - logged in...");
    // The framework and the bridge hold the handler from now on, and it
    // outlives the plugin: the library stays loaded for it.
    pellum::pinModule();
    onThePhoneHandler->registerForTelephonyEvents();
    onThePhoneHandler->InitSigninListener();
    onThePhoneHandler->InitSignoutListener();
    onThePhoneHandler->InitSelfPresenceChangedListener();
    return S_OK;
}

STDMETHODIMP ThemePlugin::shutdownRequested(LONG) {
    PLUGIN_INFO("shutdownRequested", "ThemePlugin::shutdownRequested...");
    return S_OK;
}

STDMETHODIMP ThemePlugin::logoutRequested(LONG) {
    PLUGIN_INFO("logoutRequested", "ThemePlugin::logoutRequested...");
    return S_OK;
}

STDMETHODIMP ThemePlugin::reservedOperation(LONG) {
    return E_NOTIMPL;
}

STDMETHODIMP ThemePlugin::processLocalEvent(BSTR, LONG, LONG) {
    PLUGIN_INFO("processLocalEvent", "ThemePlugin::processLocalEvent...");
    return S_OK;
}

STDMETHODIMP ThemePlugin::processLocalEventFurther(BSTR, LONG, LONG) {
    PLUGIN_INFO("processLocalEvent", "ThemePlugin::processLocalEvent...");
    return S_OK;
}

STDMETHODIMP
ThemePlugin::onDefaultActionRequested(LONG, std::shared_ptr<PellumSelectionContextStruct> context,
                                      bool*) {
    PLUGIN_INFO("onDefaultActionRequested", "ThemePlugin::onDefaultActionRequested...");
    context.reset();
    return S_OK;
}

STDMETHODIMP ThemePlugin::onApplicationStateChanged(LONG) {
    PLUGIN_INFO("onApplicationStateChanged", "ThemePlugin::onApplicationStateChanged...");
    return S_OK;
}
