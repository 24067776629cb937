// The simulated Internet Explorer: activation through the registry, the frame
// windows and their placement, the journal of navigations, a window closed
// by its user, and requests forged by another process.
#include <browser/control.h>
#include <exdisp.h>
#include <win32/control.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Entry {
    COMPAT_BROWSER_EVENT event;
    std::wstring url;
};

std::vector<Entry> journal() {
    std::vector<Entry> entries;
    for (UINT i = 0; i < CompatBrowser_EventCount(); ++i) {
        Entry e{};
        WCHAR url[512];
        EXPECT_TRUE(CompatBrowser_EventAt(i, &e.event, url, 512));
        e.url = url;
        entries.push_back(e);
    }
    return entries;
}

// A VARIANT holding a BSTR, freed with the holder.
struct BstrVariant {
    VARIANT v;
    explicit BstrVariant(const wchar_t* text) {
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(text);
    }
    ~BstrVariant() { VariantClear(&v); }
};

VARIANT Flags(LONG value) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}

HRESULT Go(IWebBrowser2* browser, const wchar_t* url, VARIANT* flags = nullptr) {
    BstrVariant target(url);
    VARIANT empty;
    VariantInit(&empty);
    return browser->Navigate2(&target.v, flags ? flags : &empty, &empty, &empty, &empty);
}

HWND WindowOf(IWebBrowser2* browser) {
    SHANDLE_PTR handle = 0;
    EXPECT_EQ(browser->get_HWND(&handle), S_OK);
    return reinterpret_cast<HWND>(handle);
}

class BrowserTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(CompatBrowser_RegisterServer(), S_OK);
        ASSERT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
        CompatBrowser_Reset();
    }
    void TearDown() override {
        CompatBrowser_Reset();
        CoUninitialize();
    }

    IWebBrowser2* Create() {
        IWebBrowser2* browser = nullptr;
        EXPECT_EQ(CoCreateInstance(CLSID_InternetExplorer, nullptr, CLSCTX_ALL, IID_IWebBrowser2,
                                   reinterpret_cast<void**>(&browser)),
                  S_OK);
        return browser;
    }
};

TEST_F(BrowserTest, ActivationServesTheAutomationInterfacesUntilUnregistered) {
    IWebBrowser2* browser = Create();
    ASSERT_NE(browser, nullptr);
    for (const IID& iid : {IID_IWebBrowser, IID_IWebBrowserApp, IID_IDispatch, IID_IUnknown}) {
        IUnknown* other = nullptr;
        EXPECT_EQ(browser->QueryInterface(iid, reinterpret_cast<void**>(&other)), S_OK);
        ASSERT_NE(other, nullptr);
        other->Release();
    }
    EXPECT_EQ(CompatBrowser_LiveObjects(), 1u);
    browser->Release();
    EXPECT_EQ(CompatBrowser_LiveObjects(), 0u);

    ASSERT_EQ(CompatBrowser_UnregisterServer(), S_OK);
    IWebBrowser2* none = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_InternetExplorer, nullptr, CLSCTX_ALL, IID_IWebBrowser2,
                               reinterpret_cast<void**>(&none)),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(none, nullptr);
}

