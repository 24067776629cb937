// The notification area: icons added, changed and removed as the shell
// answers, sizes of the structure's versions, and the record of the calls
// that tests read.
#include <windows.h>
#include <shellapi.h>

#include <win32/control.h>

#include <gtest/gtest.h>

#include <cwchar>
#include <string>

extern "C" int shell_notifyicon_c_roundtrip(HWND window, UINT id);

namespace {

constexpr GUID kIconGuid = {0x4d1c7a52, 0x1e0b, 0x4f6e, {0x9a, 0x11, 0x2b, 0x5f, 0x80, 0x3c, 0x6d, 0x07}};

class NotifyIconTest : public ::testing::Test {
protected:
    void SetUp() override { CompatWin32_ClearNotifyIconCalls(); }

    static NOTIFYICONDATAW iconData(HWND window, UINT id) {
        NOTIFYICONDATAW data{};
        data.cbSize = sizeof data;
        data.hWnd = window;
        data.uID = id;
        return data;
    }
    static NOTIFYICONDATAW call(UINT index, DWORD* message = nullptr, BOOL* result = nullptr) {
        NOTIFYICONDATAW data{};
        EXPECT_TRUE(CompatWin32_NotifyIconCallAt(index, message, &data, result)) << index;
        return data;
    }

    HWND window_ = reinterpret_cast<HWND>(0x1234);
};

TEST_F(NotifyIconTest, AnIconIsAddedChangedAndRemovedAndEveryCallIsRecordedAsPassed) {
    HICON icon = LoadIconW(nullptr, IDI_APPLICATION);
    NOTIFYICONDATAW data = iconData(window_, 100);
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    data.uCallbackMessage = WM_USER + 1;
    data.hIcon = icon;
    std::wcscpy(data.szTip, L"Device Selector");
    data.uVersion = NOTIFYICON_VERSION;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));

    data.uFlags = NIF_INFO | NIF_GUID;
    std::wcscpy(data.szInfoTitle, L"New device found");
    std::wcscpy(data.szInfo, L"USB Headset\nClick here");
    data.dwInfoFlags = NIIF_USER | NIIF_LARGE_ICON;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &data)) << "a zero guidItem names no icon";
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    EXPECT_FALSE(Shell_NotifyIconW(NIM_DELETE, &data));

    ASSERT_EQ(4u, CompatWin32_NotifyIconCallCount());
    DWORD message = 99;
    BOOL result = FALSE;
    NOTIFYICONDATAW added = call(0, &message, &result);
    EXPECT_EQ(DWORD(NIM_ADD), message);
    EXPECT_TRUE(result);
    EXPECT_EQ(window_, added.hWnd);
    EXPECT_EQ(100u, added.uID);
    EXPECT_EQ(UINT(NIF_MESSAGE | NIF_ICON | NIF_TIP), added.uFlags);
    EXPECT_EQ(UINT(WM_USER + 1), added.uCallbackMessage);
    EXPECT_EQ(icon, added.hIcon);
    EXPECT_STREQ(L"Device Selector", added.szTip);
    EXPECT_EQ(3u, added.uVersion);

    NOTIFYICONDATAW balloon = call(1, &message);
    EXPECT_EQ(DWORD(NIM_MODIFY), message);
    EXPECT_EQ(0x30u, balloon.uFlags);
    EXPECT_STREQ(L"New device found", balloon.szInfoTitle);
    EXPECT_STREQ(L"USB Headset\nClick here", balloon.szInfo);
    EXPECT_EQ(0x24u, balloon.dwInfoFlags);

    call(3, &message, &result);
    EXPECT_EQ(DWORD(NIM_DELETE), message);
    EXPECT_FALSE(result);
    EXPECT_FALSE(CompatWin32_NotifyIconCallAt(4, nullptr, nullptr, nullptr));
    CompatWin32_ClearNotifyIconCalls();
    EXPECT_EQ(0u, CompatWin32_NotifyIconCallCount());
}

