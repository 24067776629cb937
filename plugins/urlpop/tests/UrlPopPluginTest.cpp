// The browser pop against a framework of its own and the simulated Internet
// Explorer: which calls pop and how often, the caller's datum by id type, the
// id filter, what the configuration turns on, sign-ins, the contract, the
// lines of its log and the library as the runtime loads it.
#include "BrowserManager.h"
#include "UrlPopRig.h"

#include <FennicLogControl.h>
#include <logtest/WrittenLine.h>
#include <pellum/PluginModule.h>
#include <win32_testing.h>

#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using namespace urlpoptest;

namespace {

// The same class id that the module file registers for UrlPopPlugin, used to ask the loaded
// library for its class factory.
DEFINE_GUID_CONSTANT(kUrlPopClass, "5944E735-D4EE-44D0-8425-767208993B7B");
// A class id the library does not serve, so that DllGetClassObject's refusal can be checked.
DEFINE_GUID_CONSTANT(kOtherClass, "5944E735-D4EE-44D0-8425-767208993B7C");

// The page for the rig's default caller, whose number +15550199 gives this URL: the plus sign is
// percent-encoded as %2B, as BrowserManager's encoding does for every byte outside the unreserved
// set.
const std::string kBobUrl = "http://crm.example/contact?id=%2B15550199";

// --- Which calls pop ------------------------------------------------------------

struct PopRow {
    // Shown by SCOPED_TRACE, so a failing row can be told apart from the others in the table.
    const char* name;
    // Drives a fresh rig that has already signed in. The expected URLs are then compared, in
    // order, with every navigation the simulated browser received.
    std::function<void(Rig&)> script;
    std::vector<std::string> urls;
};

// A pop happens only when an incoming call connects, and only the first time for each call. Calls
// of type Missed, the desk-phone calls, count as incoming. Placed calls never pop.
TEST(UrlPopPlugin, ConnectedIncomingCallsPopOncePerCall) {
    const std::vector<std::string> once = {kBobUrl};
    const std::vector<std::string> twice = {kBobUrl, kBobUrl};
    const PopRow rows[] = {
        {"received call connects",
         [](Rig& r) {
             // The ringing state alone does nothing. The pop comes at Connected.
             r.call(Received, {RingIn, Connected});
         },
         once},
        {"ringing only", [](Rig& r) { r.call(Received, {RingIn}); }, {}},
        {"placed call connects", [](Rig& r) { r.call(Placed, {Connected}); }, {}},
        {"desk-phone call connects", [](Rig& r) { r.call(Missed, {Connected}); }, once},
        {"held and resumed",
         [](Rig& r) {
             // After the first pop the call's GUID stays in the handled list, so each return from
             // Hold to Connected finds it there and does not pop again.
             r.call(Received, {RingIn, Connected, Hold, Connected, Hold, Connected});
         },
         once},
        {"desk-phone call held and resumed",
         [](Rig& r) {
             r.call(Missed, {Connected, Hold, Connected});
         },
         once},
        {"the caller changes while connected",
         [](Rig& r) {
             // A change of participant while connected must not pop a second time either.
             auto call = r.call(Received, {Connected});
             // Each firing reaches the plugin's participant observer. The call is already handled,
             // so no further navigation follows.
             call->getParticipants()[0]->fireChanged();
             call->getParticipants()[0]->fireChanged();
         },
         once},
        {"connected again on the same call",
         [](Rig& r) {
             // A repeated Connected on the same call is caught by the handled list.
             r.call(Received, {Connected, Connected});
         },
         once},
        {"on hook, then a new call",
         [](Rig& r) {
             // Going on hook takes the first call out of the handled list. The new call has a
             // different GUID, so it pops too, and the result is two navigations.
             r.telephony->endConversation(r.call(Received, {Connected, Hold, Connected}));
             r.call(Received, {RingIn, Connected});
         },
         twice},
        {"desk-phone call held, on hook, then a new one",
         [](Rig& r) {
             // A held desk-phone call that is ended also leaves the list, so the next desk-phone
             // call pops.
             r.telephony->endConversation(r.call(Missed, {Connected, Hold}));
             r.call(Missed, {Connected});
         },
         twice},
        {"two calls at once",
         [](Rig& r) {
             // Two calls connected side by side each pop once. Putting the first on hold
             // afterwards adds no third pop.
             auto first = r.call(Received, {Connected});
             r.call(Received, {Connected});
             // Hold only adds the call to the handled list. It is not a connection, so nothing
             // pops.
             first->setCallState(Hold);
         },
         twice},
        {"BrowserPop false: no call watched",
         [](Rig& r) {
             // With BrowserPop set to False, no call-state observer is attached, so connecting has
             // no effect.
             r.config->seed(L"BrowserPop", L"False");
             r.call(Received, {Connected});
         },
         {}},
        {"BrowserPop upper case",
         [](Rig& r) {
             // The value is compared without regard to case, so TRUE turns the pop on.
             r.config->seed(L"BrowserPop", L"TRUE");
             r.call(Received, {Connected});
         },
         once},
        {"a call without participants pops the fallback",
         [](Rig& r) { r.call(Received, {Connected}, nullptr); },
         {kFallback}},
    };
    // Each row gets its own rig and its own simulated browser state, so no pop from one row
    // carries into the next.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.signIn();
        row.script(rig);
        EXPECT_EQ(Rig::navigations(), row.urls);
    }
}

