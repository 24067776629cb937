// OstwickMenuManager: the "Chat" item of the client's shell menus. It is
// enabled for a selection with exactly one valid chat address while Lync is
// signed in, and starts a one-to-one chat with that address when chosen.
#pragma once

#include <addinhost/IPellumPluginHost.h>
#include <pellum/IPellumPlugin.h>

#include <string>
#include <vector>

namespace FennicUnified {
class ServiceFactory;
}
namespace LyncBridge {
class ILyncModelHandler;
}

class OstwickMenuManager : public IPellumShellMenuEvents {
public:
    OstwickMenuManager();
    virtual ~OstwickMenuManager();

    void initialise(IPellumPluginHost* host, FennicUnified::ServiceFactory* serviceFactory);

    STDMETHODIMP onShellMenuLoaded(LONG menu, BSTR menuName,
                                   std::shared_ptr<PellumSelectionContextStruct> context) override;
    STDMETHODIMP onShellMenuOpened(LONG menu, BSTR menuName,
                                   std::shared_ptr<PellumSelectionContextStruct> context) override;
    STDMETHODIMP onShellMenuClosed(LONG menu) override;
    STDMETHODIMP onShellMenuUnloaded(LONG menu) override;
    STDMETHODIMP onShellMenuCommandExecuted(int commandId, LONG reserved,
                                            std::shared_ptr<PellumSelectionContextStruct> context,
                                            LONG reserved2) override;

    static void getUniqueJidsFromPellumSelectionContext(
        const std::shared_ptr<PellumSelectionContextStruct>& context,
        std::vector<std::string>* jids);

    int commandId() const { return menuCommandId; }
    // Where the Lync sign-in state is read (the bridge's handler unless set).
    static void setLyncModelHandlerForTesting(LyncBridge::ILyncModelHandler* handler);

private:
    IPellumPluginHost* menuHost = nullptr;
    FennicUnified::ServiceFactory* menuServiceFactory = nullptr;
    BSTR itemText = nullptr;
    int menuCommandId = -1;
    BSTR commandName = nullptr;
};
