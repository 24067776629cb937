// The plugin's windows through the toolkit: the multiple-numbers window,
// the no-number window and the About window with its menu items; each
// object lives until its window's local event arrives.
#include "PluginFixture.h"

#include <FennicLogControl.h>

namespace {

using plugin_test::PluginFixture;
using Strings = std::vector<std::string>;
using WStrings = std::vector<std::wstring>;

class Windows : public PluginFixture {
protected:
    static COMPAT_WINDOW_STATE state(HWND window) {
        COMPAT_WINDOW_STATE s{};
        EXPECT_TRUE(CompatWin32_GetWindowState(window, &s));
        return s;
    }
    HWND multipleWindow() const {
        auto* dialog = plugin->getMultiplePhonesDialog();
        return dialog ? dialog->m_hWnd : nullptr;
    }
    fenniclogger::FennicLogCapture log;
};

TEST_F(Windows, MultipleNumbersRowsAndGeometry) {
    struct Case {
        std::string work, home, mobile, other;
        WStrings rows;
        int height;
    } cases[] = {
        {"100", "", "", "400", {L"Work 100", L"Other 400"}, 175},
        {"100", "200", "300", "400", {L"Work 100", L"Mobile 300", L"Home 200", L"Other 400"}, 255},
    };
    for (const auto& c : cases) {
        restart();
        auto texts = std::make_shared<Strings>(Strings{"Alice", "alice@x.example"});
        plugin->showUI(c.work, c.home, c.mobile, c.other, false, texts);
        HWND window = multipleWindow();
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(shownRows(), c.rows);
        COMPAT_WINDOW_STATE s = state(window);
        EXPECT_TRUE(s.visible);
        EXPECT_EQ(s.rect.left, 760);
        EXPECT_EQ(s.rect.top, 280);
        EXPECT_EQ(s.rect.right - s.rect.left, 320);
        EXPECT_EQ(s.rect.bottom - s.rect.top, c.height);
        EXPECT_EQ(windowText(window), L"Choose Number to Call");
        EXPECT_EQ(windowText(AT::CQwilWindowHelper::FindControl(window, 20028)), L"Alice");
        EXPECT_EQ(windowText(AT::CQwilWindowHelper::FindControl(window, 20030)),
                  L"alice@x.example");
    }
}

TEST_F(Windows, ARowsCallButtonCallsAndTheObjectGoesWithTheEvent) {
    plugin->showUI("100", "", "300", "", false, std::make_shared<Strings>());
    HWND window = multipleWindow();
    ASSERT_NE(window, nullptr);
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(20080, 0), 0);
    EXPECT_EQ(calls(), Strings{"300"});
    EXPECT_FALSE(IsWindow(window));
    // The object outlives its window until the event arrives.
    EXPECT_NE(plugin->getMultiplePhonesDialog(), nullptr);
    EXPECT_EQ(host.events, (std::deque<std::wstring>{L"DestroyMultiplePhonesDialogEventName"}));
    deliverEvents();
    EXPECT_EQ(plugin->getMultiplePhonesDialog(), nullptr);
    // And the next request opens a new window.
    plugin->showUI("100", "200", "", "", false, std::make_shared<Strings>());
    EXPECT_NE(multipleWindow(), nullptr);
}

TEST_F(Windows, ASecondRequestWhileShownIsRefused) {
    plugin->showUI("100", "200", "", "", false, std::make_shared<Strings>());
    auto* first = plugin->getMultiplePhonesDialog();
    plugin->showUI("500", "600", "", "", false, std::make_shared<Strings>());
    EXPECT_EQ(plugin->getMultiplePhonesDialog(), first);
    EXPECT_EQ(shownRows(), (WStrings{L"Work 100", L"Home 200"}));
    EXPECT_TRUE(log.contains("Multiple phone numbers dialog already created."));
    // The close box ends it the same way.
    SendMessageW(multipleWindow(), WM_CLOSE, 0, 0);
    deliverEvents();
    EXPECT_EQ(plugin->getMultiplePhonesDialog(), nullptr);
}

TEST_F(Windows, AWindowThatCannotBeCreatedIsNotKept) {
    CompatWin32_FailNextCreateWindow(1, ERROR_NOT_ENOUGH_MEMORY);
    plugin->showUI("100", "200", "", "", false, std::make_shared<Strings>());
    EXPECT_EQ(plugin->getMultiplePhonesDialog(), nullptr);
    EXPECT_TRUE(log.contains("Multiple phone number resolving window failed to create."));
    plugin->showUI("100", "200", "", "", false, std::make_shared<Strings>());
    EXPECT_NE(multipleWindow(), nullptr);
}