// Holding a call marks it as handled for both call types, and going on hook clears the mark in
// both.
TEST(UrlPopPlugin, CallsLeaveTheHandledListOnHookWhateverTheirType) {
    for (int type : {Received, Missed}) {
        Rig rig;
        rig.signIn();
        auto call = rig.call(type, {Connected, Hold});
        EXPECT_TRUE(rig.plugin->isHandledCall(call)) << type;
        rig.telephony->endConversation(call);
        EXPECT_FALSE(rig.plugin->isHandledCall(call)) << type;
    }
}

// A call the framework drops from its list without an on-hook state (a
// desk-phone call that was held, say) leaves the handled list too.
TEST(UrlPopPlugin, CallsLeaveTheHandledListWhenTheyLeaveTheCallList) {
    Rig rig;
    rig.signIn();
    auto call = rig.call(Missed, {Connected, Hold});
    ASSERT_TRUE(rig.plugin->isHandledCall(call));
    // The framework's call-list notification is sent by hand, with nothing added and this call
    // removed. This is the only route by which the call leaves the list here, since it never goes
    // on hook.
    rig.telephony->getNotifiers()->getConversationsNotifier()->notify(
        true, std::make_shared<TelephonyConversationList>(),
        std::make_shared<TelephonyConversationList>(1, call));
    EXPECT_FALSE(rig.plugin->isHandledCall(call));
}

// Any BrowserPop value other than a case-insensitive "true", and a missing key as well, leaves
// calls unwatched.
TEST(UrlPopPlugin, WithoutBrowserPopNoCallIsWatched) {
    // Not set at all, too.
    for (const wchar_t* value : {L"false", L"", L"maybe", static_cast<const wchar_t*>(nullptr)}) {
        // The second argument is the BrowserPop value. A null pointer leaves the key unset.
        Rig rig(L"NewWindow", value);
        rig.signIn();
        auto call = rig.call(Received, {});
        // A count of zero shows that no call-state observer was attached at all, as opposed to one
        // that was attached and ignored the change.
        EXPECT_EQ(call->getNotifiers()->getCallStateNotifier()->observerCount(), 0u);
        call->setCallState(Connected);
        EXPECT_TRUE(Rig::navigations().empty());
    }
}

// The configured behaviour is handed to the BrowserManager unchanged. NewWindow opens a second
// browser, navigate reuses the first one without flags, and tabs reuses it with flags 2048.
TEST(UrlPopPlugin, TheBehaviourReachesTheBrowserManager) {
    struct Case {
        const wchar_t* behavior;
        UINT browsers;
        // Flags of the second pop's navigation; -1 for none given.
        LONG secondFlags;
    } const cases[] = {{L"NewWindow", 2, -1}, {L"navigate", 1, -1}, {L"tabs", 1, 2048}};
    // Two connected calls give two pops, so the behaviour decides what the second pop does.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.behavior, c.behavior + wcslen(c.behavior)));
        Rig rig(c.behavior);
        rig.signIn();
        rig.call(Received, {Connected});
        rig.call(Received, {Connected});
        EXPECT_EQ(rig.browsers(), c.browsers);
        std::vector<COMPAT_BROWSER_EVENT> navigations;
        for (UINT i = 0; i < CompatBrowser_EventCount(); ++i) {
            COMPAT_BROWSER_EVENT event{};
            CompatBrowser_EventAt(i, &event, nullptr, 0);
            if (event.call == COMPAT_BROWSER_NAVIGATE)
                navigations.push_back(event);
        }
        ASSERT_EQ(navigations.size(), 2u);
        // A navigation that was given no flags is recorded as -1, which keeps it apart from a
        // flags value of 0.
        EXPECT_EQ(navigations[1].flagsGiven ? navigations[1].value : -1, c.secondFlags);
    }
}

