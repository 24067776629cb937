// DialLinkPlugin: the click-to-call plugin of the plugin runtime. It keeps
// click-to-call switched on while the user is signed in, through its
// lifecycle manager.
#pragma once

#include "Click2CallLifecycleManager.h"

#include <addinhost/IPellumPluginHost.h>
#include <pellum/IPellumPlugin.h>

#include <atlcom.h>

#include <memory>

// The runtime's log folder for click-to-call, under the roaming folder.
inline constexpr char kClickToCallLogFolder[] = "Korvane/Unified Communications/Click to Call/Log";
inline constexpr wchar_t kClickToCallLogPrefix[] = L"DialLinkPluginLogs";

class DialLinkPlugin : public IPellumPlugin,
                       public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    DialLinkPlugin();
    virtual ~DialLinkPlugin();

    BEGIN_COM_MAP(DialLinkPlugin)
    COM_INTERFACE_ENTRY(IPellumPlugin)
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

    const std::shared_ptr<Click2CallLifecycleManager>& getLifecycleManager() const {
        return lifecycleManager;
    }

    // The roaming folder joined with the log folder.
    static std::string logDirectory(const std::string& roamingFolder);

private:
    std::shared_ptr<Click2CallLifecycleManager> lifecycleManager;
    IPellumPluginHost* host = nullptr;
};
