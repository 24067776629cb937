// A plugin object in the test program with stand-ins for what surrounds it:
// a host that records menus, notifications and local events (delivered
// when the test says), a Lync bridge answering from a table, and a service
// factory with fresh services of the framework for each test.
#pragma once

#include "Dialogs.h"
#include "OstwickPlugin.h"
#include "PartsSupport.h"

#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/ServiceRecords.h>
#include <FennicUnified/Services.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <addinhost/IPellumPluginHost.h>
#include <pellum/PluginModule.h>
#include <qwil/Qwil.h>
#include <win32/control.h>

#include <gtest/gtest.h>

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace plugin_test {

// An interface object whose references the test owns.
template <class I> class Borrowed : public I {
public:
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
};

class FakeShellMenu : public Borrowed<IPellumShellMenu> {
public:
    struct Item {
        std::wstring menu, commandName, text;
        int commandId;
        bool enabled;
    };
    STDMETHODIMP setMenuItem(LONG, BSTR menuName, int commandId, BSTR commandName, BSTR text, LONG,
                             bool enabled, LONG, LONG, LONG) override {
        items.push_back({menuName, commandName, text, commandId, enabled});
        return S_OK;
    }
    std::vector<Item> items;
};

class FakeNotifications : public Borrowed<IPellumNotifications> {
public:
    STDMETHODIMP showNotification(BSTR title, BSTR text) override {
        shown.push_back({title ? title : L"", text ? text : L""});
        return S_OK;
    }
    std::vector<std::pair<std::wstring, std::wstring>> shown;
};

class FakeHost : public Borrowed<IPellumPluginHost> {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, __uuidof(IPellumShellMenu)))
            *out = static_cast<IPellumShellMenu*>(&menu);
        else if (IsEqualIID(iid, __uuidof(IPellumNotifications)))
            *out = static_cast<IPellumNotifications*>(&notifications);
        else
            return (*out = nullptr), E_NOINTERFACE;
        return S_OK;
    }
    STDMETHODIMP fireLocalEvent(BSTR eventName, LONG, LONG) override {
        events.push_back(eventName);
        return S_OK;
    }
    STDMETHODIMP_(void) log(int, const char*, int, const char*, const std::wstring&) override {}
    STDMETHODIMP_(bool) logEnabled(int) override { return true; }
    STDMETHODIMP_(int) newMenuCommandId() override { return nextCommandId++; }
    STDMETHODIMP_(const wchar_t*) getApplicationName() override { return L"Korvane Pellum"; }
    STDMETHODIMP setProductName(const wchar_t*) override { return S_OK; }
    STDMETHODIMP injectResource(HINSTANCE, const wchar_t*, unsigned) override { return S_OK; }
    STDMETHODIMP getResourceLocation(const wchar_t*, PellumResourceLocation*) override {
        return E_FAIL;
    }
    STDMETHODIMP_(LANGID) getLanguageId() override { return 1033; }
    STDMETHODIMP_(const wchar_t*) getLanguageResourceName() override { return L"QWILRES_EN"; }
    STDMETHODIMP getVersionInfo(PellumVersionInfo* version, PellumVersionDate*) override {
        *version = PellumVersionInfo{1, 2, 3, 45, {}};
        return S_OK;
    }
    STDMETHODIMP startCallsForSelection(std::shared_ptr<PellumSelectionContextStruct>,
                                        LONG) override {
        return S_OK;
    }
    STDMETHODIMP forwardListRequest(const wchar_t*, const wchar_t*,
                                    std::vector<std::wstring>) override {
        return S_OK;
    }
    STDMETHODIMP forwardRequest(const wchar_t*, const wchar_t*, const wchar_t*) override {
        return S_OK;
    }
    STDMETHODIMP setLogDirectory(const wchar_t*, const wchar_t*) override { return S_OK; }

    FakeShellMenu menu;
    FakeNotifications notifications;
    std::deque<std::wstring> events;
    int nextCommandId = 500;
};

class FakeBridge : public LyncBridge::ILyncModelHandler {
public:
    using Numbers = LyncBridge::LyncContactNumbers;
    // A Lync contact with a display name and numbers (in the bridge's order).
    void add(const std::string& address, const std::wstring& name, Numbers numbers) {
        LyncBridge::LyncContact contact;
        contact.information[-1] = std::wstring(address.begin(), address.end());
        if (!name.empty())
            contact.information[LyncInfoType_DisplayName] = name;
        contact.information[LyncInfoType_EmailAddress] = name.empty() ? L"" : L"mail@example.com";
        contact.numbers = std::make_shared<Numbers>(std::move(numbers));
        contacts[std::wstring(address.begin(), address.end())] = contact;
    }