// --- The caller's datum -----------------------------------------------------------

TEST(UrlPopPlugin, TheIdTypeChoosesTheCallersDatum) {
    // The id type chooses which datum of the caller is used. Known names match without regard to
    // case and keep their configured spelling. Any other name, and an empty one, falls back to
    // CallNumber.
    struct Case {
        const wchar_t* idType;
        std::string id;
        // The id type the plugin reports after sign-in.
        std::string idTypeAfter;
    } const cases[] = {
        {L"ContactEmail", "ann.lee@example.com", "ContactEmail"},
        {L"cONTACTeMAIL", "ann.lee@example.com", "cONTACTeMAIL"},
        {L"CallDisplayName", "Ann Lee", "CallDisplayName"},
        {L"contactdisplayname", "Ann Lee", "contactdisplayname"},
        {L"ContactURI", "sip:ann@example.com", "ContactURI"},
        {L"ContactUsername", "alee", "ContactUsername"},
        {L"ContactMobileNumber", "", "ContactMobileNumber"},
        {L"ContactBusinessNumber", "", "ContactBusinessNumber"},
        {L"CallNumber", "+15550100", "CallNumber"},
        {L"FaxNumber", "+15550100", "CallNumber"},
        {L"", "+15550100", "CallNumber"},
    };
    // The datum is read from a call that is never connected, so no pop interferes with the check.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id + " / " + c.idTypeAfter);
        Rig rig;
        rig.config->seed(L"browseridtype", c.idType);
        rig.signIn();
        // annLee has no mobile or business number, which is why those two cases expect an empty
        // datum.
        auto call = rig.call(Received, {}, annLee());
        EXPECT_EQ(rig.plugin->GetIdTypeData(call), c.id);
        EXPECT_EQ(rig.plugin->getIdType(), c.idTypeAfter);
    }
}

// The chosen datum is encoded into the template (the @ becomes %40). A caller without that datum,
// or a call without a contact, pops the fallback page instead.
TEST(UrlPopPlugin, TheDatumIsEncodedIntoThePageAndMissingOnesGiveTheFallback) {
    Rig rig;
    rig.config->seed(L"browseridtype", L"ContactEmail");
    rig.signIn();
    rig.call(Received, {Connected}, annLee());
    // A caller without that datum, and one without a contact.
    rig.call(Received, {Connected}, std::make_shared<Contact>("", "Bob", "+15550199"));
    rig.call(Received, {Connected}, nullptr);
    EXPECT_EQ(Rig::navigations(),
              (std::vector<std::string>{"http://crm.example/contact?id=ann.lee%40example.com",
                                        kFallback, kFallback}));

    fenniclogger::FennicLogCapture log;
    // A null call gives an empty datum and is logged as an error.
    EXPECT_EQ(rig.plugin->GetIdTypeData(nullptr), "");
    EXPECT_TRUE(log.contains("ERROR: Conversation could not be loaded..."));
}

// --- The id filter ------------------------------------------------------------------

TEST(UrlPopPlugin, TheIdFilterIsSearchedInTheId) {
    // The filter is searched for within the id, not matched against the whole id, and the search
    // is case sensitive. An id that fails the filter pops nothing, not even the fallback page.
    struct Case {
        const wchar_t* filter;
        const char* number;
        std::vector<std::string> urls;
    } const cases[] = {
        {L"^[0-9]+$", "12ab", {}},
        {L"^[0-9]+$", "1234", {"http://crm.example/contact?id=1234"}},
        {L"[0-9]", "ab1", {"http://crm.example/contact?id=ab1"}}, // a search, not a match
        {L"^abc$", "ABC", {}},                                    // case counts
        {L"", "", {kFallback}},
        {L"^[0-9]+$", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.number);
        Rig rig;
        rig.config->seed(L"browseridfilter", c.filter);
        rig.signIn();
        rig.call(Received, {Connected}, std::make_shared<Contact>("", "Caller", c.number));
        EXPECT_EQ(Rig::navigations(), c.urls);
    }
}

