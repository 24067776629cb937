// The command-line window: the parse, the window procedure, and hand-offs
// from another process that reach the handler only once the sender is free.
#include "CommandLineWindow.h"
#include "PartsSupport.h"

#include <FennicLogControl.h>
#include <win32_testing.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using plugin_test::pump;

TEST(CommandLine, RequestsAreRecognisedAndTheirContactsCollected) {
    struct Case {
        const wchar_t* line;
        const wchar_t* switchName;
        const wchar_t* contacts;
    } cases[] = {
        {L"ostwick.exe -placecall Contacts=<sip:first>", L"-placecall", L"first"},
        {L"-placecall Contacts=<sip:first>,<sip:second>", L"-placecall", L"first,second"},
        {L"-placecall Contacts=<tel:123>,<sip:second>", L"-placecall", L"123,second"},
        {L"-schedualmeeting -placecall Contacts=<sip:a@x>", L"-placecall", L"a@x"},
        {L"-schedualmeeting Contacts=<sip:a@x> ; <sip:b@y>", L"-schedualmeeting", L"a@x,b@y"},
        {L"x-placecallx Contacts=<sip:a>", L"-placecall", L"a"}, // found anywhere
        {L"-placecall", L"-placecall", L""},
        {L"-placecall Contacts=<sip:first", L"-placecall", L""}, // no '>'
        {L"-placecall Contacts=first>", L"-placecall", L""},     // no ':'
        {L"Contacts=<sip:first>", L"", L""},                     // no switch
        {L"-placecall x:y> Contacts=<sip:a> tail:text", L"-placecall", L"a"},
        // The '>' taken is the first one after the ':'.
        {L"-placecall Contacts=x>y:z>", L"-placecall", L"z"},
        {L"-placecall Contacts=<sip:zo\u00eb@x>", L"-placecall", L"zo\u00eb@x"},
    };
    for (const auto& c : cases) {
        std::wstring switchName = findCommandSwitch(c.line);
        EXPECT_EQ(switchName, c.switchName) << std::string(c.line, c.line + wcslen(c.line));
        EXPECT_EQ(extractContactList(c.line, switchName), c.contacts)
            << std::string(c.line, c.line + wcslen(c.line));
    }
}

// The line as the main program sends it: UTF-16 with its terminating zero.
std::u16string utf16(const std::wstring& text) {
    std::u16string out;
    for (wchar_t c : text) {
        char32_t code = char32_t(c);
        if (code >= 0x10000) {
            code -= 0x10000;
            out += char16_t(0xD800 + (code >> 10));
            out += char16_t(0xDC00 + (code & 0x3FF));
        } else {
            out += char16_t(code);
        }
    }
    return out;
}

LRESULT send(HWND window, ULONG_PTR tag, const std::u16string& text, DWORD bytes) {
    COPYDATASTRUCT data{tag, bytes, const_cast<char16_t*>(text.c_str())};
    return SendMessageW(window, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&data));
}

DWORD wholeText(const std::u16string& text) {
    return DWORD((text.size() + 1) * sizeof(char16_t));
}

HWND findReceiver() {
    return FindWindowExW(HWND_MESSAGE, nullptr, nullptr, kCommandLineWindowName);
}

class CommandLineWindow : public ::testing::Test {
protected:
    void SetUp() override {
        plugin_test::becomeUserInterfaceThread();
        registerCommandLineCallback([this](std::wstring list) { calls.push_back(list); },
                                    kPlaceCallSwitch);
        registerCommandLineCallback([this](std::wstring list) { meetings.push_back(list); },
                                    kScheduleMeetingSwitch);
    }
    void TearDown() override {
        destroyCommandLineWindow();
        pump();
        registerCommandLineCallback(nullptr, kPlaceCallSwitch);
        registerCommandLineCallback(nullptr, kScheduleMeetingSwitch);
        destroyCommandLineWindow();
    }

    std::vector<std::wstring> calls, meetings;
};

