#include <qwil/Qwil.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <fstream>
#include <gtest/gtest.h>
#include <string>

namespace {

std::wstring textOf(HWND window) {
    wchar_t buffer[256];
    int length = GetWindowTextW(window, buffer, 256);
    return std::wstring(buffer, size_t(length));
}

RECT rectOf(HWND window) {
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

class Qwil : public ::testing::Test {
protected:
    void SetUp() override {
        AT::CQwilApp::Reset();
        module = LoadLibraryExW(L"QwilTestResources.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
        ASSERT_NE(module, nullptr);
        ASSERT_TRUE(AT::CQwilApp::Init(nullptr));
        AT::CQwilApp::SetUseSystemFrame(TRUE);
        ASSERT_TRUE(AT::CQwilApp::LoadXml(module, L"QWILRES.XML", nullptr, 0, nullptr));
    }
    void TearDown() override {
        if (dialog)
            DestroyWindow(dialog);
        FreeLibrary(module);
        AT::CQwilApp::Reset();
    }

    std::wstring writeStrings(const std::string& xml) {
        std::string path = win32testing::machineRoot() + "/qwil_strings.xml";
        std::ofstream(path, std::ios::binary) << xml;
        std::wstring wide(path.begin(), path.end());
        return wide;
    }

    HMODULE module = nullptr;
    HWND dialog = nullptr;
};

TEST_F(Qwil, DialogBuiltFromALayoutResourceWithItsControlsAndGeometry) {
    EXPECT_TRUE(AT::CQwilApp::UseSystemFrame());
    dialog = AT::CQwilWindowHelper::CreateDlg(module, 20116, nullptr);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(textOf(dialog), L"No number");
    EXPECT_FALSE(IsWindowVisible(dialog));
    wchar_t cls[32];
    GetClassNameW(dialog, cls, 32);
    EXPECT_STREQ(cls, L"qwil.manage");

    struct Control {
        int id;
        const wchar_t* cls;
        const wchar_t* text;
        RECT rect; // on the screen: the containers' offsets added
    };
    const Control controls[] = {
        {20123, L"qwil.pushbutton", L"OK", {239, 56, 304, 81}},
        {20121, L"qwil.static", L"Could not find number for:", {0, 21, 334, 37}},
    };
    for (const Control& c : controls) {
        HWND control = AT::CQwilWindowHelper::FindControl(dialog, c.id);
        ASSERT_NE(control, nullptr) << c.id;
        EXPECT_EQ(textOf(control), c.text);
        GetClassNameW(control, cls, 32);
        EXPECT_STREQ(cls, c.cls);
        RECT rect = rectOf(control);
        EXPECT_EQ(rect.left, c.rect.left) << c.id;
        EXPECT_EQ(rect.top, c.rect.top) << c.id;
        EXPECT_EQ(rect.right, c.rect.right) << c.id;
        EXPECT_EQ(rect.bottom, c.rect.bottom) << c.id;
    }
    EXPECT_EQ(AT::CQwilWindowHelper::FindControl(dialog, 99999), nullptr);
    EXPECT_EQ(AT::CQwilWindowHelper::CreateDlg(module, 12345, nullptr), nullptr);
}

TEST_F(Qwil, LanguageTextsOverrideTheLayoutsAndAreShownLiterally) {
    std::wstring strings = writeStrings(
        "<qwil localid=\"1031\"><qwilres><20119 Text=\"Keine Nummer: %s%n\"/></qwilres></qwil>");
    ASSERT_TRUE(AT::CQwilApp::LoadXml(module, nullptr, L"QWILRES_DE", 0, strings.c_str()));
    dialog = AT::CQwilWindowHelper::CreateDlg(module, 20116, nullptr);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(textOf(dialog), L"Nummer nicht gefunden");
    EXPECT_EQ(textOf(AT::CQwilWindowHelper::FindControl(dialog, 20123)), L"Gut");
    EXPECT_EQ(textOf(AT::CQwilWindowHelper::FindControl(dialog, 20121)), L"Keine Nummer: %s%n");
    std::wstring message;
    ASSERT_TRUE(AT::CQwilApp::MessageText(111, &message));
    EXPECT_EQ(message, L"Keine Nummer für: %s");
}

TEST_F(Qwil, AMissingLanguageLeavesTheLayoutsOwnTexts) {
    std::wstring missing = writeStrings("") + L".absent";
    EXPECT_FALSE(AT::CQwilApp::LoadXml(module, nullptr, L"QWILRES_XX", 0, missing.c_str()));
    std::wstring broken = writeStrings("<qwil><qwilres><20121 Text=\"cut");
    EXPECT_FALSE(AT::CQwilApp::LoadXml(module, nullptr, nullptr, 0, broken.c_str()));
    dialog = AT::CQwilWindowHelper::CreateDlg(module, 20116, nullptr);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(textOf(dialog), L"No number");
    EXPECT_EQ(textOf(AT::CQwilWindowHelper::FindControl(dialog, 20121)),
              L"Could not find number for:");
    std::wstring message;
    EXPECT_FALSE(AT::CQwilApp::MessageText(111, &message));
}

// A dialog as plugins write them: handles what it knows, chains the rest.
class NoNumberDialog : public AT::CQwilDialogImpl<NoNumberDialog> {
public:
    BOOL ProcessWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam,
                              LRESULT& result, DWORD mapId) override {
        if (mapId != 0)
            return FALSE;
        if (message == WM_INITDIALOG) {
            ++inits;
            label = m_qwilWindow.GetWin(20121);
            result = 0;
            return TRUE;
        }
        if (message == WM_COMMAND && LOWORD(wParam) == 20123) {
            ++presses;
            result = 0;
            return TRUE;
        }
        return ChainMessage(window, message, wParam, lParam, result);
    }

    int inits = 0;
    int presses = 0;
    AT::CQwilWin* label = nullptr;
};

TEST_F(Qwil, DialogObjectsGetTheirMessagesAndLeaveTheChainWithTheirWindow) {
    NoNumberDialog dialogObject;
    EXPECT_EQ(dialogObject.GetNext(), &dialogObject); // alone until created
    HWND window = dialogObject.Create(module, 20116);
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(dialogObject.m_hWnd, window);
    EXPECT_EQ(dialogObject.inits, 1);
    EXPECT_EQ(dialogObject.GetNext(), &dialogObject.m_qwilWindow);
    ASSERT_NE(dialogObject.label, nullptr);
    EXPECT_EQ(dialogObject.label->GetID(), 20121);
    EXPECT_EQ(dialogObject.label->GetText(), L"Could not find number for:");
    EXPECT_TRUE(dialogObject.label->SetText(L"Could not find number for: Ann"));
    EXPECT_EQ(textOf(AT::CQwilWindowHelper::FindControl(window, 20121)),
              L"Could not find number for: Ann");
    RECT rect;
    ASSERT_TRUE(dialogObject.m_qwilWindow.GetWin(20123)->GetRect(&rect));
    EXPECT_EQ(rect.left, 239);
    EXPECT_EQ(dialogObject.m_qwilWindow.GetWin(4242), nullptr);

    SendMessageW(window, WM_COMMAND, MAKEWPARAM(20123, 0), 0);
    EXPECT_EQ(dialogObject.presses, 1);
    SendMessageW(window, WM_COMMAND, MAKEWPARAM(20122, 0), 0); // not its id
    EXPECT_EQ(dialogObject.presses, 1);

    // Closing goes down the chain to the toolkit, which destroys the window.
    SendMessageW(window, WM_CLOSE, 0, 0);
    EXPECT_FALSE(IsWindow(window));
    EXPECT_EQ(dialogObject.m_hWnd, nullptr);
    EXPECT_EQ(dialogObject.GetNext(), &dialogObject);
    EXPECT_EQ(dialogObject.m_qwilWindow.m_hWnd, nullptr);
}

} // namespace