TEST_F(BrowserTest, EachBrowserOwnsATopLevelWindowThatPlacementMoves) {
    IWebBrowser2* first = Create();
    IWebBrowser2* second = Create();
    HWND one = WindowOf(first), two = WindowOf(second);
    ASSERT_TRUE(IsWindow(one));
    ASSERT_TRUE(IsWindow(two));
    EXPECT_NE(one, two);
    EXPECT_EQ(GetParent(one), nullptr);
    WCHAR cls[32];
    GetClassNameW(one, cls, 32);
    EXPECT_EQ(std::wstring(cls), L"IEFrame");
    EXPECT_FALSE(IsWindowVisible(one)) << "a new browser stays hidden until made visible";

    EXPECT_EQ(first->put_Visible(VARIANT_TRUE), S_OK);
    EXPECT_EQ(first->put_Left(0), S_OK);
    EXPECT_EQ(first->put_Top(0), S_OK);
    EXPECT_EQ(first->put_Height(800), S_OK);
    EXPECT_EQ(first->put_Width(1000), S_OK);
    RECT r{};
    ASSERT_TRUE(GetWindowRect(one, &r));
    EXPECT_EQ(r.left, 0);
    EXPECT_EQ(r.top, 0);
    EXPECT_EQ(r.right, 1000);
    EXPECT_EQ(r.bottom, 800);
    EXPECT_TRUE(IsWindowVisible(one));
    LONG left = -1, top = -1, width = -1, height = -1;
    VARIANT_BOOL visible = VARIANT_FALSE;
    first->get_Left(&left);
    first->get_Top(&top);
    first->get_Width(&width);
    first->get_Height(&height);
    first->get_Visible(&visible);
    EXPECT_EQ(std::vector<LONG>({left, top, width, height, visible}),
              std::vector<LONG>({0, 0, 1000, 800, VARIANT_TRUE}));
    RECT untouched{};
    ASSERT_TRUE(GetWindowRect(two, &untouched));
    EXPECT_NE(untouched.right - untouched.left, 1000) << "placing one browser moved the other";

    const auto entries = journal();
    ASSERT_EQ(entries.size(), 5u);
    const COMPAT_BROWSER_CALL calls[] = {COMPAT_BROWSER_VISIBLE, COMPAT_BROWSER_LEFT,
                                         COMPAT_BROWSER_TOP, COMPAT_BROWSER_HEIGHT,
                                         COMPAT_BROWSER_WIDTH};
    const LONG values[] = {1, 0, 0, 800, 1000};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].event.call, calls[i]) << i;
        EXPECT_EQ(entries[i].event.value, values[i]) << i;
        EXPECT_EQ(entries[i].event.window, one) << i;
    }
    first->Release();
    second->Release();
}

TEST_F(BrowserTest, NavigationsAreJournalledWithTheirFlagsAndWindow) {
    IWebBrowser2* browser = Create();
    const HWND window = WindowOf(browser);
    VARIANT tab = Flags(navOpenInNewTab), newWindow = Flags(navOpenInNewWindow);
    EXPECT_EQ(Go(browser, L"http://crm.example/?q=1"), S_OK);
    EXPECT_EQ(Go(browser, L"https://crm.example/K\u00f6hler", &tab), S_OK);
    EXPECT_EQ(Go(browser, L"http://crm.example/w", &newWindow), S_OK);

    const auto entries = journal();
    ASSERT_EQ(entries.size(), 3u);
    struct {
        const wchar_t* url;
        LONG flags;
        BOOL given;
    } const expected[] = {{L"http://crm.example/?q=1", 0, FALSE},
                          {L"https://crm.example/K\u00f6hler", navOpenInNewTab, TRUE},
                          {L"http://crm.example/w", navOpenInNewWindow, TRUE}};
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(entries[i].event.call, COMPAT_BROWSER_NAVIGATE);
        EXPECT_EQ(entries[i].url, expected[i].url) << i;
        EXPECT_EQ(entries[i].event.value, expected[i].flags) << i;
        EXPECT_EQ(entries[i].event.flagsGiven, expected[i].given) << i;
        EXPECT_EQ(entries[i].event.window, window) << "a tab opens in the same window";
        EXPECT_EQ(entries[i].event.browser, entries[0].event.browser);
    }
    EXPECT_EQ(CompatBrowser_BrowserWindow(entries[0].event.browser), window);

    VARIANT_BOOL bar = VARIANT_FALSE;
    int toolBar = 0;
    EXPECT_EQ(browser->put_AddressBar(VARIANT_TRUE), S_OK);
    EXPECT_EQ(browser->put_ToolBar(TRUE), S_OK);
    EXPECT_EQ(browser->put_MenuBar(VARIANT_FALSE), S_OK);
    browser->get_AddressBar(&bar);
    EXPECT_EQ(bar, VARIANT_TRUE);
    browser->get_ToolBar(&toolBar);
    EXPECT_EQ(toolBar, TRUE);
    browser->get_MenuBar(&bar);
    EXPECT_EQ(bar, VARIANT_FALSE);

    BSTR none = nullptr;
    EXPECT_EQ(browser->get_LocationURL(&none), E_NOTIMPL);
    EXPECT_EQ(browser->GoBack(), E_NOTIMPL);
    EXPECT_EQ(browser->Quit(), E_NOTIMPL);
    browser->Release();
}

