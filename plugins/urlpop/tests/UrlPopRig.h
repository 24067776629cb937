// The browser pop's test rig: a plugin object with a private framework
// (telephony, configuration and conversation services behind a service
// factory of its own) and the simulated Internet Explorer, whose journal
// shows what popped.
#pragma once

#include "UrlPopPlugin.h"

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <browser/control.h>

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

namespace urlpoptest {

using namespace FennicUnified;

// Call types passed as `type` to call() and on to addConversation.
enum { Missed = 1, Placed = 2, Received = 3 };
// Call states that call() applies in turn through setCallState.
enum { OnHook = 1, RingIn = 3, Connected = 5, Hold = 6 };

// These match the strings the constructor seeds under browsercontacturi and browserfallbackuri,
// but the constructor writes its own literals, so a change here must be repeated there.
inline const char kTemplate[] = "http://crm.example/contact?id=%ID%";
inline const char kFallback[] = "http://crm.example/unknown";

// The configuration service, recording the keys read and the values written.
class RecordingConfig : public ConfigService {
public:
    // The lock covers only the recording, so the base lookup runs unlocked and another thread's
    // read is never held up by it.
    std::shared_ptr<ConfigValue> getConfigValue(std::wstring key) override {
        {
            std::lock_guard lock(mutex_);
            read_.push_back(key);
        }
        return ConfigService::getConfigValue(std::move(key));
    }
    // Every write through this override is recorded, including any the plugin makes.
    void setConfigValue(std::wstring key, std::wstring value) override {
        {
            std::lock_guard lock(mutex_);
            written_.emplace_back(key, value);
        }
        ConfigService::setConfigValue(std::move(key), std::move(value));
    }
    // A value as an administrator set it, not counted as written.
    void seed(const std::wstring& key, const std::wstring& value) {
        // Calling the base directly skips the override, so seeded values never appear in
        // written().
        ConfigService::setConfigValue(key, value);
    }
    // Drains the list: it returns the keys read since the last call and leaves the list empty.
    std::vector<std::wstring> takeRead() {
        std::lock_guard lock(mutex_);
        return std::exchange(read_, {});
    }
    // Returns a copy under the lock and never clears it, so it holds every write since
    // construction.
    std::vector<std::pair<std::wstring, std::wstring>> written() {
        std::lock_guard lock(mutex_);
        return written_;
    }

private:
    std::mutex mutex_;
    std::vector<std::wstring> read_;
    std::vector<std::pair<std::wstring, std::wstring>> written_;
};

// A service factory with the services the rig puts in it.
class RigFactory : public ServiceFactory {
public:
    // An unknown type name yields null, which is also what a service removed by hide() yields.
    std::shared_ptr<UnifiedService> getService(const std::string& typeName) override {
        std::lock_guard lock(mutex_);
        auto found = services_.find(typeName);
        return found == services_.end() ? nullptr : found->second;
    }
    // The key is the static type T, not the object's dynamic type, and putting the same T again
    // replaces the earlier service.
    template <class T> void put(std::shared_ptr<T> service) {
        std::lock_guard lock(mutex_);
        services_[typeid(T).name()] = std::move(service);
    }
    template <class T> void hide() {
        std::lock_guard lock(mutex_);
        services_.erase(typeid(T).name());
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<UnifiedService>> services_;
};

// Records each name it is asked for and answers every name with the same factory.
class RigProvider : public IPellumServiceProvider {
public:
    explicit RigProvider(ServiceFactory* factory) : factory_(factory) {}
    void* getService(BSTR name) override {
        // A null BSTR is recorded as an empty string.
        asked.push_back(name ? name : L"");
        return factory_;
    }
    std::vector<std::wstring> asked;

private:
    // Not owned; in Rig the factory is declared first, so it is built before the provider and
    // destroyed after it.
    ServiceFactory* factory_;
};

// The plugin keeps the host and never calls it.
class SilentHost : public IPellumPluginHost {
public:
    // QueryInterface is not treated as a call to the host, so it fails without reporting a test
    // failure.
    STDMETHODIMP QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    // Fixed counts: the host is a Rig member and is never deleted through Release.
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP fireLocalEvent(BSTR, LONG, LONG) override { return called(); }
    STDMETHODIMP_(void) log(int, const char*, int, const char*, const std::wstring&) override {
        called();
    }
    STDMETHODIMP_(bool) logEnabled(int) override { return called() == S_OK; }
    STDMETHODIMP_(int) newMenuCommandId() override { return called(); }
    // The comma operator records the failure, then returns an empty string.
    STDMETHODIMP_(const wchar_t*) getApplicationName() override { return called(), L""; }
    STDMETHODIMP setProductName(const wchar_t*) override { return called(); }
    STDMETHODIMP injectResource(HINSTANCE, const wchar_t*, unsigned) override { return called(); }
    STDMETHODIMP getResourceLocation(const wchar_t*, PellumResourceLocation*) override {
        return called();
    }
    STDMETHODIMP_(LANGID) getLanguageId() override { return LANGID(called()); }
    STDMETHODIMP_(const wchar_t*) getLanguageResourceName() override { return called(), L""; }
    STDMETHODIMP getVersionInfo(PellumVersionInfo*, PellumVersionDate*) override {
        return called();
    }
    STDMETHODIMP startCallsForSelection(std::shared_ptr<PellumSelectionContextStruct>,
                                        LONG) override {
        return called();
    }
    STDMETHODIMP forwardListRequest(const wchar_t*, const wchar_t*,
                                    std::vector<std::wstring>) override {
        return called();
    }
    STDMETHODIMP forwardRequest(const wchar_t*, const wchar_t*, const wchar_t*) override {
        return called();
    }
    STDMETHODIMP setLogDirectory(const wchar_t*, const wchar_t*) override { return called(); }

private:
    // ADD_FAILURE is non-fatal, so the test goes on and the host method returns E_NOTIMPL.
    HRESULT called() {
        ADD_FAILURE() << "the browser pop called its host";
        return E_NOTIMPL;
    }
};

// One caller, every datum different.
inline std::shared_ptr<Contact> annLee() {
    return std::make_shared<Contact>("ann@example.com", "Ann Lee", "+15550100",
                                     "sip:ann@example.com", "ann.lee@example.com", "alee");
}

// Member order matters: the services, factory, provider and host are all built before the
// constructor body runs initPlugin.
struct Rig {
    std::shared_ptr<TelephonyService> telephony = std::make_shared<TelephonyService>();
    std::shared_ptr<RecordingConfig> config = std::make_shared<RecordingConfig>();
    std::shared_ptr<ConversationService> conversations = std::make_shared<ConversationService>();
    RigFactory factory;
    RigProvider provider{&factory};
    SilentHost host;
    // Held as a raw pointer and let go through Release in the destructor; a test may swap in a
    // fresh plugin, and the destructor releases whichever one is held then.
    UrlPopPlugin* plugin = new UrlPopPlugin;
    // Set just after the reset, so browsers() counts only the browsers created after it.
    UINT firstBrowser = 0;

