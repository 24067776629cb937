// The handler singleton and the start of its dispatcher, through the
// library's export only. Each case runs in a process of its own.
#include <FennicLogControl.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <win32/windowing.h>
#include <windows.h>
#include <win32/control.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// The dispatcher windows of this process.
int dispatcherWindows() {
    int count = 0;
    HWND after = nullptr;
    while ((after = FindWindowExW(HWND_MESSAGE, after, L"DispatcherHelperWindowForOCOM",
                                  nullptr)) != nullptr)
        ++count;
    return count;
}

TEST(HandlerStart, ThreadsRacingForTheFirstHandlerShareOneDispatcher) {
    std::vector<LyncBridge::ILyncModelHandler*> handlers(8);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (auto& handler : handlers)
        threads.emplace_back([&] {
            while (!go)
                std::this_thread::yield();
            handler = GetLyncModelHandler();
        });
    go = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(std::set<LyncBridge::ILyncModelHandler*>(handlers.begin(), handlers.end()).size(),
              1u);
    ASSERT_NE(handlers[0], nullptr);
    EXPECT_EQ(dispatcherWindows(), 1);
    // A request before any Init creates the model, which is not signed in.
    EXPECT_FALSE(handlers[0]->IsSignedIn());
    DWORD processId = 0;
    HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"DispatcherHelperWindowForOCOM", nullptr);
    EXPECT_NE(GetWindowThreadProcessId(window, &processId), GetCurrentThreadId());
    // A message that belongs to no operation gets the default answer.
    EXPECT_EQ(SendMessageW(window, WM_USER + 108, 0, 0),
              DefWindowProcW(window, WM_USER + 108, 0, 0));
}

TEST(HandlerStart, AWindowThatCannotBeCreatedFailsTheCallAndALaterCallRetries) {
    fenniclogger::FennicLogCapture capture;
    CompatWin32_FailNextCreateWindow(1, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_THROW(GetLyncModelHandler(), std::runtime_error);
    const auto lines = capture.find("CreateWindow failed with: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].logger, "LyncBridge");
    EXPECT_EQ(lines[0].level, FennicLogLevel_Error);
    EXPECT_EQ(lines[0].text.find('\n'), std::string::npos);
    EXPECT_EQ(dispatcherWindows(), 0);

    LyncBridge::ILyncModelHandler* handler = GetLyncModelHandler();
    ASSERT_NE(handler, nullptr);
    EXPECT_EQ(handler, GetLyncModelHandler());
    EXPECT_FALSE(handler->IsSignedIn());
    EXPECT_EQ(dispatcherWindows(), 1);
}

// Posts and sends every request message of the dispatcher window args[0]
// (hex) with parameters that are no request of that process: an address and
// small numbers. 0 once all went out.
WIN32_TEST_CHILD(forgeRequests) {
    HWND window = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(args[0], nullptr, 16)));
    for (UINT message = WM_USER + 101; message <= WM_USER + 123; ++message) {
        for (LPARAM forged : {LPARAM(0x41414141), LPARAM(1), LPARAM(2)}) {
            if (!PostMessageW(window, message, 0, forged))
                return 2;
            DWORD_PTR result = 0;
            if (!SendMessageTimeoutW(window, message, 0, forged, SMTO_NORMAL, 20000, &result))
                return 3;
        }
    }
    return 0;
}

TEST(HandlerStart, RequestsForgedByAnotherProcessAreRefused) {
    fenniclogger::FennicLogCapture capture;
    LyncBridge::ILyncModelHandler* handler = GetLyncModelHandler();
    ASSERT_NE(handler, nullptr);
    HWND window = FindWindowExW(HWND_MESSAGE, nullptr, L"DispatcherHelperWindowForOCOM", nullptr);
    ASSERT_NE(window, nullptr);
    char hex[32];
    std::snprintf(hex, sizeof hex, "%llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window)));
    auto peer = win32testing::spawnChild("forgeRequests", {hex});
    EXPECT_EQ(peer.wait(), 0);
    // The process lives, its dispatcher serves its own requests, and what
    // named no request was logged.
    EXPECT_FALSE(handler->IsSignedIn());
    LyncBridge::LyncContact contact = handler->GetContact(L"sip:nobody@example.com");
    EXPECT_TRUE(contact.information.empty());
    EXPECT_FALSE(capture.find("it names no waiting request").empty());
}

} // namespace
