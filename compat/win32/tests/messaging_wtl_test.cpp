// The application module and message loop of the window class library.
#include <atlapp.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

constexpr UINT kMessage = WM_USER + 1;

// A filter over a plain function, as the main program wraps its toolkit's.
class FunctionFilter : public CMessageFilter {
public:
    explicit FunctionFilter(BOOL (*f)(MSG*)) : f_(f) {}
    virtual ~FunctionFilter() = default;
    BOOL PreTranslateMessage(MSG* msg) override { return f_ ? f_(msg) : FALSE; }

private:
    BOOL (*f_)(MSG*);
};

std::vector<std::string> trail;

BOOL takesOdd(MSG* m) {
    trail.push_back("odd filter");
    return m->message == kMessage && (m->wParam & 1);
}
BOOL takesNothing(MSG*) {
    trail.push_back("second filter");
    return FALSE;
}

LRESULT CALLBACK proc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kMessage)
        trail.push_back("dispatched " + std::to_string(w));
    return DefWindowProcW(h, m, w, l);
}

TEST(MessagingWtl, LoopRunsFiltersLastAddedFirstAndEndsOnQuit) {
    CAppModule module;
    ASSERT_EQ(module.Init(nullptr, nullptr), S_OK);
    EXPECT_EQ(module.m_dwMainThreadID, GetCurrentThreadId());
    CMessageLoop loop;
    ASSERT_TRUE(module.AddMessageLoop(&loop));
    EXPECT_FALSE(module.AddMessageLoop(&loop)); // one loop per thread
    EXPECT_EQ(module.GetMessageLoop(), &loop);
    std::thread([&] { EXPECT_EQ(module.GetMessageLoop(), nullptr); }).join();

    FunctionFilter odd(takesOdd), nothing(takesNothing), empty(nullptr);
    loop.AddMessageFilter(&odd);
    loop.AddMessageFilter(&empty);
    loop.AddMessageFilter(&nothing);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = proc;
    wc.lpszClassName = L"MessagingWtlWindow";
    RegisterClassExW(&wc);
    HWND w = CreateWindowExW(0, L"MessagingWtlWindow", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             nullptr, nullptr);
    PostMessageW(w, kMessage, 1, 0);
    PostMessageW(w, kMessage, 2, 0);
    PostQuitMessage(5);
    trail.clear();
    EXPECT_EQ(loop.Run(), 5);
    std::vector<std::string> expected = {"second filter",
                                         "odd filter", // message 1 taken by a filter
                                         "second filter", "odd filter", "dispatched 2"};
    EXPECT_EQ(trail, expected);

    EXPECT_TRUE(loop.RemoveMessageFilter(&odd));
    EXPECT_FALSE(loop.RemoveMessageFilter(&odd));
    EXPECT_TRUE(module.RemoveMessageLoop());
    EXPECT_EQ(module.GetMessageLoop(), nullptr);
    module.Term();
    DestroyWindow(w);
}

} // namespace
