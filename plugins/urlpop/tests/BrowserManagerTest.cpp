// The browser manager against the simulated Internet Explorer: the URL made
// from the caller's id, pops by behaviour with windows closed by the user,
// a browser that can't be created, and placement.
#include "BrowserManager.h"

#include <FennicLogControl.h>
#include <browser/control.h>
#include <exdisp.h>
#include <win32/control.h>

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string kTemplate = "http://crm.example/contact?id=%ID%";
const std::string kFallback = "http://crm.example/unknown";

BrowserManager Manager(const std::string& behavior, const std::string& uri = kTemplate,
                       const std::string& fallback = kFallback) {
    return BrowserManager(uri, "CallNumber", "", fallback, behavior, 5);
}

class BrowserManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CompatBrowser_RegisterServer(), S_OK);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CompatBrowser_Reset();
        firstBrowser_ = CompatBrowser_BrowserCount() + 1;
    }
    void TearDown() override {
        CompatBrowser_RegisterServer();
        CompatBrowser_Reset();
        CoUninitialize();
    }

    // What the browsers were asked to do, one word per step: "newN" (a
    // browser N made, its address, tool and menu bars switched on), "goN"
    // or "goN/flags" (a navigation of browser N), "placeN" (browser N shown
    // at 0,0 sized 1000 x 800, in that order). Browsers are numbered from 1
    // in this test.
    std::string Trace() const {
        std::vector<std::string> words;
        const UINT count = CompatBrowser_EventCount();
        for (UINT i = 0; i < count; ++i) {
            COMPAT_BROWSER_EVENT e{};
            CompatBrowser_EventAt(i, &e, nullptr, 0);
            const std::string n = std::to_string(e.browser - firstBrowser_ + 1);
            auto next = [&](UINT k, COMPAT_BROWSER_CALL call, LONG value) {
                COMPAT_BROWSER_EVENT f{};
                return CompatBrowser_EventAt(i + k, &f, nullptr, 0) && f.call == call &&
                       f.value == value && f.browser == e.browser;
            };
            if (e.call == COMPAT_BROWSER_NAVIGATE) {
                words.push_back("go" + n + (e.flagsGiven ? "/" + std::to_string(e.value) : ""));
            } else if (next(0, COMPAT_BROWSER_ADDRESS_BAR, 1) &&
                       next(1, COMPAT_BROWSER_TOOL_BAR, 1) && next(2, COMPAT_BROWSER_MENU_BAR, 1)) {
                words.push_back("new" + n);
                i += 2;
            } else if (next(0, COMPAT_BROWSER_VISIBLE, 1) && next(1, COMPAT_BROWSER_LEFT, 0) &&
                       next(2, COMPAT_BROWSER_TOP, 0) && next(3, COMPAT_BROWSER_HEIGHT, 800) &&
                       next(4, COMPAT_BROWSER_WIDTH, 1000)) {
                words.push_back("place" + n);
                i += 4;
            } else {
                words.push_back("?" + std::to_string(e.call));
            }
        }
        std::string text;
        for (const auto& w : words)
            text += (text.empty() ? "" : " ") + w;
        return text;
    }

    std::wstring LastUrl() const {
        WCHAR url[1024] = {};
        for (UINT i = CompatBrowser_EventCount(); i-- > 0;) {
            COMPAT_BROWSER_EVENT e{};
            CompatBrowser_EventAt(i, &e, url, 1024);
            if (e.call == COMPAT_BROWSER_NAVIGATE)
                return url;
        }
        return L"";
    }

    // The window of this test's browser n (1 first).
    HWND Window(UINT n) const { return CompatBrowser_BrowserWindow(firstBrowser_ + n - 1); }
    UINT Browsers() const { return CompatBrowser_BrowserCount() - firstBrowser_ + 1; }

    UINT firstBrowser_ = 1;
    fenniclogger::FennicLogCapture log_;
};