TEST_F(CommandLineWindow, QueuesOneRequestPerMessageAndAnswersZero) {
    HWND window = findReceiver();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window, commandLineWindow());

    struct Case {
        const char* what;
        ULONG_PTR tag;
        std::wstring line;
        int bytes; // -1: the whole text with its zero
        std::vector<std::wstring> calls, meetings;
    } cases[] = {
        {"call", 0x8001, L"-placecall Contacts=<sip:a@x>,<sip:b@y>", -1, {L"a@x,b@y"}, {}},
        {"meeting", 0x8001, L"-schedualmeeting Contacts=<sip:a@x>", -1, {}, {L"a@x"}},
        {"another tag", 0x8002, L"-placecall Contacts=<sip:a@x>", -1, {}, {}},
        {"no contacts", 0x8001, L"-placecall", -1, {}, {}},
        {"text beyond the zero",
         0x8001,
         std::wstring(L"-placecall Contacts=<sip:a@x>") + L'\0' + L"<sip:b@y>",
         -1,
         {L"a@x"},
         {}},
        {"cbData longer than the text",
         0x8001,
         L"-placecall Contacts=<sip:a@x>",
         4096,
         {L"a@x"},
         {}},
        // Never read past cbData: the text ends before the '>'.
        {"cbData cuts the text", 0x8001, L"-placecall Contacts=<sip:a@x>", 2 * 27, {}, {}},
        {"outside the basic plane",
         0x8001,
         L"-placecall Contacts=<sip:\U0001F600@x>",
         -1,
         {L"\U0001F600@x"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        calls.clear();
        meetings.clear();
        std::u16string text = utf16(c.line);
        DWORD bytes = c.bytes < 0 ? wholeText(text) : DWORD(c.bytes);
        std::u16string buffer = text;
        buffer.resize(std::max<size_t>(buffer.size(), bytes / 2 + 1)); // room for cbData
        EXPECT_EQ(send(window, c.tag, buffer, bytes), 0);
        // Nothing runs inside the window procedure.
        EXPECT_TRUE(calls.empty());
        EXPECT_TRUE(meetings.empty());
        pump();
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ(meetings, c.meetings);
    }
}

TEST_F(CommandLineWindow, IsMadeOnceAndAgainAfterItWasDestroyed) {
    HWND first = findReceiver();
    ASSERT_NE(first, nullptr);
    createCommandLineWindow(); // exists: kept
    EXPECT_EQ(commandLineWindow(), first);

    destroyCommandLineWindow();
    EXPECT_EQ(commandLineWindow(), nullptr);
    EXPECT_EQ(findReceiver(), nullptr);

    // A new sign-in makes it again, with the callbacks still in place.
    createCommandLineWindow();
    HWND second = findReceiver();
    ASSERT_NE(second, nullptr);
    std::u16string text = utf16(L"-placecall Contacts=<sip:again@x>");
    EXPECT_EQ(send(second, kCommandLineTag, text, wholeText(text)), 0);
    pump();
    EXPECT_EQ(calls, std::vector<std::wstring>{L"again@x"});
}

// The user interface thread is busy: hand-offs keep arriving and nothing
// queued runs. Those beyond the bound are dropped, each still answered 0,
// with one log line for the burst; the kept ones run in their order once the
// thread is free, and a later burst is logged again.
TEST_F(CommandLineWindow, RequestsBeyondTheBoundAreDroppedWithOneLineForTheBurst) {
    HWND window = findReceiver();
    ASSERT_NE(window, nullptr);
    fenniclogger::FennicLogCapture capture;
    const char dropped[] = "command line requests are waiting: further requests are dropped";
    const int bound = int(kMaxWaitingCommandLineRequests);
    std::vector<std::wstring> kept;
    for (int i = 0; i < bound; ++i)
        kept.push_back(L"user" + std::to_wstring(i));

    for (size_t burst = 1; burst <= 2; ++burst) {
        SCOPED_TRACE(burst);
        calls.clear();
        for (int i = 0; i < bound + 50; ++i) {
            std::u16string text = utf16(L"-placecall Contacts=<sip:user" + std::to_wstring(i) + L">");
            ASSERT_EQ(send(window, kCommandLineTag, text, wholeText(text)), 0) << i;
        }
        EXPECT_EQ(waitingCommandLineRequests(), kMaxWaitingCommandLineRequests);
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(capture.find(dropped).size(), burst);
        pump();
        EXPECT_EQ(calls, kept);
        EXPECT_EQ(waitingCommandLineRequests(), 0u);
    }
}

// A second start of the program: finds the window among message-only
// windows, hands its line over, and says so through the named event once
// SendMessageW has returned. Exit code: 0, or the step that failed.
WIN32_TEST_CHILD(handOff) {
    HWND window = findReceiver();
    if (!window)
        return 2;
    std::wstring line(args[0].begin(), args[0].end());
    std::u16string text = utf16(line);
    if (send(window, kCommandLineTag, text, wholeText(text)) != 0)
        return 3;
    HANDLE released = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\OstwickHandOffReleased");
    if (!released)
        return 4;
    SetEvent(released);
    CloseHandle(released);
    return 0;
}

TEST_F(CommandLineWindow, AHandOffFromAnotherProcessIsHandledAfterTheSenderIsFree) {
    ASSERT_NE(findReceiver(), nullptr);
    HANDLE released = CreateEventW(nullptr, TRUE, FALSE, L"Local\\OstwickHandOffReleased");
    ASSERT_NE(released, nullptr);
    // The handler waits for the sender: were it called inside the window
    // procedure, the sender could not go on and the wait would fail.
    bool senderWasFree = false;
    registerCommandLineCallback(
        [&](std::wstring list) {
            senderWasFree = WaitForSingleObject(released, 60000) == WAIT_OBJECT_0;
            calls.push_back(list);
        },
        kPlaceCallSwitch);

    DWORD ui = GetCurrentThreadId();
    auto child = win32testing::spawnChild("handOff", {"-placecall Contacts=<sip:far@example.com>"});
    int exitCode = -1;
    std::thread waiter([&] {
        exitCode = child.wait();
        PostThreadMessageW(ui, WM_QUIT, 0, 0);
    });
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    waiter.join();
    pump();
    CloseHandle(released);
    EXPECT_EQ(exitCode, 0);
    EXPECT_TRUE(senderWasFree);
    EXPECT_EQ(calls, std::vector<std::wstring>{L"far@example.com"});
}

} // namespace