TEST_F(NotifyIconTest, RefusedCallsFailAndAreRecordedToo) {
    NOTIFYICONDATAW data = iconData(window_, 7);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    struct Case {
        const char* what;
        DWORD message;
        DWORD size;
        UINT id;
        DWORD error; // 0: the last error is not looked at
    };
    const Case cases[] = {
        {"the same icon added again", NIM_ADD, sizeof data, 7, 0},
        {"an icon that is not there changed", NIM_MODIFY, sizeof data, 8, 0},
        {"an icon that is not there removed", NIM_DELETE, sizeof data, 8, 0},
        {"Windows' own byte count of the structure", NIM_ADD, 956, 9, ERROR_INVALID_PARAMETER},
        {"no size", NIM_ADD, 0, 9, ERROR_INVALID_PARAMETER},
        {"a message the shell does not know", 3, sizeof data, 7, ERROR_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        NOTIFYICONDATAW attempt = iconData(window_, c.id);
        attempt.cbSize = c.size;
        SetLastError(0);
        EXPECT_FALSE(Shell_NotifyIconW(c.message, &attempt));
        if (c.error) {
            EXPECT_EQ(c.error, GetLastError());
        }
    }
    EXPECT_FALSE(Shell_NotifyIconW(NIM_ADD, nullptr));
    EXPECT_EQ(DWORD(ERROR_INVALID_PARAMETER), GetLastError());
    EXPECT_EQ(8u, CompatWin32_NotifyIconCallCount());
    BOOL result = TRUE;
    call(7, nullptr, &result);
    EXPECT_FALSE(result);
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
}

TEST_F(NotifyIconTest, EarlierVersionsOfTheStructureAreReadNoFurtherThanTheirSize) {
    static_assert(NOTIFYICONDATAW_V1_SIZE < NOTIFYICONDATAW_V2_SIZE, "");
    static_assert(NOTIFYICONDATAW_V2_SIZE < NOTIFYICONDATAW_V3_SIZE, "");
    static_assert(NOTIFYICONDATAW_V3_SIZE < sizeof(NOTIFYICONDATAW), "");
    NOTIFYICONDATAW data = iconData(window_, 1);
    data.cbSize = NOTIFYICONDATAW_V1_SIZE;
    data.uFlags = NIF_TIP;
    for (int i = 0; i < 127; ++i)
        data.szTip[i] = L'x';
    data.szTip[127] = 0;
    std::wcscpy(data.szInfo, L"beyond the first version");
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    NOTIFYICONDATAW seen = call(0);
    EXPECT_EQ(std::wstring(64, L'x'), std::wstring(seen.szTip, 64));
    EXPECT_EQ(0, seen.szTip[64]);
    EXPECT_EQ(0, seen.szInfo[0]);

    // The third version has guidItem, and names the icon by it.
    data.cbSize = NOTIFYICONDATAW_V3_SIZE;
    ASSERT_TRUE(Shell_NotifyIconW(NIM_DELETE, &data));
    data.uFlags = NIF_GUID | NIF_TIP;
    data.guidItem = kIconGuid;
    data.hBalloonIcon = LoadIconW(nullptr, IDI_APPLICATION);
    ASSERT_TRUE(Shell_NotifyIconW(NIM_ADD, &data));
    EXPECT_EQ(nullptr, call(2).hBalloonIcon);
    NOTIFYICONDATAW byGuid = iconData(reinterpret_cast<HWND>(0x999), 55);
    byGuid.uFlags = NIF_GUID | NIF_TIP;
    byGuid.guidItem = kIconGuid;
    EXPECT_TRUE(Shell_NotifyIconW(NIM_MODIFY, &byGuid)) << "another window, the same GUID";
    byGuid.uFlags = NIF_TIP;
    EXPECT_FALSE(Shell_NotifyIconW(NIM_MODIFY, &byGuid)) << "without NIF_GUID the window counts";
    byGuid.uFlags = NIF_GUID;
    EXPECT_TRUE(Shell_NotifyIconW(NIM_DELETE, &byGuid));
}

TEST_F(NotifyIconTest, CCallersUseTheSameStructure) {
    EXPECT_EQ(7, shell_notifyicon_c_roundtrip(window_, 31));
    ASSERT_EQ(3u, CompatWin32_NotifyIconCallCount());
    NOTIFYICONDATAW balloon = call(1);
    EXPECT_EQ(sizeof(NOTIFYICONDATAW), balloon.cbSize);
    EXPECT_EQ(31u, balloon.uID);
    EXPECT_STREQ(L"!", balloon.szInfo);
}

} // namespace
