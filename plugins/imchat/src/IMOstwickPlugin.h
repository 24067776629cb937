// IMOstwickPlugin: the chat menu plugin of the plugin runtime; its menu part
// answers the runtime's shell-menu events.
#pragma once

#include "OstwickMenuManager.h"

#include <atlcom.h>

class IMOstwickPlugin : public IPellumPlugin,
                        public OstwickMenuManager,
                        public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    IMOstwickPlugin();
    ~IMOstwickPlugin() override;

    BEGIN_COM_MAP(IMOstwickPlugin)
    COM_INTERFACE_ENTRY(IPellumPlugin)
    COM_INTERFACE_ENTRY(IPellumShellMenuEvents)
    END_COM_MAP()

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

private:
    IPellumPluginHost* host = nullptr;
    IPellumServiceProvider* serviceProvider = nullptr;
    FennicUnified::ServiceFactory* serviceFactory = nullptr;
};