TEST_F(BrowserTest, AWindowClosedByItsUserCutsOffItsObject) {
    IWebBrowser2* browser = Create();
    const HWND window = WindowOf(browser);
    EXPECT_EQ(CompatBrowser_OpenWindows(), 1u);

    EXPECT_TRUE(CompatBrowser_CloseWindow(window));
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(CompatBrowser_OpenWindows(), 0u);
    EXPECT_FALSE(CompatBrowser_CloseWindow(window)) << "already closed";

    CompatBrowser_ClearJournal();
    VARIANT tab = Flags(navOpenInNewTab);
    EXPECT_LT(Go(browser, L"http://crm.example/", &tab), 0);
    EXPECT_LT(Go(browser, L"http://crm.example/"), 0);
    EXPECT_LT(browser->put_Visible(VARIANT_TRUE), 0);
    EXPECT_LT(browser->put_Left(0), 0);
    SHANDLE_PTR handle = 1;
    EXPECT_LT(browser->get_HWND(&handle), 0);
    EXPECT_EQ(handle, 0);
    EXPECT_EQ(CompatBrowser_EventCount(), 0u) << "a cut-off object does nothing";
    browser->Release();
}

TEST_F(BrowserTest, TheWindowOutlivesItsObjectAndTheThreadThatMadeIt) {
    HWND window = nullptr;
    std::thread([&] {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        IWebBrowser2* browser = Create();
        window = WindowOf(browser);
        browser->put_Visible(VARIANT_TRUE);
        browser->Release();
        CoUninitialize();
    }).join();
    EXPECT_EQ(CompatBrowser_LiveObjects(), 0u);
    EXPECT_TRUE(IsWindow(window));
    EXPECT_TRUE(IsWindowVisible(window));
    EXPECT_TRUE(CompatBrowser_CloseWindow(window));
}

// Posts and sends the browser host window of process args[0] its request
// with parameters that name no frame there; 0 once all went out.
WIN32_TEST_CHILD(forgeFrameRequests) {
    HWND host = nullptr;
    for (HWND h = nullptr; (h = FindWindowExW(HWND_MESSAGE, h, L"CompatBrowserHost", nullptr));) {
        DWORD pid = 0;
        GetWindowThreadProcessId(h, &pid);
        if (std::to_string(pid) == args[0])
            host = h;
    }
    if (!host)
        return 2;
    for (LPARAM forged : {LPARAM(0x41414141), LPARAM(1), LPARAM(2), LPARAM(0)}) {
        if (!PostMessageW(host, WM_APP + 1, 0, forged))
            return 3;
        DWORD_PTR result = 1;
        if (!SendMessageTimeoutW(host, WM_APP + 1, 0, forged, SMTO_NORMAL, 20000, &result) ||
            result != 0)
            return 4;
    }
    return 0;
}

TEST_F(BrowserTest, FrameRequestsForgedByAnotherProcessAreRefused) {
    IWebBrowser2* first = Create();
    ASSERT_NE(first, nullptr);
    auto peer = win32testing::spawnChild("forgeFrameRequests",
                                         {std::to_string(GetCurrentProcessId())});
    EXPECT_EQ(peer.wait(), 0);
    // The process lives and its browsers get their windows as before.
    IWebBrowser2* second = Create();
    ASSERT_NE(second, nullptr);
    HWND one = WindowOf(first), two = WindowOf(second);
    EXPECT_TRUE(IsWindow(one));
    EXPECT_TRUE(IsWindow(two));
    EXPECT_NE(one, two);
    first->Release();
    second->Release();
}

} // namespace
