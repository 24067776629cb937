// The chat menu plugin: the "Chat" item's text, its enabled state for each
// kind of selection with Lync signed in or out, and the chat it starts.
#include "IMOstwickPlugin.h"

#include <DialLinkSupport.h>
#include <FakeLyncHandler.h>
#include <FennicLogControl.h>
#include <FennicUnified/ServiceFactory.h>
#include <FennicUnified/Services.h>
#include <pellum/PluginModule.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

DEFINE_GUID_CONSTANT(kChatClass, "A32F2FBA-5E2D-40DF-9EE1-7E71674A6C3A");

struct MenuItem {
    LONG menu;
    int commandId;
    std::wstring commandName;
    std::wstring text;
    bool enabled;
};

// The recording host of the click-to-call tests, answering for the shell
// menu too.
class MenuHost : public diallink_test::RecordingHost, public IPellumShellMenu {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (offerMenu && IsEqualGUID(iid, __uuidof(IPellumShellMenu))) {
            *out = static_cast<IPellumShellMenu*>(this);
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 1; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP_(int) newMenuCommandId() override { return 4711; }
    STDMETHODIMP setMenuItem(LONG menu, BSTR, int commandId, BSTR commandName, BSTR text, LONG,
                             bool enabled, LONG, LONG, LONG) override {
        items.push_back({menu, commandId, commandName ? commandName : L"<null>",
                         text ? text : L"<null>", enabled});
        return S_OK;
    }

    bool offerMenu = true;
    std::vector<MenuItem> items;
};

class RecordingChat : public FennicUnified::InstantMessageConversationService {
public:
    bool startP2PChat(std::string jid) override {
        chats.push_back(jid);
        return true;
    }
    std::vector<std::string> chats;
};

class ChatServices : public FennicUnified::ServiceFactory {
public:
    std::shared_ptr<FennicUnified::UnifiedService> getService(const std::string& name) override {
        return name == typeid(FennicUnified::InstantMessageConversationService).name() ? chat
                                                                                       : nullptr;
    }
    std::shared_ptr<RecordingChat> chat = std::make_shared<RecordingChat>();
};

class Provider : public IPellumServiceProvider {
public:
    explicit Provider(FennicUnified::ServiceFactory* factory) : factory(factory) {}
    void* getService(BSTR) override { return factory; }
    FennicUnified::ServiceFactory* factory;
};

// A selection whose records carry these JIDs (null: a record without one).
std::shared_ptr<PellumSelectionContextStruct> selection(std::vector<const wchar_t*> jids) {
    auto context = std::make_shared<PellumSelectionContextStruct>();
    for (const wchar_t* jid : jids) {
        auto record = std::make_unique<PellumContactRecord>();
        record->jid = jid ? SysAllocString(jid) : nullptr;
        context->contacts.push_back(std::move(record));
    }
    return context;
}

class ChatMenu : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        HMODULE library = LoadLibraryW(L"IMOstwickPlugin.dll");
        ASSERT_NE(library, nullptr);
        pellum::pluginModule().handle = library;
    }
    void SetUp() override {
        fenniclogger::setLevel("OstwickMenuManager", FennicLogLevel_Debug);
        OstwickMenuManager::setLyncModelHandlerForTesting(&lync);
        plugin = new IMOstwickPlugin;
    }
    void TearDown() override {
        plugin->Release();
        OstwickMenuManager::setLyncModelHandlerForTesting(nullptr);
    }

    fenniclogger::FennicLogCapture log;
    people_test::FakeLyncHandler lync;
    MenuHost host;
    ChatServices services;
    Provider provider{&services};
    IMOstwickPlugin* plugin = nullptr;
};

TEST_F(ChatMenu, ItemIsAddedDisabledWithTheTextInTheClientsLanguage) {
    host.languageId = 1049;
    host.languageResource = L"QWILRES_RU";
    ASSERT_EQ(plugin->initPlugin(&host, &provider), S_OK);
    EXPECT_EQ(plugin->commandId(), 4711);
    ASSERT_EQ(plugin->onShellMenuLoaded(3, nullptr, selection({L"a@b.c"})), S_OK);
    ASSERT_EQ(host.items.size(), 1u);
    EXPECT_EQ(host.items[0].menu, 3);
    EXPECT_EQ(host.items[0].commandId, 4711);
    EXPECT_EQ(host.items[0].commandName, L"StartChat");
    EXPECT_EQ(host.items[0].text, L"Чат");
    EXPECT_FALSE(host.items[0].enabled);
}

