// UrlPopPlugin: the browser pop. When an incoming call connects it takes one
// datum of the caller (chosen by configuration), checks it against an
// optional regular expression and has its BrowserManager show the page made
// from it in Internet Explorer.
#pragma once

#include <addinhost/IPellumPluginHost.h>
#include <pellum/IPellumPlugin.h>

#include <FennicUnified/Services.h>

#include <atlcom.h>

#include <memory>
#include <mutex>
#include <regex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace FennicUnified {
class ServiceFactory;
}
class BrowserManager;

class UrlPopPlugin : public IPellumPlugin,
                     public IPellumIntegratedConversationWindowEvents,
                     public ATL::CComObjectRootEx<ATL::CComMultiThreadModel> {
public:
    using Call = std::shared_ptr<FennicUnified::TelephonyConversation>;
    using CallList = std::shared_ptr<FennicUnified::TelephonyConversationList>;

    UrlPopPlugin();
    virtual ~UrlPopPlugin();

    BEGIN_COM_MAP(UrlPopPlugin)
    COM_INTERFACE_ENTRY(IPellumPlugin)
    COM_INTERFACE_ENTRY(IPellumIntegratedConversationWindowEvents)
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

    // IPellumIntegratedConversationWindowEvents: all ignored.
    STDMETHODIMP conversationEvent1(LONG, LONG) override { return S_OK; }
    STDMETHODIMP conversationEvent2(LONG, LONG, LONG, LONG) override { return S_OK; }
    STDMETHODIMP conversationEvent3(LONG, LONG) override { return S_OK; }
    STDMETHODIMP conversationEvent4(LONG, LONG, LONG, LONG) override { return S_OK; }
    STDMETHODIMP conversationEvent5(LONG, LONG, LONG) override { return S_OK; }
    STDMETHODIMP conversationEvent6(LONG, LONG, LONG, LONG, LONG) override { return S_OK; }
    STDMETHODIMP conversationEvent7(LONG, LONG, LONG, LONG) override { return S_OK; }
    STDMETHODIMP conversationEvent8(LONG, LONG, LONG, LONG) override { return S_OK; }
    STDMETHODIMP conversationEvent9(LONG, LONG, LONG, LONG, LONG) override { return S_OK; }
    STDMETHODIMP conversationEvent10(LONG, LONG, LONG) override { return S_OK; }
    STDMETHODIMP conversationEvent11(LONG, LONG, LONG, LONG, LONG) override { return S_OK; }

    // Framework notifications (its notification threads).
    void OnConversationChanged(bool flag, CallList added, CallList removed);
    void watchCallState(const Call& call);
    void OnCallStateChange(const Call& call);

    // The caller's datum that the pop shows, by the configured id type.
    std::string GetIdTypeData(const Call& call);
    bool isHandledCall(const Call& call) const;
    bool passesIdFilter(const std::string& id) const;

    // Read-outs for the tests.
    bool isBrowserPopEnabled() const;
    std::string getIdType() const;
    std::shared_ptr<BrowserManager> browserManager() const;

private:
    FennicUnified::ServiceFactory* currentFactory() const;
    // A fresh typed lookup each time.
    std::shared_ptr<FennicUnified::ConfigService> configService() const;
    void processConfigFile();
    void compileIdFilter();
    void pop(const std::string& id);
    void observeFirstParticipant(const Call& call);
    // What the observers that the framework keeps reach the plugin through:
    // they run while holding the mutex shared, and find no plugin once it is
    // gone (its destructor waits for running observers).
    struct Liveness {
        std::shared_mutex mutex;
        UrlPopPlugin* plugin = nullptr;
    };
    std::shared_ptr<Liveness> liveness;
    std::function<void()> callStateObserver(const Call& call) const;

    // Guards every field below. Never held across a pop or a framework call
    // that may notify.
    mutable std::mutex mutex;

    IPellumPluginHost* host = nullptr;
    IPellumServiceProvider* serviceProvider = nullptr;
    FennicUnified::ServiceFactory* serviceFactory = nullptr;
    std::shared_ptr<FennicUnified::ConversationService> conversationService;
    std::shared_ptr<FennicUnified::TelephonyService> telephonyService;
    // The call-list observation is made once per notifier: a later sign-in
    // with the same telephony service keeps it.
    std::shared_ptr<FennicUnified::ConversationsNotifier> conversationsNotifier;
    std::weak_ptr<FennicUnified::ConversationsNotifier::Registration> conversationsRegistration;
    std::weak_ptr<FennicUnified::Notifier::Registration> callStateRegistration;
    bool browserPopEnabled = false;
    std::shared_ptr<BrowserManager> manager;
    // GUIDs of the calls that popped or were put on hold; a call leaves the
    // list when it goes on hook or leaves the call list.
    std::vector<std::string> handledCalls;
    std::string uri;
    std::string idType;
    std::string idFilter;
    std::string fallbackUri;
    std::string ieBehavior;
    const int fallbackTimeout = 5;
    // `idFilter` compiled at sign-in (none for an empty filter); unusable
    // when it was no valid expression, and then nothing pops.
    std::shared_ptr<const std::regex> compiledFilter;
    bool filterUsable = true;
};