TEST_F(BrowserManagerTest, SetUrlPutsTheEncodedIdIntoTheTemplate) {
    const std::string longest(BrowserManager::kMaxIdBytes, '7');
    struct Case {
        std::string uri, id, url;
    } const cases[] = {
        {kTemplate, "42", "http://crm.example/contact?id=42"},
        // Only the first placeholder is replaced.
        {"http://crm.example/%ID%/x?again=%ID%", "42", "http://crm.example/42/x?again=%ID%"},
        {"http://crm.example/static", "42", kFallback},
        {"http://crm.example/?id=%id%", "42", kFallback}, // the placeholder is upper case
        {kTemplate, "", kFallback},
        // The id can't add parameters, leave the path or change the scheme.
        {kTemplate, "+49 30 1234", "http://crm.example/contact?id=%2B49%2030%201234"},
        {kTemplate, "1&admin=1#x", "http://crm.example/contact?id=1%26admin%3D1%23x"},
        {"http://crm.example/people/%ID%", "../../etc?x",
         "http://crm.example/people/..%2F..%2Fetc%3Fx"},
        {"%ID%", "javascript:alert(1)", "javascript%3Aalert%281%29"},
        {kTemplate, "alice.o-k_~", "http://crm.example/contact?id=alice.o-k_~"},
        // UTF-8 bytes, each encoded.
        {kTemplate, "J\xC3\xBCrgen", "http://crm.example/contact?id=J%C3%BCrgen"},
        {kTemplate, "100%", "http://crm.example/contact?id=100%25"},
        // Ids up to the cap are used; a longer one gives the fallback URL.
        {kTemplate, longest, "http://crm.example/contact?id=" + longest},
        {kTemplate, longest + "7", kFallback},
    };
    for (const Case& c : cases) {
        BrowserManager manager = Manager("Navigate", c.uri);
        manager.setUrl(c.id);
        EXPECT_EQ(manager.currentUrl(), c.url) << c.uri << " with " << c.id;
    }
    EXPECT_TRUE(log_.contains("more than 256"));
}