TEST_F(Windows, NoNumberWindowClosedByOkOrCloseBox) {
    for (bool okButton : {true, false}) {
        SCOPED_TRACE(okButton ? "OK" : "close box");
        plugin->createNoPhoneMessageBox(L"Alice");
        ASSERT_NE(plugin->getNoPhoneDialog(), nullptr);
        HWND window = plugin->getNoPhoneDialog()->m_hWnd;
        EXPECT_EQ(noPhoneText(), L"Could not find number for: Alice");
        EXPECT_EQ(windowText(window), L"Phone Number Not Found");
        EXPECT_TRUE(state(window).topmost);
        // One at a time.
        plugin->createNoPhoneMessageBox(L"Bob");
        EXPECT_EQ(noPhoneText(), L"Could not find number for: Alice");
        if (okButton)
            SendMessageW(window, WM_COMMAND, MAKEWPARAM(20123, 0), 0);
        else
            SendMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_FALSE(IsWindow(window));
        EXPECT_EQ(host.events, (std::deque<std::wstring>{L"DestroyNoPhoneDialogEvent"}));
        deliverEvents();
        EXPECT_EQ(plugin->getNoPhoneDialog(), nullptr);
    }
}

TEST_F(Windows, AboutItemsOnlyOnTheHubWindowMenu) {
    BSTR hub = SysAllocString(L"HubWindowMenu");
    BSTR other = SysAllocString(L"ContactMenu");
    EXPECT_EQ(plugin->onShellMenuLoaded(1, other, nullptr), S_OK);
    EXPECT_TRUE(host.menu.items.empty());
    EXPECT_EQ(plugin->onShellMenuLoaded(1, hub, nullptr), S_OK);
    SysFreeString(hub);
    SysFreeString(other);
    ASSERT_EQ(host.menu.items.size(), 2u);
    EXPECT_EQ(host.menu.items[0].commandName, L"AboutOstwickCommand");
    EXPECT_EQ(host.menu.items[1].commandName, L"LoginAboutOstwickCommand");
    for (const auto& item : host.menu.items) {
        EXPECT_EQ(item.text, L"About Korvane Pellum");
        EXPECT_TRUE(item.enabled);
    }
    EXPECT_NE(host.menu.items[0].commandId, host.menu.items[1].commandId);
}

TEST_F(Windows, AboutWindowFromEitherItem) {
    for (int item : {0, 1}) {
        SCOPED_TRACE(item);
        int id = item == 0 ? plugin->firstCommandId() : plugin->secondCommandId();
        EXPECT_EQ(plugin->onShellMenuCommandExecuted(id, 0, nullptr, 0), S_OK);
        AboutDialog* about = plugin->getAboutDialog();
        ASSERT_NE(about, nullptr);
        HWND window = about->m_hWnd;
        ASSERT_NE(window, nullptr);
        EXPECT_TRUE(state(window).visible);
        EXPECT_EQ(windowText(window), L"About Korvane Pellum");
        EXPECT_EQ(windowText(AT::CQwilWindowHelper::FindControl(window, 20111)),
                  L"Version 1.2.3 Build 45");
        ASSERT_NE(about->browser(), nullptr);
        EXPECT_EQ(about->browser()->control(), AT::CQwilWindowHelper::FindControl(window, 20104));
        EXPECT_EQ(about->browser()->address().rfind(L"res://", 0), 0u);
        EXPECT_NE(about->browser()->address().find(L"/IDR_HTML_LEGAL"), std::wstring::npos);
        EXPECT_TRUE(about->browser()->horizontalScrollbarHidden());

        // Chosen again while open: nothing new.
        plugin->onShellMenuCommandExecuted(id, 0, nullptr, 0);
        EXPECT_EQ(plugin->getAboutDialog(), about);
        EXPECT_TRUE(log.contains("About dialog already created. Abort creation of another one."));

        SendMessageW(window, WM_CLOSE, 0, 0);
        EXPECT_EQ(host.events, (std::deque<std::wstring>{L"DestroyAboutDialogEvent"}));
        deliverEvents();
        EXPECT_EQ(plugin->getAboutDialog(), nullptr);
    }
    // An id of neither item opens nothing.
    plugin->onShellMenuCommandExecuted(-7, 0, nullptr, 0);
    EXPECT_EQ(plugin->getAboutDialog(), nullptr);
}

} // namespace
