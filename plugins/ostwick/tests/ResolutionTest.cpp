// Contact resolution, command-line call and meeting requests, and drops, on
// a plugin with stand-ins for Lync, the framework's services and the host.
#include "PluginFixture.h"

#include <addinkit/QwilLocalizationHelper.h>
#include <objidl.h>

#include <cstring>

namespace {

using plugin_test::FakeBridge;
using plugin_test::PluginFixture;
using Numbers = FakeBridge::Numbers;
using Strings = std::vector<std::string>;
using WStrings = std::vector<std::wstring>;

// A data object offering one block of text (with or without its zero).
class TextObject : public IDataObject {
public:
    TextObject(const std::wstring& text, bool terminated, bool offered = true)
        : text(text), terminated(terminated), offered(offered) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE GetData(FORMATETC* format, STGMEDIUM* medium) override {
        if (format->cfFormat != CF_UNICODETEXT || format->tymed != TYMED_HGLOBAL)
            return DV_E_FORMATETC;
        size_t bytes = (text.size() + (terminated ? 1 : 0)) * sizeof(wchar_t);
        HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, bytes ? bytes : 1);
        void* at = GlobalLock(block);
        std::memcpy(at, text.c_str(), bytes);
        GlobalUnlock(block);
        medium->tymed = TYMED_HGLOBAL;
        medium->hGlobal = block;
        medium->pUnkForRelease = nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataHere(FORMATETC*, STGMEDIUM*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE QueryGetData(FORMATETC* format) override {
        return offered && format->cfFormat == CF_UNICODETEXT ? S_OK : DV_E_FORMATETC;
    }
    HRESULT STDMETHODCALLTYPE GetCanonicalFormatEtc(FORMATETC*, FORMATETC*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE SetData(FORMATETC*, STGMEDIUM*, BOOL) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumFormatEtc(DWORD, IEnumFORMATETC**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE DAdvise(FORMATETC*, DWORD, IAdviseSink*, DWORD*) override {
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE DUnadvise(DWORD) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE EnumDAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }

private:
    std::wstring text;
    bool terminated, offered;
};

} // namespace

bool plugin_test::PluginFixture::drop(const std::wstring& text, bool terminated) {
    TextObject object(text, terminated);
    IDataObject* pointer = &object;
    IDataObject** holder = &pointer;
    bool droppable = false;
    EXPECT_EQ(plugin->isDroppable(&holder, &droppable), S_OK);
    EXPECT_EQ(plugin->onDropped(0), S_OK);
    return droppable;
}

namespace {

class Resolution : public PluginFixture {};

// One dropped address, resolved: what is called, which window shows what.
TEST_F(Resolution, SingleAddress) {
    struct Case {
        const char* name;
        std::string address;
        bool callDefaultNumber;
        // Lync: address -> (display name, numbers); the contact service:
        // address -> (jid, phone).
        std::vector<std::tuple<std::string, std::wstring, Numbers>> lync;
        std::vector<std::tuple<std::string, std::string, std::string>> service;
        bool noContactService;
        Strings calls = {};
        WStrings rows = {};         // the multiple-numbers window
        std::wstring noNumber = {}; // the no-number window's text
    } cases[] = {
        {"a number is called at once", "12345", false, {}, {}, false, {"12345"}},
        {"digits at a domain call the digits", "555@host.example", false, {}, {}, false, {"555"}},
        {"one Lync number of any type",
         "alice@x.example",
         false,
         {{"alice@x.example", L"Alice", {{LyncInfoType_MobilePhone, L"+4471"}}}},
         {},
         false,
         {"+4471"}},
        {"work and mobile: a window, work first",
         "alice@x.example",
         false,
         {{"alice@x.example",
           L"Alice",
           {{LyncInfoType_WorkPhone, L"100"}, {LyncInfoType_MobilePhone, L"200"}}}},
         {},
         false,
         {},
         {L"Work 100", L"Mobile 200"}},
        {"two work numbers: one row, the later",
         "alice@x.example",
         false,
         {{"alice@x.example",
           L"Alice",
           {{LyncInfoType_WorkPhone, L"100"}, {LyncInfoType_WorkPhone, L"101"}}}},
         {},
         false,
         {},
         {L"Work 101"}},
        {"default number: the work number without a window",
         "alice@x.example",
         true,
         {{"alice@x.example",
           L"Alice",
           {{LyncInfoType_WorkPhone, L"100"},
            {LyncInfoType_HomePhone, L"300"},
            {LyncInfoType_MobilePhone, L"200"}}}},
         {},
         false,
         {"100"}},
        {"default number: the contact service's number",
         "alice@x.example",
         true,
         {},
         {{"alice@x.example", "alice@x.example", "777"}},
         false,
         {"777"}},
        {"without default number the service's number is not used; the JID has none",
         "alice@x.example",
         false,
         {},
         {{"alice@x.example", "alice.jid@x.example", "777"}},
         false,
         {},
         {},
         L"Could not find number for: alice.jid@x.example"},
        {"one number under the JID",
         "alice@x.example",
         false,
         {{"alice.jid@x.example", L"Alice", {{LyncInfoType_HomePhone, L"300"}}}},
         {{"alice@x.example", "alice.jid@x.example", ""}},
         false,
         {"300"}},
        {"no numbers: the Lync name under the JID",
         "alice@x.example",
         true,
         {{"alice.jid@x.example", L"Alice Jid", {}}},
         {{"alice@x.example", "alice.jid@x.example", ""}},
         false,
         {},
         {},
         L"Could not find number for: Alice Jid"},
        {"no contact service: nothing at all", "alice@x.example", true, {}, {}, true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        factory.hidden.clear();
        for (const auto& [address, name, numbers] : c.lync)
            bridge.add(address, name, numbers);
        for (const auto& [address, jid, phone] : c.service)
            factory.contacts->byAddress[address] =
                std::make_shared<FennicUnified::Contact>(jid, "Service Name", phone);
        if (c.noContactService)
            factory.hide<FennicUnified::ContactService>();
        setConfig(L"CallDefaultNumber", c.callDefaultNumber ? L"TRUE" : L"false");
        EXPECT_TRUE(drop(std::wstring(c.address.begin(), c.address.end())));
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(shownRows(), c.rows);
        EXPECT_EQ(noPhoneText(), c.noNumber);
    }
}

TEST_F(Resolution, ConferenceOfDroppedAddresses) {
    bridge.add("bob@x.example", L"Bob", {{LyncInfoType_OtherPhone, L"400"}});
    factory.contacts->addContact(
        std::make_shared<FennicUnified::Contact>("carol@x.example", "Carol", "500"));
    factory.contacts->addContact(
        std::make_shared<FennicUnified::Contact>("dave@x.example", "Dave", ""));
    plugin->processMultiUri({"12345", "bob@x.example", "carol@x.example", "dave@x.example"});
    plugin->processMultiUri({"a@x.example", "b@x.example", "c@x.example"});
    EXPECT_EQ(conferences(),
              (Strings{"numbers=12345,400 contacts=carol@x.example", "numbers= contacts="}));
    EXPECT_TRUE(calls().empty());
}

// The command line and a drop share one conference resolver; they differ
// only in skipping the user's own address, normalising each address and
// retrying an address under its framework contact's JID.
TEST_F(Resolution, ConferencesFollowTheRulesOfTheirPath) {
    enum Path { CommandLine, Drop };
    struct Case {
        const char* what;
        Path path;
        bool presenceDomain;
        Strings addresses;
        std::string conference;
    };
    const Strings everyone = {"me@example.com",  "12345",          "bob@x.example",
                              "carol@x.example", "dave@x.example", "erin@x.example",
                              "nobody@x.example"};
    const Case cases[] = {
        {.what = "command line: the user's own address left out, no JID retry",
         .path = CommandLine,
         .presenceDomain = true,
         .addresses = everyone,
         .conference = "numbers=12345,400 contacts=carol@x.example"},
        {.what = "command line without the presence domain: the user's own address taken",
         .path = CommandLine,
         .presenceDomain = false,
         .addresses = everyone,
         .conference = "numbers=777,12345,400 contacts=carol@x.example"},
        {.what = "drop: every address taken, Erin's number found under her JID",
         .path = Drop,
         .presenceDomain = true,
         .addresses = everyone,
         .conference = "numbers=777,12345,400,600 contacts=carol@x.example"},
        {.what = "drop without the presence domain: the same",
         .path = Drop,
         .presenceDomain = false,
         .addresses = everyone,
         .conference = "numbers=777,12345,400,600 contacts=carol@x.example"},
        {.what = "command line: addresses normalised before they are resolved",
         .path = CommandLine,
         .presenceDomain = true,
         .addresses = {"+12345;phone-context=dialstring", "Bob <bob@x.example>"},
         .conference = "numbers=+12345,400 contacts="},
        {.what = "drop: addresses taken as they come (the drop normalised them)",
         .path = Drop,
         .presenceDomain = true,
         .addresses = {"+12345;phone-context=dialstring", "Bob <bob@x.example>"},
         .conference = "numbers= contacts="},
        {.what = "command line: nothing resolves, the conference still starts",
         .path = CommandLine,
         .presenceDomain = true,
         .addresses = {"nobody@x.example", "dave@x.example"},
         .conference = "numbers= contacts="},
        {.what = "drop: nothing resolves, the conference still starts",
         .path = Drop,
         .presenceDomain = true,
         .addresses = {"nobody@x.example", "dave@x.example"},
         .conference = "numbers= contacts="},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        bridge.add("me@example.com", L"Me", {{LyncInfoType_WorkPhone, L"777"}});
        bridge.add("bob@x.example", L"Bob", {{LyncInfoType_OtherPhone, L"400"}});
        bridge.add("erin.jid@x.example", L"Erin", {{LyncInfoType_MobilePhone, L"600"}});
        factory.contacts->addContact(
            std::make_shared<FennicUnified::Contact>("carol@x.example", "Carol", "500"));
        factory.contacts->addContact(
            std::make_shared<FennicUnified::Contact>("dave@x.example", "Dave", ""));
        factory.contacts->byAddress["erin@x.example"] =
            std::make_shared<FennicUnified::Contact>("erin.jid@x.example", "Erin", "");
        if (c.presenceDomain)
            setConfig(L"presencedomain", L"example.com");
        if (c.path == CommandLine) {
            std::wstring input;
            for (const auto& address : c.addresses)
                input += (input.empty() ? L"" : L",") +
                         std::wstring(address.begin(), address.end());
            plugin->onCommandLineInputCall(input);
        } else {
            plugin->processMultiUri(c.addresses);
        }
        EXPECT_EQ(conferences(), Strings{c.conference});
        EXPECT_TRUE(calls().empty());
    }
}

// The retry under the framework contact's JID lets the user choose among
// several numbers, "CallDefaultNumber" or not.
TEST_F(Resolution, TheRetryUnderTheJidAlwaysLetsTheUserChoose) {
    for (bool callDefaultNumber : {false, true}) {
        SCOPED_TRACE(callDefaultNumber ? "default number" : "choosing");
        restart();
        bridge.add("alice.jid@x.example", L"Alice",
                   {{LyncInfoType_MobilePhone, L"200"}, {LyncInfoType_WorkPhone, L"100"}});
        factory.contacts->byAddress["alice@x.example"] =
            std::make_shared<FennicUnified::Contact>("alice.jid@x.example", "Alice", "");
        setConfig(L"CallDefaultNumber", callDefaultNumber ? L"true" : L"false");
        EXPECT_TRUE(drop(L"alice@x.example"));
        EXPECT_TRUE(calls().empty());
        EXPECT_EQ(shownRows(), (WStrings{L"Work 100", L"Mobile 200"}));
    }
}

TEST_F(Resolution, NoTelephonyServiceCallsNothing) {
    factory.hide<FennicUnified::TelephonyService>();
    plugin->placeCall("12345");
    plugin->startConferenceCall(std::make_shared<Strings>(),
                                std::make_shared<FennicUnified::ContactList>());
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(conferences().empty());
}

// ---------------------------------------------------------------------------
// Command-line requests

class CommandLine : public PluginFixture {};

TEST_F(CommandLine, CallRequests) {
    struct Case {
        const char* name;
        std::wstring input;
        bool presenceDomain;
        WStrings closed;
        Strings calls = {};
        Strings conferences = {};
        WStrings rows = {};
        std::wstring noNumber = {};
    } cases[] = {
        {"a raw number is closed as it came and called bare",
         L"+12345;phone-context=dialstring",
         true,
         {L"+12345;phone-context=dialstring"},
         {"+12345"}},
        {"a contact of five numbers shows one row per type",
         L"five@x.example",
         true,
         {L"five@x.example"},
         {},
         {},
         {L"Work 1", L"Mobile 3", L"Home 2", L"Other 5"}},
        {"without numbers: the no-number window with Lync's (empty) name",
         L"nobody@x.example",
         true,
         {L"nobody@x.example"},
         {},
         {},
         {},
         L"Could not find number for: "},
        {"with the presence domain the user's own item is skipped",
         L"me@example.com,12345",
         true,
         {L"[me@example.com,12345]"},
         {},
         {"numbers=12345 contacts="}},
        {"without the presence domain every item is processed",
         L"me@example.com,12345",
         false,
         {L"[me@example.com,12345]"},
         {},
         {"numbers=777,12345 contacts="}},
        {"nothing at all", L"", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        bridge.add("five@x.example", L"Five",
                   {{LyncInfoType_WorkPhone, L"0"},
                    {LyncInfoType_WorkPhone, L"1"},
                    {LyncInfoType_HomePhone, L"2"},
                    {LyncInfoType_MobilePhone, L"3"},
                    {LyncInfoType_OtherPhone, L"5"}});
        bridge.add("nobody@x.example", L"", {});
        bridge.add("me@example.com", L"Me", {{LyncInfoType_WorkPhone, L"777"}});
        if (c.presenceDomain)
            setConfig(L"presencedomain", L"example.com");
        plugin->onCommandLineInputCall(c.input);
        EXPECT_EQ(bridge.closed, c.closed);
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(conferences(), c.conferences);
        EXPECT_EQ(shownRows(), c.rows);
        EXPECT_EQ(noPhoneText(), c.noNumber);
    }
}

// One contact on the command line, with and without "CallDefaultNumber".
TEST_F(CommandLine, ASingleContactIsCalledByTheRule) {
    struct Case {
        const char* what;
        std::wstring input;
        bool callDefaultNumber;
        Strings calls = {};
        std::wstring noNumber = {};
    } cases[] = {
        {.what = "default number: Lync's first of several, no window",
         .input = L"five@x.example",
         .callDefaultNumber = true,
         .calls = {"0"}},
        {.what = "default number: the contact service's number when Lync has none",
         .input = L"svc@x.example",
         .callDefaultNumber = true,
         .calls = {"777"}},
        {.what = "default number: known only to the contact service, without a number",
         .input = L"bare@x.example",
         .callDefaultNumber = true,
         .noNumber = L"Could not find number for: Bare Name"},
        {.what = "default number: unknown to both, nothing shown",
         .input = L"nobody@x.example",
         .callDefaultNumber = true},
        {.what = "choosing: one Lync number is called",
         .input = L"one@x.example",
         .callDefaultNumber = false,
         .calls = {"+4471"}},
        {.what = "choosing: the contact service's number is not used",
         .input = L"svc@x.example",
         .callDefaultNumber = false,
         .noNumber = L"Could not find number for: Svc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        restart();
        bridge.add("five@x.example", L"Five",
                   {{LyncInfoType_WorkPhone, L"0"},
                    {LyncInfoType_HomePhone, L"2"},
                    {LyncInfoType_MobilePhone, L"3"}});
        bridge.add("one@x.example", L"One", {{LyncInfoType_MobilePhone, L"+4471"}});
        bridge.add("svc@x.example", L"Svc", {});
        factory.contacts->byAddress["svc@x.example"] =
            std::make_shared<FennicUnified::Contact>("svc@x.example", "Service Name", "777");
        factory.contacts->byAddress["bare@x.example"] =
            std::make_shared<FennicUnified::Contact>("bare@x.example", "Bare Name", "");
        setConfig(L"CallDefaultNumber", c.callDefaultNumber ? L"true" : L"false");
        plugin->onCommandLineInputCall(c.input);
        EXPECT_EQ(bridge.closed, WStrings{c.input});
        EXPECT_EQ(calls(), c.calls);
        EXPECT_TRUE(shownRows().empty());
        EXPECT_EQ(noPhoneText(), c.noNumber);
    }
}

TEST_F(CommandLine, SignedOutLyncClosesAndCallsNothing) {
    bridge.signedIn = false;
    plugin->onCommandLineInputCall(L"12345");
    plugin->onCommandLineInputMeeting(L"alice@x.example");
    EXPECT_TRUE(bridge.closed.empty());
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(FennicUnified::ServiceRecords::instance().find("MeetingService").empty());
}

// A text of the plugin's loaded language.
std::wstring text(UINT id) {
    return QwilLocalizationHelper::Text(pellum::moduleHandle(), id);
}

TEST_F(CommandLine, MeetingRequests) {
    factory.contacts->addContact(
        std::make_shared<FennicUnified::Contact>("alice@x.example", "Alice", ""));
    plugin->onCommandLineInputMeeting(L"alice@x.example,Bob <bob@x.example>");
    EXPECT_EQ(bridge.closed, (WStrings{L"[alice@x.example,Bob <bob@x.example>]"}));
    EXPECT_EQ(factory.presence->watchedContacts(), (Strings{"alice@x.example"}));
    EXPECT_EQ(FennicUnified::ServiceRecords::instance()
                  .find("MeetingService.startInstantMeeting type=LyncMeeting participants=alice@x."
                        "example,Bob <bob@x.example>")
                  .size(),
              1u);
    EXPECT_TRUE(host.notifications.shown.empty());

    // A meeting is running now: the user is told, nothing starts.
    FennicUnified::ServiceRecords::instance().clear();
    plugin->onCommandLineInputMeeting(L"carol@x.example");
    ASSERT_EQ(host.notifications.shown.size(), 1u);
    EXPECT_EQ(host.notifications.shown[0].first, L"Warning");
    EXPECT_EQ(host.notifications.shown[0].second, text(114) + L" " + text(116));

    // Without a meeting account.
    factory.meeting->endMeeting();
    factory.meeting->setHasMeetingAccount(false);
    plugin->onCommandLineInputMeeting(L"carol@x.example");
    ASSERT_EQ(host.notifications.shown.size(), 2u);
    EXPECT_EQ(host.notifications.shown[1].first, L"Error");
    EXPECT_EQ(host.notifications.shown[1].second,
              text(118) + L" " +
                  QwilLocalizationHelper::GetLocalizedCString(pellum::moduleHandle(), 119,
                                                              std::wstring(L"Korvane Pellum")));
    EXPECT_NE(host.notifications.shown[1].second.find(L"Go to Korvane Pellum, then"),
              std::wstring::npos);
    EXPECT_TRUE(FennicUnified::ServiceRecords::instance().find("MeetingService.start").empty());
}

// ---------------------------------------------------------------------------
// Drops

class Drops : public PluginFixture {};

TEST_F(Drops, TextsAndWhatTheyCall) {
    struct Case {
        const char* name;
        std::wstring text;
        bool callDefaultNumber;
        Strings calls = {};
        Strings conferences = {};
        WStrings rows = {};
    } cases[] = {
        {"two pieces make a conference", L"111;222", false, {}, {"numbers=111,222 contacts="}},
        {"a trailing ';' adds no piece", L"111;", false, {"111"}},
        {"empty pieces are dropped", L"111;;222", false, {}, {"numbers=111,222 contacts="}},
        {"a piece of only a context is dropped", L"111;;phone-context=dialstring", false, {"111"}},
        {"a final line feed starts no line", L"111\n", false, {"111"}},
        {"a card with two numbers: the window without labels",
         L"Full Name: X Y\r\nx@y.example\r\n100\r\n200\r\n",
         false,
         {},
         {},
         {L" 100", L" 200"}},
        {"a card of one number is called on it", L"Full Name: X\r\n100\r\n", false, {"100"}},
        {"default number: a card of three numbers is called on the first",
         L"Full Name: X\r\n100\r\n200\r\n300\r\n",
         true,
         {"100"}},
        {"a card of a digits-at-domain address calls the digits",
         L"Full Name: X\r\n4242@y.example\r\n",
         false,
         {"4242"}},
        {"two cards: only the first is used",
         L"Full Name: X\r\n100\r\n\r\nFull Name: Z\r\n200\r\n300\r\n",
         false,
         {"100"}},
        {"a number with a label is not counted",
         L"Full Name: X\r\nBusiness: 100\r\n200\r\n",
         false,
         {"200"}},
        {"an empty line without carriage return ends the card",
         L"Full Name: X\n100\n\n200\n",
         false,
         {"100"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        setConfig(L"CallDefaultNumber", c.callDefaultNumber ? L"true" : L"false");
        EXPECT_TRUE(drop(c.text));
        EXPECT_EQ(calls(), c.calls);
        EXPECT_EQ(conferences(), c.conferences);
        EXPECT_EQ(shownRows(), c.rows);
    }
}

TEST_F(Drops, ACardWithAnAddressOnlyResolvesTheAddress) {
    bridge.add("x@y.example", L"X", {{LyncInfoType_MobilePhone, L"900"}});
    EXPECT_TRUE(drop(L"Full Name: X\r\nx@y.example\r\n"));
    EXPECT_EQ(calls(), Strings{"900"});
}

TEST_F(Drops, ABlockWithoutTerminatorIsReadToItsEnd) {
    EXPECT_TRUE(drop(L"12345", false));
    EXPECT_EQ(calls(), Strings{"12345"});
}

TEST_F(Drops, ALaterDropNeverCallsAnEarlierText) {
    EXPECT_TRUE(drop(L"12345"));
    // The runtime drops again without a drag whose data could be read.
    EXPECT_EQ(plugin->onDropped(0), S_OK);
    TextObject unreadable(L"999", true, false);
    IDataObject* pointer = &unreadable;
    IDataObject** holder = &pointer;
    bool droppable = false;
    EXPECT_EQ(plugin->isDroppable(&holder, &droppable), S_OK);
    EXPECT_FALSE(droppable);
    EXPECT_EQ(plugin->onDropped(0), S_OK);
    EXPECT_EQ(calls(), Strings{"12345"});
}

TEST_F(Drops, RefusedWhileLyncIsSignedOut) {
    bridge.signedIn = false;
    drop(L"12345");
    EXPECT_TRUE(calls().empty());
    bool droppable = false;
    EXPECT_EQ(plugin->isDroppable(nullptr, &droppable), S_OK);
    EXPECT_FALSE(droppable);
}

} // namespace