    // The pop turned on with the template, the fallback and the behaviour
    // (none: off), calls watched as "BrowserPop" says (null: not set).
    // Nothing is signed in yet.
    explicit Rig(const std::wstring& behavior = L"NewWindow", const wchar_t* browserPop = L"true") {
        EXPECT_EQ(CompatBrowser_RegisterServer(), S_OK);
        CompatBrowser_Reset();
        // Example: a count of 0 after the reset gives firstBrowser 1.
        firstBrowser = CompatBrowser_BrowserCount() + 1;
        factory.put(telephony);
        // The explicit ConfigService type keys the recording config under its base's name.
        factory.put<ConfigService>(config);
        factory.put(conversations);
        // An empty behavior leaves the key unset, which the rig treats as the pop turned off.
        if (!behavior.empty())
            config->seed(L"browserbehavior", behavior);
        config->seed(L"browsercontacturi", L"http://crm.example/contact?id=%ID%");
        config->seed(L"browserfallbackuri", L"http://crm.example/unknown");
        if (browserPop)
            config->seed(L"BrowserPop", browserPop);
        // Runs last, so the services and seeded values are already there when the plugin starts.
        plugin->initPlugin(&host, &provider);
    }
    ~Rig() {
        // Remaining calls are ended while the plugin still exists, before it is released.
        for (const auto& call : telephony->getConversations())
            telephony->endConversation(call);
        plugin->Release();
        // Leaves an empty browser journal for the next rig.
        CompatBrowser_Reset();
    }

    void signIn() { EXPECT_EQ(plugin->loggedIn(), S_OK); }

    // A call from `caller` (or nobody) that is added and then goes through
    // `states`.
    std::shared_ptr<TelephonyConversation>
    call(int type, std::vector<int> states,
         std::shared_ptr<Contact> caller = std::make_shared<Contact>("", "Bob", "+15550199")) {
        // A null caller gives a call with no parties.
        std::vector<std::shared_ptr<Contact>> parties;
        if (caller)
            parties.push_back(std::move(caller));
        auto conversation = telephony->addConversation(type, std::move(parties));
        // The states are applied in order on the calling thread.
        for (int state : states)
            conversation->setCallState(state);
        return conversation;
    }

    // The URLs the browsers navigated to, in order.
    static std::vector<std::string> navigations() {
        std::vector<std::string> urls;
        // The event count is read once, so events logged during the loop are not included.
        for (UINT i = 0, count = CompatBrowser_EventCount(); i < count; ++i) {
            COMPAT_BROWSER_EVENT event{};
            WCHAR url[1024] = {};
            // Entries that cannot be fetched and events other than navigations are skipped.
            if (CompatBrowser_EventAt(i, &event, url, 1024) &&
                event.call == COMPAT_BROWSER_NAVIGATE)
                urls.emplace_back(url, url + wcslen(url));
        }
        return urls;
    }
    // Browsers this rig made.
    UINT browsers() const { return CompatBrowser_BrowserCount() - firstBrowser + 1; }
};

} // namespace urlpoptest