// An invalid expression does not throw at sign-in. It is logged, and every pop is refused until a
// later sign-in compiles a valid filter.
TEST(UrlPopPlugin, AnInvalidFilterIsReportedAtSignInAndStopsThePops) {
    fenniclogger::FennicLogCapture log;
    Rig rig;
    rig.config->seed(L"browseridfilter", L"([0-9]");
    EXPECT_NO_THROW(rig.signIn());
    EXPECT_TRUE(log.contains("browseridfilter \"([0-9]\" is not a valid regular expression"));
    EXPECT_NO_THROW(rig.call(Received, {Connected}, annLee()));
    EXPECT_TRUE(Rig::navigations().empty());
    // An unusable filter turns away every id, including an empty one.
    EXPECT_FALSE(rig.plugin->passesIdFilter(""));

    // Mended at the next sign-in.
    rig.config->seed(L"browseridfilter", L"[0-9]");
    // compileIdFilter runs again at each sign-in, so a corrected filter takes effect here.
    rig.signIn();
    EXPECT_TRUE(rig.plugin->passesIdFilter("7"));
    // An id too long for the page is not searched.
    EXPECT_FALSE(rig.plugin->passesIdFilter(std::string(BrowserManager::kMaxIdBytes + 1, '7')));
}

// --- Configuration and sign-ins -------------------------------------------------------

TEST(UrlPopPlugin, WithoutABehaviourNothingElseIsReadOrWritten) {
    // An empty behaviour stops the sign-in after the first key is read. No other key is read,
    // nothing is written, no manager is made and the call list is not observed.
    Rig rig(L"");
    // Clears the reads made while the rig was being built, so that only the sign-in's reads are
    // counted.
    rig.config->takeRead();
    rig.signIn();
    EXPECT_EQ(rig.config->takeRead(), std::vector<std::wstring>{L"browserbehavior"});
    EXPECT_TRUE(rig.config->written().empty());
    EXPECT_FALSE(rig.plugin->isBrowserPopEnabled());
    EXPECT_FALSE(rig.plugin->browserManager());
    EXPECT_EQ(rig.telephony->getNotifiers()->getConversationsNotifier()->observerCount(), 0u);
    rig.call(Received, {Connected});
    EXPECT_TRUE(Rig::navigations().empty());
}

TEST(UrlPopPlugin, ABehaviourTurnsThePopOnAndIsAnnounced) {
    Rig rig(L"Navigate");
    rig.config->takeRead();
    rig.signIn();
    // With a behaviour set, sign-in reads these keys and writes only BrowserPopSupported=true.
    EXPECT_EQ(
        rig.config->takeRead(),
        (std::vector<std::wstring>{L"browserbehavior", L"browsercontacturi", L"browserfallbackuri",
                                   L"browseridfilter", L"browseridtype"}));
    using Written = std::vector<std::pair<std::wstring, std::wstring>>;
    EXPECT_EQ(rig.config->written(), (Written{{L"BrowserPopSupported", L"true"}}));
    EXPECT_TRUE(rig.plugin->isBrowserPopEnabled());
    EXPECT_TRUE(rig.plugin->browserManager());
}

