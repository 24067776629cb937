// ThemePlugin: the branding plugin. It gives the client the product's name
// and images and runs the on-the-phone presence handler, which it starts at
// every client sign-in.
#pragma once

#include <addinhost/IPellumPluginHost.h>
#include <pellum/IPellumPlugin.h>

#include <atlcom.h>

#include <memory>

namespace FennicUnified {
class ServiceFactory;
}
class OnThePhoneHandler;

// One image handed to the runtime: its name and the resource id in this DLL.
struct ThemeImage {
    const wchar_t* name;
    unsigned id;
};
// The images in the order they are injected.
extern const ThemeImage kThemeImages[15];

class ThemePlugin : public IPellumPlugin, public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    ThemePlugin();
    virtual ~ThemePlugin();

    BEGIN_COM_MAP(ThemePlugin)
    COM_INTERFACE_ENTRY(IPellumPlugin)
    END_COM_MAP()

    // IPellumPlugin
    STDMETHODIMP initPlugin(IPellumPluginHost* host, IPellumServiceProvider* provider) override;
    STDMETHODIMP startPlugin() override;
    STDMETHODIMP destroy(LONG reserved) override;
    STDMETHODIMP loggedOut() override;
    STDMETHODIMP loggedIn() override;
    STDMETHODIMP shutdownRequested(LONG reserved) override;
    STDMETHODIMP logoutRequested(LONG reserved) override;
    STDMETHODIMP reservedOperation(LONG reserved) override;
    STDMETHODIMP processLocalEvent(BSTR eventName, LONG first, LONG second) override;
    STDMETHODIMP onDefaultActionRequested(LONG reserved,
                                          std::shared_ptr<PellumSelectionContextStruct> context,
                                          bool* handled) override;
    STDMETHODIMP onApplicationStateChanged(LONG state) override;
    // The table's further entry after the contract's: it only logs.
    virtual STDMETHODIMP processLocalEventFurther(BSTR eventName, LONG first, LONG second);

    void setProductName();
    void injectResources();

    std::shared_ptr<OnThePhoneHandler> handler() const { return onThePhoneHandler; }

private:
    IPellumPluginHost* host = nullptr;
    IPellumServiceProvider* serviceProvider = nullptr;
    FennicUnified::ServiceFactory* serviceFactory = nullptr;
    std::shared_ptr<OnThePhoneHandler> onThePhoneHandler;
};
