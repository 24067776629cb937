// The handler singleton and the start of its dispatcher, through the
// library's export only. Each case runs in a process of its own.
#include <FennicLogControl.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <win32/windowing.h>
#include <windows.h>
#include <win32/control.h>

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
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

} // namespace