    LyncBridge::LyncContact GetContact(const std::wstring& uri) override {
        asked.push_back(uri);
        auto found = contacts.find(uri);
        return found == contacts.end() ? LyncBridge::LyncContact() : found->second;
    }
    void CloseConversation(const std::vector<std::wstring>& uris) override {
        std::wstring joined;
        for (const auto& uri : uris)
            joined += (joined.empty() ? L"" : L",") + uri;
        closed.push_back(L"[" + joined + L"]");
    }
    void CloseConversation(const std::wstring& uri) override { closed.push_back(uri); }
    std::wstring GetSelfContactUri() override { return self; }
    bool IsSignedIn() override { return signedIn; }

    void Init() override {}
    std::shared_ptr<Numbers> GetContactNumber(const std::wstring&) override { return nullptr; }
    int GetContactList(std::shared_ptr<std::vector<LyncBridge::LyncContact>>) override { return 0; }
    void StartConversation(const std::vector<std::wstring>&, const std::wstring&) override {}
    void StartConversation(const std::wstring&, const std::wstring&) override {}
    void SetPresence(int) override {}
    void StartWatching(const std::wstring&) override {}
    void StopWatching(const std::wstring&) override {}
    void RegisterForPresenceEvents(std::weak_ptr<LyncBridge::PresenceObserver>) override {}
    void RegisterForSelfpresenceEvents(std::weak_ptr<LyncBridge::SelfPresenceObserver>) override {}
    void EnqueueForPresenceWatching(const std::wstring&) override {}
    LyncBridge::LyncPresenceStateEnum::LyncPresenceState GetSelfPresence() override { return {}; }
    bool IsCustomPresenceEnabled() override { return false; }
    void SetSignOutHandler(std::weak_ptr<LyncBridge::LyncEventObserver>) override {}
    void SetShutDownHandler(std::weak_ptr<LyncBridge::LyncEventObserver>) override {}
    void SetSignInHandler(std::weak_ptr<LyncBridge::LyncEventObserver>) override {}

    std::map<std::wstring, LyncBridge::LyncContact> contacts;
    std::vector<std::wstring> asked, closed;
    std::wstring self = L"sip:me@example.com";
    bool signedIn = true;
};

// The contact service, with contacts found under an address other than
// their JID.
class TestContacts : public FennicUnified::ContactService {
public:
    std::shared_ptr<FennicUnified::Contact> findContact(std::string address) override {
        auto found = byAddress.find(address);
        return found != byAddress.end() ? found->second : ContactService::findContact(address);
    }
    std::shared_ptr<FennicUnified::Contact> findOrCreateContact(std::string address) override {
        auto found = byAddress.find(address);
        return found != byAddress.end() ? found->second
                                        : ContactService::findOrCreateContact(address);
    }
    std::map<std::string, std::shared_ptr<FennicUnified::Contact>> byAddress;
};

// Fresh services of the framework; `hidden` names services it does not have.
class TestFactory : public FennicUnified::ServiceFactory {
public:
    std::shared_ptr<FennicUnified::UnifiedService> getService(const std::string& type) override {
        if (hidden.count(type))
            return nullptr;
        if (type == typeid(FennicUnified::ConfigService).name())
            return config;
        if (type == typeid(FennicUnified::ContactService).name())
            return contacts;
        if (type == typeid(FennicUnified::TelephonyService).name())
            return telephony;
        if (type == typeid(FennicUnified::MeetingService).name())
            return meeting;
        if (type == typeid(FennicUnified::PresenceService).name())
            return presence;
        return nullptr;
    }
    template <class T> void hide() { hidden.insert(typeid(T).name()); }

    std::shared_ptr<FennicUnified::ConfigService> config =
        std::make_shared<FennicUnified::ConfigService>();
    std::shared_ptr<TestContacts> contacts = std::make_shared<TestContacts>();
    std::shared_ptr<FennicUnified::TelephonyService> telephony =
        std::make_shared<FennicUnified::TelephonyService>();
    std::shared_ptr<FennicUnified::MeetingService> meeting =
        std::make_shared<FennicUnified::MeetingService>();
    std::shared_ptr<FennicUnified::PresenceService> presence =
        std::make_shared<FennicUnified::PresenceService>();
    std::set<std::string> hidden;
};