TEST_F(BrowserManagerTest, PopsFollowTheBehaviourAndReplaceClosedWindows) {
    // Steps: P pops, C closes the newest browser's window as its user would.
    struct Case {
        std::string behavior, steps, trace;
    } const cases[] = {
        {"NewWindow", "PPP", "new1 go1 place1 new2 go2 place2 new3 go3 place3"},
        {"newwindow", "PP", "new1 go1 place1 new2 go2 place2"},
        {"NewWindow", "PCP", "new1 go1 place1 new2 go2 place2"},
        // Navigate passes no flags: the same window shows each page.
        {"Navigate", "PPP", "new1 go1 place1 go1 place1 go1 place1"},
        {"navigate", "PP", "new1 go1 place1 go1 place1"},
        {"Navigate", "PCP", "new1 go1 place1 new2 go2 place2"},
        {"Navigate", "PCPP", "new1 go1 place1 new2 go2 place2 go2 place2"},
        // Anything else opens tabs; the first pop always opens a window.
        {"", "PPP", "new1 go1 place1 go1/2048 place1 go1/2048 place1"},
        {"tabs", "PP", "new1 go1 place1 go1/2048 place1"},
        {"NewTab", "PCPP", "new1 go1 place1 new2 go2 place2 go2/2048 place2"},
        {"", "PPCP", "new1 go1 place1 go1/2048 place1 new2 go2 place2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.behavior + " " + c.steps);
        CompatBrowser_Reset();
        firstBrowser_ = CompatBrowser_BrowserCount() + 1;
        std::map<UINT, UINT> pops; // per browser
        {
            BrowserManager manager = Manager(c.behavior);
            manager.setUrl("42");
            for (char step : c.steps) {
                if (step == 'C') {
                    ASSERT_TRUE(CompatBrowser_CloseWindow(Window(Browsers())));
                    continue;
                }
                manager.pop();
                ++pops[Browsers()];
                EXPECT_EQ(LastUrl(), L"http://crm.example/contact?id=42");
            }
            EXPECT_EQ(Trace(), c.trace);
        }
        EXPECT_EQ(CompatBrowser_LiveObjects(), 0u) << "the manager keeps no browser";
        // Every open window is in front, at the top-left corner, 1000 x 800.
        for (UINT n = 1; n <= Browsers(); ++n) {
            COMPAT_WINDOW_STATE state{};
            if (!CompatWin32_GetWindowState(Window(n), &state))
                continue; // closed
            EXPECT_TRUE(state.visible) << n;
            EXPECT_EQ(state.bringToTopCount, pops[n]) << n;
            EXPECT_EQ(state.rect.left, 0);
            EXPECT_EQ(state.rect.top, 0);
            EXPECT_EQ(state.rect.right, 1000);
            EXPECT_EQ(state.rect.bottom, 800);
        }
    }
}

TEST_F(BrowserManagerTest, ANewManagerOpensANewWindowAndLeavesTheOldOneOpen) {
    {
        BrowserManager first = Manager("Navigate");
        first.setUrl("1");
        first.pop();
    }
    EXPECT_EQ(CompatBrowser_OpenWindows(), 1u);
    EXPECT_EQ(CompatBrowser_LiveObjects(), 0u);
    BrowserManager second = Manager("Navigate");
    second.setUrl("2");
    second.pop();
    EXPECT_EQ(Trace(), "new1 go1 place1 new2 go2 place2");
    EXPECT_EQ(CompatBrowser_OpenWindows(), 2u);
    EXPECT_TRUE(IsWindow(Window(1)));
    EXPECT_TRUE(log_.contains("BrowserManager::BrowserManager() - initializing..."));
    EXPECT_TRUE(
        log_.contains("BrowserManager::InstantiateIE() - IE object successfully created..."));
    EXPECT_TRUE(log_.contains("BrowserManager::InstantiateIE() - IE Launched successfully"));
}

TEST_F(BrowserManagerTest, ABrowserThatCantBeCreatedEndsThePopAndIsTriedAgain) {
    // At the first pop, and when replacing a closed window.
    for (const std::string steps : {"UPRP", "PCUPRP"}) {
        SCOPED_TRACE(steps);
        CompatBrowser_Reset();
        log_.clear();
        firstBrowser_ = CompatBrowser_BrowserCount() + 1;
        BrowserManager manager = Manager("");
        manager.setUrl("42");
        for (char step : steps) {
            if (step == 'U')
                ASSERT_EQ(CompatBrowser_UnregisterServer(), S_OK);
            else if (step == 'R')
                ASSERT_EQ(CompatBrowser_RegisterServer(), S_OK);
            else if (step == 'C')
                ASSERT_TRUE(CompatBrowser_CloseWindow(Window(Browsers())));
            else
                manager.pop();
        }
        EXPECT_TRUE(
            log_.contains("ERROR:BrowserManager::InstantiateIE() - IE object can't be created..."));
        const std::string trace =
            steps == "UPRP" ? "new1 go1 place1" : "new1 go1 place1 new2 go2 place2";
        EXPECT_EQ(Trace(), trace);
    }
}

// The browser is made, driven and released in the manager's own apartment,
// whatever threads pop: one that never joined COM, and one whose apartment
// has ended since its pop, after which the browser is driven again.
TEST_F(BrowserManagerTest, TheBrowserLivesInTheManagersOwnApartment) {
    std::set<DWORD> callers;
    {
        BrowserManager manager = Manager("Navigate");
        auto popFrom = [&](bool joinCom) {
            std::thread([&] {
                callers.insert(GetCurrentThreadId());
                const HRESULT com = joinCom ? CoInitializeEx(nullptr, COINIT_MULTITHREADED)
                                            : E_FAIL;
                manager.setUrl("42");
                manager.pop();
                if (SUCCEEDED(com))
                    CoUninitialize();
            }).join();
        };
        popFrom(true);
        popFrom(false);
        manager.setUrl("43");
        manager.pop();
        callers.insert(GetCurrentThreadId());
        EXPECT_EQ(Trace(), "new1 go1 place1 go1 place1 go1 place1");
    }
    EXPECT_EQ(CompatBrowser_LiveObjects(), 0u);
    std::set<DWORD> threads;
    for (UINT i = 0; i < CompatBrowser_EventCount(); ++i) {
        COMPAT_BROWSER_EVENT e{};
        ASSERT_TRUE(CompatBrowser_EventAt(i, &e, nullptr, 0));
        threads.insert(e.thread);
    }
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_EQ(callers.count(*threads.begin()), 0u);
    EXPECT_FALSE(log_.contains("can't be created"));
}

TEST_F(BrowserManagerTest, OnlyHttpAndHttpsUrlsAreOpened) {
    struct Case {
        std::string uri, fallback, id;
        bool opened;
    } const cases[] = {
        {kTemplate, kFallback, "42", true},
        {"HTTPS://crm.example/%ID%", kFallback, "42", true},
        {kTemplate, "https://crm.example/who", "", true},
        // Whatever else the template holds is the administrator's.
        {"http://crm.example/%ID%/x?again=%ID%&q=a b", kFallback, "42", true},
        {"javascript:alert('%ID%')", kFallback, "42", false},
        {"file:///home/%ID%", kFallback, "42", false},
        {"crm.example/%ID%", kFallback, "42", false},
        {"%ID%", kFallback, "http://evil.example", false}, // the id is encoded, no scheme is left
        {kTemplate, "ftp://crm.example/", "", false},
        {kTemplate, "", "", false},
    };
    for (const Case& c : cases) {
        CompatBrowser_Reset();
        BrowserManager manager = Manager("Navigate", c.uri, c.fallback);
        manager.setUrl(c.id);
        manager.pop();
        EXPECT_EQ(CompatBrowser_EventCount() != 0, c.opened) << c.uri << " with " << c.id;
    }
    EXPECT_TRUE(log_.contains("only http and https URLs are opened"));
}

TEST_F(BrowserManagerTest, TheUrlReachesTheBrowserAsUtf8) {
    // The ANSI code page would turn the template's UTF-8 bytes into other letters.
    BrowserManager manager =
        Manager("Navigate", "http://crm.example/Kontakt/M\xC3\xBCller?name=%ID%");
    manager.setUrl("Stra\xC3\x9F"
                   "e");
    manager.pop();
    EXPECT_EQ(LastUrl(), L"http://crm.example/Kontakt/M\u00fcller?name=Stra%C3%9Fe");
}

} // namespace
