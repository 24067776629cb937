#include <atlwin.h>
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

// Found by argument lookup, so beside RECT.
static bool operator==(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

namespace {

LRESULT CALLBACK plainProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    return DefWindowProcW(hwnd, message, wParam, lParam);
}

class Geometry : public ::testing::Test {
protected:
    void SetUp() override {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = plainProc;
        wc.lpszClassName = L"GeometryTest";
        RegisterClassExW(&wc);
    }
    void TearDown() override { UnregisterClassW(L"GeometryTest", nullptr); }

    HWND create(HWND parent, int id, int x, int y, int cx, int cy, DWORD exStyle = 0) {
        return CreateWindowExW(exStyle, L"GeometryTest", L"", parent ? WS_CHILD : WS_POPUP, x, y,
                               cx, cy, parent, reinterpret_cast<HMENU>(INT_PTR(id)), nullptr,
                               nullptr);
    }
};

TEST_F(Geometry, PlacedAndSizedBySetWindowPosAndSeenInTheState) {
    ATL::CWindow top(create(nullptr, 0, 100, 50, 400, 300));
    ASSERT_TRUE(top.IsWindow());
    RECT rect;
    ASSERT_TRUE(top.GetWindowRect(&rect));
    EXPECT_EQ(rect, (RECT{100, 50, 500, 350}));

    struct Case {
        HWND after;
        int x, y, cx, cy;
        UINT flags;
        RECT rect;
        BOOL topmost, visible;
    };
    const Case cases[] = {
        {HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE, {100, 50, 500, 350}, TRUE, FALSE},
        {nullptr, 10, 20, 0, 0, SWP_NOSIZE | SWP_NOZORDER, {10, 20, 410, 320}, TRUE, FALSE},
        {HWND_NOTOPMOST,
         0,
         0,
         30,
         40,
         SWP_NOMOVE | SWP_NOZORDER | SWP_SHOWWINDOW,
         {10, 20, 40, 60},
         TRUE,
         TRUE},
        {HWND_NOTOPMOST, 5, 6, 7, 8, SWP_HIDEWINDOW, {5, 6, 12, 14}, FALSE, FALSE},
    };
    UINT calls = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(top.SetWindowPos(c.after, c.x, c.y, c.cx, c.cy, c.flags));
        COMPAT_WINDOW_STATE state;
        ASSERT_TRUE(CompatWin32_GetWindowState(top, &state));
        EXPECT_EQ(state.rect, c.rect) << "case " << calls;
        EXPECT_EQ(state.topmost, c.topmost) << "case " << calls;
        EXPECT_EQ(state.visible, c.visible) << "case " << calls;
        EXPECT_EQ(state.setPosCount, ++calls);
    }

    ATL::CWindow created(create(nullptr, 0, 0, 0, 10, 10, WS_EX_TOPMOST));
    COMPAT_WINDOW_STATE state;
    ASSERT_TRUE(CompatWin32_GetWindowState(created, &state));
    EXPECT_TRUE(state.topmost);
    created.DestroyWindow();
    EXPECT_EQ(created.m_hWnd, nullptr);
    EXPECT_FALSE(SetWindowPos(created, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    top.DestroyWindow();
}

TEST_F(Geometry, ChildrenFoundByIdAndPlacedInsideTheirParent) {
    ATL::CWindow dialog(create(nullptr, 0, 100, 100, 300, 200));
    HWND ok = create(dialog, 1, 10, 150, 80, 24);
    HWND cancel = create(dialog, 2, 100, 150, 80, 24);
    ATL::CWindow label(create(ok, 3, 2, 2, 20, 20)); // a grandchild
    EXPECT_EQ(dialog.GetDlgItem(1), ok);
    EXPECT_EQ(dialog.GetDlgItem(2), cancel);
    EXPECT_EQ(dialog.GetDlgItem(3), nullptr); // not a direct child
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CONTROL_ID_NOT_FOUND));
    EXPECT_EQ(label.GetDlgCtrlID(), 3);

    RECT rect;
    ASSERT_TRUE(label.GetWindowRect(&rect));
    EXPECT_EQ(rect, (RECT{112, 252, 132, 272}));
    ASSERT_TRUE(GetClientRect(cancel, &rect));
    EXPECT_EQ(rect, (RECT{0, 0, 80, 24}));
    dialog.SetWindowPos(nullptr, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
    ASSERT_TRUE(GetWindowRect(cancel, &rect));
    EXPECT_EQ(rect, (RECT{100, 150, 180, 174}));
    dialog.DestroyWindow();
}

TEST_F(Geometry, CentredOnAWindowTheParentOrTheScreen) {
    ATL::CWindow top(create(nullptr, 0, 5, 5, 400, 300));
    ASSERT_TRUE(top.CenterWindow());
    RECT rect;
    ASSERT_TRUE(top.GetWindowRect(&rect));
    EXPECT_EQ(rect, (RECT{760, 390, 1160, 690}));
    COMPAT_WINDOW_STATE state;
    ASSERT_TRUE(CompatWin32_GetWindowState(top, &state));
    EXPECT_FALSE(state.topmost);

    ATL::CWindow child(create(top, 7, 0, 0, 100, 50));
    ASSERT_TRUE(child.CenterWindow());
    ASSERT_TRUE(CompatWin32_GetWindowState(child, &state));
    EXPECT_EQ(state.rect, (RECT{150, 125, 250, 175})); // in the parent
    ASSERT_TRUE(child.GetWindowRect(&rect));
    EXPECT_EQ(rect, (RECT{910, 515, 1010, 565}));

    // On another window; a window wider than the screen starts at its edge.
    ATL::CWindow other(create(nullptr, 0, 0, 0, 200, 100));
    ASSERT_TRUE(other.CenterWindow(top));
    ASSERT_TRUE(other.GetWindowRect(&rect));
    EXPECT_EQ(rect, (RECT{860, 490, 1060, 590}));
    ATL::CWindow wide(create(nullptr, 0, 0, 0, 2500, 100));
    ASSERT_TRUE(wide.CenterWindow());
    ASSERT_TRUE(wide.GetWindowRect(&rect));
    EXPECT_EQ(rect, (RECT{0, 490, 2500, 590}));
    EXPECT_FALSE(ATL::CWindow(nullptr).CenterWindow());
    for (ATL::CWindow* w : {&wide, &other, &top})
        w->DestroyWindow();
}

TEST(GeometryMetrics, OneScreenOfTheConfiguredSize) {
    EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);
    EXPECT_EQ(GetSystemMetrics(SM_CYSCREEN), 1080);
    EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), GetSystemMetrics(SM_CXSCREEN));
    EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), 0);
    EXPECT_EQ(GetSystemMetrics(SM_CMONITORS), 1);
    EXPECT_EQ(GetSystemMetrics(SM_CXSMICON), 16);
    EXPECT_EQ(GetSystemMetrics(12345), 0);
}

} // namespace