// Each sign-in replaces the BrowserManager, so the next pop opens a new window and the old window
// stays open. The call-list observer, though, is tied to its notifier and is not repeated.
TEST(UrlPopPlugin, EachSignInMakesANewManagerAndKeepsOneCallListObserver) {
    fenniclogger::FennicLogCapture log;
    Rig rig(L"Navigate");
    rig.signIn();
    auto first = rig.plugin->browserManager();
    rig.call(Received, {Connected});
    // With the navigate behaviour the second pop reuses the first browser.
    rig.call(Received, {Connected}); // navigates the same window
    EXPECT_EQ(rig.browsers(), 1u);

    rig.config->seed(L"browseridtype", L"ContactEmail");
    rig.signIn();
    rig.signIn();
    EXPECT_NE(rig.plugin->browserManager(), first);
    // Two more sign-ins on the same telephony service still leave exactly one observer.
    EXPECT_EQ(rig.telephony->getNotifiers()->getConversationsNotifier()->observerCount(), 1u);
    rig.call(Received, {Connected}, annLee());
    EXPECT_EQ(rig.browsers(), 2u); // the new manager's first pop opens a window
    EXPECT_EQ(CompatBrowser_OpenWindows(), 2u);
    EXPECT_EQ(Rig::navigations().back(), "http://crm.example/contact?id=ann.lee%40example.com");

    // Keys without a value at a later sign-in keep their earlier texts.
    auto sparse = std::make_shared<RecordingConfig>();
    // This configuration holds only the behaviour, so the log line below shows that the other
    // values come from the earlier sign-in.
    sparse->seed(L"browserbehavior", L"navigate");
    rig.factory.put<ConfigService>(sparse);
    log.clear();
    rig.signIn();
    EXPECT_TRUE(log.contains("UrlPopPlugin::loggedIn()...browser pop support is on with following "
                             "parametars: uri = http://crm.example/contact?id=%ID%, idtype = "
                             "ContactEmail, idfilter = , fallbackuri = http://crm.example/unknown, "
                             "iebehavior = navigate, fallbacktimeout = 5"));

    // A telephony service of its own moves the one observer there.
    auto other = std::make_shared<TelephonyService>();
    // A different telephony service brings a different notifier. The observer is removed from the
    // old one and added to the new one.
    rig.factory.put(other);
    rig.signIn();
    EXPECT_EQ(rig.telephony->getNotifiers()->getConversationsNotifier()->observerCount(), 0u);
    EXPECT_EQ(other->getNotifiers()->getConversationsNotifier()->observerCount(), 1u);
}

// Missing services make sign-in log an error and leave every call without a pop. Nothing is
// thrown.
TEST(UrlPopPlugin, MissingServicesLeaveThePluginInert) {
    {
        fenniclogger::FennicLogCapture log;
        Rig rig;
        rig.plugin->Release();
        rig.plugin = new UrlPopPlugin;
        // Without a service provider there is no service factory, which is the first check in
        // loggedIn.
        rig.plugin->initPlugin(&rig.host, nullptr); // no provider: no services
        rig.signIn();
        EXPECT_TRUE(log.contains(
            "ERROR: UrlPopPlugin::loggedIn - Service Factory is not loaded properly..."));
        rig.call(Received, {Connected});
        EXPECT_TRUE(Rig::navigations().empty());
    }
    {
        // The conversation service gone at a later sign-in: the earlier pop
        // state stays, but no call pops.
        fenniclogger::FennicLogCapture log;
        Rig rig;
        rig.signIn();
        // Hiding the conversation service after a successful sign-in ends the next one early.
        // browserPopEnabled stays true from before, yet no call pops.
        rig.factory.hide<ConversationService>();
        rig.signIn();
        EXPECT_TRUE(log.contains(
            "ERROR: UrlPopPlugin::loggedIn - Conversation service is not loaded properly..."));
        EXPECT_TRUE(rig.plugin->isBrowserPopEnabled());
        rig.call(Received, {Connected});
        EXPECT_TRUE(Rig::navigations().empty());
    }
    {
        // No telephony service: no call is ever watched.
        Rig rig;
        // With no telephony service there is no notifier to observe.
        rig.factory.hide<TelephonyService>();
        rig.signIn();
        EXPECT_EQ(rig.telephony->getNotifiers()->getConversationsNotifier()->observerCount(), 0u);
    }
}

// Once the plugin is destroyed, its call-list observer is removed. A call-state observer the call
// still holds finds no plugin through the shared Liveness record, so it does nothing.
TEST(UrlPopPlugin, CallsAfterThePluginIsGoneReachNothing) {
    Rig rig;
    rig.signIn();
    auto call = rig.call(Received, {RingIn});
    // The ringing call was given one observer while the plugin was alive.
    EXPECT_EQ(call->getNotifiers()->getCallStateNotifier()->observerCount(), 1u);
    rig.plugin->Release();
    rig.plugin = new UrlPopPlugin; // released by the rig
    // The new plugin has never signed in, so the zero count shows that the old plugin's observer
    // was removed when it was destroyed.
    EXPECT_EQ(rig.telephony->getNotifiers()->getConversationsNotifier()->observerCount(), 0u);
    call->setCallState(Connected); // its observer is still with the call
    EXPECT_TRUE(Rig::navigations().empty());
}