class Provider : public IPellumServiceProvider {
public:
    explicit Provider(FennicUnified::ServiceFactory* factory) : factory(factory) {}
    void* getService(BSTR) override { return factory; }
    FennicUnified::ServiceFactory* factory;
};

// The plugin, initialised with the stand-ins, its resources those of the
// test program.
class PluginFixture : public ::testing::Test {
protected:
    void SetUp() override {
        becomeUserInterfaceThread();
        host = FakeHost();
        bridge = FakeBridge();
        factory = TestFactory();
        pellum::pluginModule().handle = GetModuleHandleW(nullptr);
        FennicUnified::ServiceRecords::instance().clear();
        AT::CQwilApp::Reset();
        plugin = new OstwickPlugin;
        plugin->setLyncBridge(&bridge);
        ASSERT_EQ(plugin->initPlugin(&host, &provider), S_OK);
    }
    void TearDown() override {
        for (HWND window : openWindows())
            DestroyWindow(window);
        deliverEvents();
        plugin->Release();
        AT::CQwilApp::Reset();
    }

    // Starts afresh, for the rows of a table.
    void restart() {
        TearDown();
        SetUp();
    }
    // The runtime's two calls: the drag of a text, then the drop. Whether
    // the drag was accepted.
    bool drop(const std::wstring& text, bool terminated = true);

    // The windows of the plugin that exist.
    std::vector<HWND> openWindows() const {
        std::vector<HWND> windows;
        if (auto* d = plugin->getMultiplePhonesDialog(); d && d->m_hWnd)
            windows.push_back(d->m_hWnd);
        if (auto* d = plugin->getNoPhoneDialog(); d && d->m_hWnd)
            windows.push_back(d->m_hWnd);
        if (auto* d = plugin->getAboutDialog(); d && d->m_hWnd)
            windows.push_back(d->m_hWnd);
        return windows;
    }
    // The runtime's turn: local events reach the plugin.
    void deliverEvents() {
        pump();
        while (!host.events.empty()) {
            BSTR name = SysAllocString(host.events.front().c_str());
            host.events.pop_front();
            plugin->processLocalEvent(name, 0, 0);
            SysFreeString(name);
        }
    }
    void setConfig(const wchar_t* key, const wchar_t* value) {
        factory.config->setConfigValue(key, value);
    }
    // The numbers the telephony service was asked to call, in order.
    std::vector<std::string> calls() const {
        std::vector<std::string> numbers;
        const std::string prefix = "TelephonyService.startCall number=";
        for (const auto& line : FennicUnified::ServiceRecords::instance().find(prefix))
            numbers.push_back(line.substr(prefix.size(), line.find(" video=") - prefix.size()));
        return numbers;
    }
    // "numbers=... contacts=..." of each conference.
    std::vector<std::string> conferences() const {
        std::vector<std::string> found;
        const std::string prefix = "TelephonyService.startConference ";
        for (const auto& line : FennicUnified::ServiceRecords::instance().find(prefix))
            found.push_back(line.substr(prefix.size(), line.find(" video=") - prefix.size()));
        return found;
    }
    // The multiple-numbers window's visible rows as "category number".
    std::vector<std::wstring> shownRows() const {
        std::vector<std::wstring> rows;
        auto* dialog = plugin->getMultiplePhonesDialog();
        if (!dialog || !dialog->m_hWnd)
            return rows;
        static const int kCategory[] = {20075, 20078, 20082, 20086};
        static const int kNumber[] = {20074, 20079, 20083, 20087};
        for (int row = 0; row < 4; ++row) {
            HWND category = AT::CQwilWindowHelper::FindControl(dialog->m_hWnd, kCategory[row]);
            HWND number = AT::CQwilWindowHelper::FindControl(dialog->m_hWnd, kNumber[row]);
            if (!category || !IsWindowVisible(category))
                continue;
            rows.push_back(windowText(category) + L" " + windowText(number));
        }
        return rows;
    }
    static std::wstring windowText(HWND window) {
        wchar_t text[256] = {};
        GetWindowTextW(window, text, 256);
        return text;
    }
    // The text of the no-number window's label, empty without the window.
    std::wstring noPhoneText() const {
        auto* dialog = plugin->getNoPhoneDialog();
        if (!dialog || !dialog->m_hWnd)
            return L"";
        return windowText(AT::CQwilWindowHelper::FindControl(dialog->m_hWnd, 20121));
    }

    FakeHost host;
    FakeBridge bridge;
    TestFactory factory;
    Provider provider{&factory};
    OstwickPlugin* plugin = nullptr;
};

} // namespace plugin_test
