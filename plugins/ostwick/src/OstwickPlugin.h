// OstwickPlugin: the main client plugin. The plugin runtime creates it
// through the DLL's class factory and drives it on the user interface thread:
// it keeps the product's up-and-running flag, hands the Lync record source to
// the contact service, receives command-line requests while the user is
// signed in, adds Lync contacts as recents and starts feature set 1200.
#pragma once

#include "AboutMenuManager.h"
#include "OstwickUtils.h"

#include <addinhost/IPellumPluginHost.h>
#include <pellum/IPellumPlugin.h>

#include <atlcom.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace LyncBridge {
class ILyncModelHandler;
struct LyncContact;
} // namespace LyncBridge

namespace FennicUnified {
class ServiceFactory;
class Contact;
} // namespace FennicUnified
namespace ostwick_resolution {
struct ConferenceRules;
struct SingleContactRules;
struct SingleContactOutcome;
} // namespace ostwick_resolution
class LyncLifecycleManager;
class OstwickFeatureSetListener;
class OstwickMultiplePhonesDialog;
class AboutDialog;
class NoPhoneDialog;

// The product's key under HKEY_CURRENT_USER and its value.
inline constexpr wchar_t kOstwickStateKey[] =
    L"Software\\Korvane Systems, Inc.\\Unified Communications\\Korvane Ostwick";
inline constexpr wchar_t kUpAndRunningValue[] = L"UpAndRunning";
// The presence and IM adapter's feature set.
inline constexpr unsigned kPresenceFeatureSet = 1200;

class OstwickPlugin : public IPellumPlugin,
                      public IPellumDragAndDropEvents,
                      public OstwickAboutMenuManager,
                      public OstwickUtils,
                      public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    OstwickPlugin();
    ~OstwickPlugin() override;

    BEGIN_COM_MAP(OstwickPlugin)
    COM_INTERFACE_ENTRY(IPellumPlugin)
    COM_INTERFACE_ENTRY(IPellumDragAndDropEvents)
    COM_INTERFACE_ENTRY(IPellumShellMenuEvents)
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

    // IPellumDragAndDropEvents
    STDMETHODIMP isDroppable(void* data, bool* droppable) override;
    STDMETHODIMP onDropped(LONG reserved) override;

    // Writes "UpAndRunning" (0 not running, 1 starting, 2 running) under the
    // product's key, creating the key when missing: 0 on success, the
    // write's error code, or -1 without a key or for another state.
    static int SetUpAndRunning(int state);

    // The command-line window and the plugin's two handlers for it.
    void listenForCommandLineInput();
    void stopListeningForCommandLineInput();
    void onCommandLineInputCall(std::wstring contacts);
    void onCommandLineInputMeeting(std::wstring contacts);

    // Delete a window's object once its window is gone (local events).
    void destroyMultiplePhonesDialog();
    void destroyAboutDialog();
    void destroyNoPhoneDialog();

    // The About window, the no-number window and the meeting notification.
    void createAboutBox();
    void createNoPhoneMessageBox(std::wstring name);
    void showMeetingNotification(BSTR title, BSTR message, BSTR detail);

    // Contact resolution and the call primitives.
    void placeCall(const std::string& number);
    void startConferenceCall(
        std::shared_ptr<std::vector<std::string>> numbers,
        std::shared_ptr<std::vector<std::shared_ptr<FennicUnified::Contact>>> contacts);
    void showUI(const std::string& work, const std::string& home, const std::string& mobile,
                const std::string& other, bool hideLabels,
                std::shared_ptr<std::vector<std::string>> texts);
    void bringMainWindowToFront();
    void processSingleUri(std::string address);
    void performOstwickJIDLookUp(std::string address,
                                 std::shared_ptr<FennicUnified::Contact> contact);
    void processMultiUri(std::vector<std::string> addresses);
    // Resolves the addresses by the rules of their path and starts one
    // conference with what they gave (also when that is nothing). Its lines
    // name the path's operation and the caller's `line`.
    void startConferenceOf(std::vector<std::string> addresses,
                           const ostwick_resolution::ConferenceRules& rules,
                           int line = __builtin_LINE());
    // A dropped contact card of several lines.
    void processOutlookDrop(std::string text);

    // The Lync bridge the plugin asks (null: the process's bridge).
    void setLyncBridge(LyncBridge::ILyncModelHandler* bridge) { lyncBridge_ = bridge; }

    // The windows' objects, null when none exists.
    OstwickMultiplePhonesDialog* getMultiplePhonesDialog() const { return multiplePhonesDialog; }
    NoPhoneDialog* getNoPhoneDialog() const { return noPhoneDialog; }
    AboutDialog* getAboutDialog() const { return aboutDialog; }

    FennicUnified::ServiceFactory* getServiceFactory() const { return serviceFactory; }
    const std::shared_ptr<LyncLifecycleManager>& getLyncLifecycleManager() const {
        return lyncLifecycleManager;
    }

private:
    // The contact service's library gets the Lync record source.
    void injectLyncRecordSource();
    // Asks the system service to start (or stop) feature set 1200.
    void requestPresenceFeatureSet(bool start);
    LyncBridge::ILyncModelHandler* lyncBridge() const;
    // Lync's contact for an address (one without numbers or texts without
    // a bridge).
    LyncBridge::LyncContact lyncContact(const std::string& address) const;
    // A single item of a call request: its conversation closed, then called.
    void callCommandLineContact(LyncBridge::ILyncModelHandler& bridge, std::string item);
    // Calls a single contact that is not a number itself on its number, or
    // lets the user choose among its numbers, by the rules of its path;
    // `askService` gives the contact service's contact when the rule needs
    // it. When no number was found, the path ends its own way with what the
    // outcome holds. Its lines, and those of the two members it calls, name
    // the path's operation and the caller's `line`.
    ostwick_resolution::SingleContactOutcome
    resolveSingleContact(const std::string& address,
                         const ostwick_resolution::SingleContactRules& rules,
                         const std::function<std::shared_ptr<FennicUnified::Contact>()>& askService,
                         int line = __builtin_LINE());
    void callFirstLyncNumber(const std::string& address, const LyncBridge::LyncContact& contact,
                             const ostwick_resolution::SingleContactRules& rules, bool asDefault,
                             int line);
    void chooseAmongNumbers(const std::string& address, const LyncBridge::LyncContact& contact,
                            const ostwick_resolution::SingleContactRules& rules, int line);
    // "CallDefaultNumber" from the configuration, when there is a service.
    void refreshCallDefaultNumber();

    IPellumPluginHost* pluginHost = nullptr;
    IPellumServiceProvider* serviceProvider = nullptr;
    BSTR droppedText = nullptr;
    FennicUnified::ServiceFactory* serviceFactory = nullptr;
    // The plugin's windows, each from its creation until the local event its
    // window fires when destroyed.
    OstwickMultiplePhonesDialog* multiplePhonesDialog = nullptr;
    AboutDialog* aboutDialog = nullptr;
    NoPhoneDialog* noPhoneDialog = nullptr;
    bool multiplePhonesDialogShown = false;
    std::shared_ptr<OstwickFeatureSetListener> featureSetListener;
    bool aboutDialogShown = false;
    bool noPhoneDialogShown = false;
    bool callDefaultNumber = false;
    std::shared_ptr<LyncLifecycleManager> lyncLifecycleManager;
    LyncBridge::ILyncModelHandler* lyncBridge_ = nullptr;
};