// --- The contract ----------------------------------------------------------------------

TEST(UrlPopPlugin, AnswersTheContract) {
    Rig rig;
    UrlPopPlugin* plugin = rig.plugin;
    // Building the rig calls initPlugin, which asks the provider for the service factory and for
    // nothing else.
    EXPECT_EQ(rig.provider.asked, std::vector<std::wstring>{L"PellumServiceFactory"});

    IUnknown* unknown = nullptr;
    IPellumPlugin* asPlugin = nullptr;
    IPellumIntegratedConversationWindowEvents* events = nullptr;
    // Set to a non-null value so the test can see that a refused QueryInterface clears the out
    // pointer.
    void* none = reinterpret_cast<void*>(1);
    ASSERT_EQ(plugin->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    ASSERT_EQ(plugin->QueryInterface(IID_IPellumPlugin, reinterpret_cast<void**>(&asPlugin)), S_OK);
    ASSERT_EQ(plugin->QueryInterface(IID_IPellumIntegratedConversationWindowEvents,
                                     reinterpret_cast<void**>(&events)),
              S_OK);
    EXPECT_EQ(plugin->QueryInterface(IID_IPellumShellMenuEvents, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    // COM identity: the IUnknown reached through IPellumPlugin is the same pointer as the one
    // queried directly.
    EXPECT_EQ(static_cast<IUnknown*>(asPlugin), unknown);
    // The conversation window events are accepted and ignored.
    EXPECT_EQ(events->conversationEvent1(0, 0), S_OK);
    EXPECT_EQ(events->conversationEvent11(0, 0, 0, 0, 0), S_OK);
    events->Release();
    asPlugin->Release();
    unknown->Release();

    EXPECT_EQ(plugin->startPlugin(), S_OK);
    EXPECT_EQ(plugin->destroy(0), S_OK);
    EXPECT_EQ(plugin->loggedOut(), S_OK);
    EXPECT_EQ(plugin->processLocalEvent(nullptr, 0, 0), S_OK);
    EXPECT_EQ(plugin->onApplicationStateChanged(0), S_OK);
    // These three requests are declined with E_NOTIMPL. The other calls above succeed without
    // doing anything the test can see.
    EXPECT_EQ(plugin->shutdownRequested(0), E_NOTIMPL);
    EXPECT_EQ(plugin->logoutRequested(0), E_NOTIMPL);
    EXPECT_EQ(plugin->reservedOperation(0), E_NOTIMPL);
    // Preset to true so the test shows that the method sets it to false.
    bool handled = true;
    // The aliasing shared_ptr below shares ownership with context, so a use count back at 1 shows
    // the plugin kept no copy.
    auto context = std::make_shared<int>(1);
    EXPECT_EQ(plugin->onDefaultActionRequested(
                  0,
                  std::shared_ptr<PellumSelectionContextStruct>(
                      context, reinterpret_cast<PellumSelectionContextStruct*>(context.get())),
                  &handled),
              S_OK);
    EXPECT_FALSE(handled);
    EXPECT_EQ(context.use_count(), 1); // released

    // Without a host nothing is kept and the provider is not asked.
    RigProvider provider(&rig.factory);
    // initPlugin with a null host returns S_OK, keeps nothing and never asks the provider.
    UrlPopPlugin* bare = new UrlPopPlugin;
    EXPECT_EQ(bare->initPlugin(nullptr, &provider), S_OK);
    EXPECT_TRUE(provider.asked.empty());
    bare->Release();
}

// --- The log ---------------------------------------------------------------------------

// Each line read back from the log file names this plugin's source file, the
// line of the statement that wrote it and the member it is in.
TEST(UrlPopPluginLog, EachLineNamesTheStatementThatWroteIt) {
    // One sign-in, one popping call and one failed datum lookup produce the five log lines checked
    // below.
    Rig rig;
    rig.signIn();
    rig.call(Received, {RingIn, Connected});
    EXPECT_EQ(rig.plugin->GetIdTypeData(nullptr), "");

    const struct {
        const char* text;
        const char* function;
    } lines[] = {
        {"UrlPopPlugin initializing...", "initPlugin"},
        {"UrlPopPlugin is processing config...", "processConfigFile"},
        {"browser pop support is on with following ", "loggedIn"},
        {"call recieved: data = ", "OnCallStateChange"},
        {"ERROR: Conversation could not be loaded...", "GetIdTypeData"},
    };
    for (const auto& l : lines) {
        SCOPED_TRACE(l.text);
        // Finds the last line of the log file containing the text. A line number of 0 means no
        // such line.
        const auto written = logtest::lastLineWith(fenniclogger::logFilePath(), l.text);
        ASSERT_NE(written.line, 0);
        EXPECT_EQ(written.file, "src\\UrlPopPlugin.cpp");
        EXPECT_THAT(written.head,
                    testing::EndsWith(std::string(" UrlPopPlugin UrlPopPlugin::") + l.function));
        // The statement at the recorded source line must itself contain the text, so a wrong line
        // number fails here.
        EXPECT_THAT(logtest::statementAt("plugins/urlpop/src/UrlPopPlugin.cpp", written.line),
                    testing::HasSubstr(l.text));
    }
}

// The library serves only its own class, and DllCanUnloadNow returns S_FALSE until the last object
// it created is released.
TEST(UrlPopPluginLibrary, ServesItsClassAndCountsItsObjects) {
    HMODULE module = LoadLibraryW(L"UrlPopPlugin.dll");
    ASSERT_NE(module, nullptr);
    auto getClassObject =
        reinterpret_cast<LPFNGETCLASSOBJECT>(GetProcAddress(module, "DllGetClassObject"));
    auto canUnloadNow = reinterpret_cast<HRESULT (*)()>(GetProcAddress(module, "DllCanUnloadNow"));
    ASSERT_NE(getClassObject, nullptr);
    ASSERT_NE(canUnloadNow, nullptr);
    void* out = reinterpret_cast<void*>(1);
    // An unknown class id is refused with CLASS_E_CLASSNOTAVAILABLE.
    EXPECT_EQ(getClassObject(kOtherClass, IID_IClassFactory, &out), CLASS_E_CLASSNOTAVAILABLE);
    IClassFactory* factory = nullptr;
    ASSERT_EQ(getClassObject(kUrlPopClass, IID_IClassFactory, reinterpret_cast<void**>(&factory)),
              S_OK);
    IPellumPlugin* plugin = nullptr;
    ASSERT_EQ(
        factory->CreateInstance(nullptr, IID_IPellumPlugin, reinterpret_cast<void**>(&plugin)),
        S_OK);
    // The factory is released before the check, so only the live plugin keeps the library from
    // unloading.
    factory->Release();
    EXPECT_EQ(canUnloadNow(), S_FALSE);
    IPellumIntegratedConversationWindowEvents* events = nullptr;
    EXPECT_EQ(plugin->QueryInterface(IID_IPellumIntegratedConversationWindowEvents,
                                     reinterpret_cast<void**>(&events)),
              S_OK);
    events->Release();
    plugin->Release();
    // After the last object is released, the library may unload.
    EXPECT_EQ(canUnloadNow(), S_OK);
    FreeLibrary(module);
}

// The plugin in the plugin runtime, in a process of its own.
TEST(UrlPopPluginInRuntime, SignsInWithThePopOff) {
    // The harness loads the DLL by class id and performs a sign-in, a sign-out and a shutdown.
    auto run = win32testing::spawnProgram(win32testing::programFolder() + "/plugin-harness",
                                          {"--clsid", "{5944E735-D4EE-44D0-8425-767208993B7B}",
                                           "UrlPopPlugin.dll", "signin", "signout", "shutdown"});
    ASSERT_EQ(run.wait(), 0);
    std::ifstream file(win32testing::machineRoot() + "/logs/plugin-harness.log");
    std::stringstream text;
    text << file.rdbuf();
    const std::string log = text.str();
    // Each search begins where the previous one matched, so the three lines must appear in this
    // order.
    size_t at = 0;
    for (const char* line : {"UrlPopPlugin initializing...", "UrlPopPlugin::loggedIn()...",
                             "UrlPopPlugin is processing config..."}) {
        at = log.find(line, at);
        ASSERT_NE(at, std::string::npos) << line;
    }
    // The sign-in in this run leaves the pop off, so the line announcing its parameters must not
    // appear.
    EXPECT_EQ(log.find("browser pop support is on"), std::string::npos);
}

} // namespace
