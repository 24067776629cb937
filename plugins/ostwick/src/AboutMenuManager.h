// OstwickAboutMenuManager: the plugin's shell-menu side. It holds the two
// "About" items (text, command id, command name) that it puts on the client's
// hub window menu. Embedded in OstwickPlugin as its third base.
#pragma once

#include <addinhost/IPellumPluginHost.h>

namespace FennicUnified {
class ServiceFactory;
}
class OstwickPlugin;

class OstwickAboutMenuManager : public IPellumShellMenuEvents {
public:
    OstwickAboutMenuManager() = default;
    OstwickAboutMenuManager(const OstwickAboutMenuManager&) = delete;
    OstwickAboutMenuManager& operator=(const OstwickAboutMenuManager&) = delete;

    // Keeps the three (borrowed) and prepares both items: text 115 with the
    // client's name, a new command id each, the command names.
    void initialise(IPellumPluginHost* host, FennicUnified::ServiceFactory* factory,
                    OstwickPlugin* plugin);

    STDMETHODIMP onShellMenuLoaded(LONG menu, BSTR menuName,
                                   std::shared_ptr<PellumSelectionContextStruct> context) override;
    STDMETHODIMP onShellMenuOpened(LONG menu, BSTR menuName,
                                   std::shared_ptr<PellumSelectionContextStruct> context) override;
    STDMETHODIMP onShellMenuClosed(LONG menu) override;
    STDMETHODIMP onShellMenuUnloaded(LONG menu) override;
    STDMETHODIMP onShellMenuCommandExecuted(int commandId, LONG reserved,
                                            std::shared_ptr<PellumSelectionContextStruct> context,
                                            LONG reserved2) override;

    int firstCommandId() const { return firstCommandId_; }
    int secondCommandId() const { return secondCommandId_; }

protected:
    // Frees the items' texts.
    virtual ~OstwickAboutMenuManager();

private:
    IPellumPluginHost* host_ = nullptr;
    OstwickPlugin* plugin_ = nullptr;
    FennicUnified::ServiceFactory* factory_ = nullptr;
    BSTR firstText_ = nullptr;
    int firstCommandId_ = -1;
    BSTR firstCommandName_ = nullptr;
    BSTR secondText_ = nullptr;
    int secondCommandId_ = -1;
    BSTR secondCommandName_ = nullptr;
};