TEST_F(ChatMenu, EnabledOnlyForOneValidJidWhileSignedIn) {
    ASSERT_EQ(plugin->initPlugin(&host, &provider), S_OK);
    const struct {
        const char* name;
        std::vector<const wchar_t*> jids;
        bool oneJid;
    } cases[] = {
        {"one", {L"ann@example.com"}, true},
        {"same twice", {L"ann@example.com", L"ann@example.com"}, true},
        {"one and phone-only", {nullptr, L"ann@example.com"}, true},
        {"one valid, one invalid", {L"ann@example.com", L"not a jid"}, true},
        {"case differs", {L"ann@example.com", L"Ann@example.com"}, false},
        {"two", {L"ann@example.com", L"bob@example.com"}, false},
        {"phone-only", {nullptr, nullptr}, false},
        {"group header", {}, false},
        {"invalid", {L"tel:+4989123"}, false},
    };
    for (bool signedIn : {true, false}) {
        if (signedIn)
            lync.signIn();
        else
            lync.signOut();
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (signedIn ? ", signed in" : ", signed out"));
            host.items.clear();
            ASSERT_EQ(plugin->onShellMenuOpened(1, nullptr, selection(c.jids)), S_OK);
            ASSERT_EQ(host.items.size(), 1u);
            EXPECT_EQ(host.items[0].enabled, c.oneJid && signedIn);
        }
    }
    EXPECT_TRUE(log.contains("Lync is not signed in. Can not start chat."));
}

TEST_F(ChatMenu, ChoosingTheItemStartsOneChat) {
    ASSERT_EQ(plugin->initPlugin(&host, &provider), S_OK);
    int id = plugin->commandId();
    plugin->onShellMenuCommandExecuted(id, 0, selection({L"ann@example.com", L"ann@example.com"}),
                                       0);
    plugin->onShellMenuCommandExecuted(id, 0, selection({L"a@x.y", L"b@x.y"}), 0);
    plugin->onShellMenuCommandExecuted(id, 0, selection({nullptr}), 0);
    log.clear();
    plugin->onShellMenuCommandExecuted(id + 1, 0, selection({L"c@x.y"}), 0);
    EXPECT_EQ(services.chat->chats, std::vector<std::string>{"ann@example.com"});
    std::vector<std::string> texts;
    for (const auto& line : log.lines())
        if (line.logger == "OstwickMenuManager")
            texts.push_back(line.text);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Menu Command Executed", "Exit Menu Command Executed"}));
}

TEST_F(ChatMenu, WithoutMenuOrServicesNothingHappens) {
    host.offerMenu = false;
    ASSERT_EQ(plugin->initPlugin(&host, nullptr), S_OK);
    EXPECT_EQ(plugin->onShellMenuLoaded(1, nullptr, nullptr), S_OK);
    EXPECT_EQ(plugin->onShellMenuOpened(1, nullptr, selection({L"a@b.c"})), S_OK);
    EXPECT_TRUE(log.contains("Unable to retrieve shellmenu from plugin runtime"));
    EXPECT_EQ(plugin->onShellMenuCommandExecuted(plugin->commandId(), 0, selection({L"a@b.c"}), 0),
              S_OK);
    EXPECT_TRUE(host.items.empty());
    EXPECT_TRUE(services.chat->chats.empty());
    bool handled = true;
    EXPECT_EQ(plugin->onDefaultActionRequested(0, nullptr, &handled), S_OK);
    EXPECT_TRUE(handled);
}

TEST(ChatModule, ExportsItsClass) {
    HMODULE module = LoadLibraryW(L"IMOstwickPlugin.dll");
    ASSERT_NE(module, nullptr);
    auto getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    ASSERT_NE(getClassObject, nullptr);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(kChatClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    IPellumShellMenuEvents* menu = nullptr;
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IPellumShellMenuEvents,
                                      reinterpret_cast<void**>(&menu)),
              S_OK);
    factory->Release();
    EXPECT_EQ(menu->Release(), 0u);
    FreeLibrary(module);
}

} // namespace
