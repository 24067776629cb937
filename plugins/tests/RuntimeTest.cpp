// The plugin runtime driving a plugin library named in its configuration:
// the plugin's whole life, local events after window destruction, broken
// configurations, and the session driven from another process.
#include <addinhost/AddinHost.h>

#include <FennicLogControl.h>
#include <FennicUnified/ServiceRecords.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <thread>

namespace {

namespace fs = std::filesystem;

const char kPluginEntry[] = R"(<plugin name="Test" library="TestPlugin.dll"
    clsid="{9A3C1F52-7B1E-4D2A-9E61-0C5B2F7A4D13}"/>)";

std::wstring writeConfig(const std::string& name, const std::string& text) {
    fs::path path = fs::path(win32testing::machineRoot()) / name;
    std::ofstream(path) << text;
    return path.wstring();
}

std::wstring goodConfig() {
    return writeConfig("plugins.xml", std::string("<plugins>") + kPluginEntry + "</plugins>");
}

BOOL startRuntime(const std::wstring& pluginConfig, const std::wstring* uiConfig, DWORD thread) {
    return initializeAndStartAddinHost(&pluginConfig, uiConfig, thread);
}

// Runs the messages waiting for this thread, a WM_QUIT of a shut-down
// runtime included.
void drain() {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message != WM_QUIT)
            DispatchMessageW(&msg);
    }
}

// The plugin's steps, in the order it wrote them.
std::vector<std::string> steps(const fenniclogger::FennicLogCapture& capture) {
    std::vector<std::string> out;
    for (const auto& line : capture.lines()) {
        if (line.logger == "TestPlugin")
            out.push_back(line.text.substr(std::string("TestPlugin ").size()));
    }
    return out;
}

TEST(AddinHost, DrivesAConfiguredPluginThroughItsWholeLife) {
    fenniclogger::FennicLogCapture capture;
    ASSERT_TRUE(startRuntime(goodConfig(), nullptr, GetCurrentThreadId()));
    EXPECT_EQ(addinhost::pluginCount(), 1u);
    EXPECT_TRUE(capture.contains("TestPlugin logs through the host"));
    EXPECT_TRUE(capture.contains("TestPlugin language resource QWILRES_EN"));

    ASSERT_TRUE(addinhost::signIn());
    EXPECT_FALSE(addinhost::signIn()); // once per session
    ASSERT_TRUE(FindWindowW(nullptr, L"TestPluginWindow"));

    // The window closes; its event arrives once the destruction is over.
    std::string answer;
    ASSERT_TRUE(addinhost::executeCommand("press TestPluginWindow 1001", &answer)) << answer;
    EXPECT_FALSE(FindWindowW(nullptr, L"TestPluginWindow"));
    EXPECT_FALSE(capture.contains("processLocalEvent"));
    drain();

    ASSERT_TRUE(addinhost::executeCommand("menu ContactMenu", &answer)) << answer;
    auto records = addinhost::hostRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0], "setProductName Test Product");
    // The product name is what the host reports; the main window keeps the
    // client's name.
    HWND mainWindow = addinhost::mainWindow();
    ASSERT_NE(mainWindow, nullptr);
    EXPECT_EQ(FindWindowW(L"qwil_manager1", L"Korvane Pellum"), mainWindow);
    EXPECT_EQ(FindWindowW(L"qwil_manager1", L"Test Product"), nullptr);
    EXPECT_EQ(records[1], "menu add 1 40000 ContactMenu TestCommand \"Test item\" enabled");
    ASSERT_TRUE(addinhost::executeCommand("command 40000", &answer)) << answer;
    EXPECT_EQ(addinhost::hostRecords().back(), "startCallsForSelection +15550199");
    EXPECT_EQ(FennicUnified::ServiceRecords::instance()
                  .find("TelephonyService.startCall number=+15550199 video=0")
                  .size(),
              1u);
    struct Event {
        const char* command;
        const char* answer;
    } events[] = {
        {"drop alice@example.com", "OK dropped=1"},
        {"default-action sip:bob@example.com", "OK handled=0"},
        {"app-state 3", "OK"},
    };
    for (const auto& e : events) {
        EXPECT_TRUE(addinhost::executeCommand(e.command, &answer));
        EXPECT_EQ(answer, e.answer);
    }

    ASSERT_TRUE(addinhost::signOut());
    ASSERT_TRUE(addinhost::shutdown());
    drain();
    EXPECT_EQ(addinhost::pluginCount(), 0u);
    EXPECT_FALSE(IsWindow(mainWindow));
    EXPECT_EQ(steps(capture), (std::vector<std::string>{
                                  "DllMain attach",
                                  "initPlugin services=1",
                                  "startPlugin",
                                  "loggedIn",
                                  "window destroyed",
                                  "processLocalEvent TestPluginWindowClosed windowAlive=0",
                                  "command 40000",
                                  "menu closed",
                                  "menu unloaded",
                                  "dropped alice@example.com",
                                  "defaultAction sip:bob@example.com",
                                  "appState 3",
                                  "loggedOut",
                                  "shutdownRequested",
                                  "destroy",
                                  "released",
                                  "DllMain detach",
                              }));
    EXPECT_EQ(FennicUnified::ServiceRecords::instance()
                  .find("ConfigService.setConfigValue TestPluginSignedIn=true")
                  .size(),
              1u);
}

// A window closed just before the shut-down, while its event's delivery is
// still waiting in the queue: the plugin hears the event before it is told
// to shut down, so it can delete the window's object.
TEST(AddinHost, EventsFiredJustBeforeTheShutDownReachThePluginsFirst) {
    fenniclogger::FennicLogCapture capture;
    ASSERT_TRUE(startRuntime(goodConfig(), nullptr, GetCurrentThreadId()));
    ASSERT_TRUE(addinhost::signIn());
    std::string answer;
    ASSERT_TRUE(addinhost::executeCommand("press TestPluginWindow 1001", &answer)) << answer;
    ASSERT_TRUE(addinhost::shutdown()); // no message has run since the press
    drain();
    auto plugin = steps(capture);
    auto at = [&](const std::string& step) {
        return std::find(plugin.begin(), plugin.end(), step) - plugin.begin();
    };
    const auto event = at("processLocalEvent TestPluginWindowClosed windowAlive=0");
    ASSERT_LT(event, ptrdiff_t(plugin.size())) << ::testing::PrintToString(plugin);
    EXPECT_LT(event, at("shutdownRequested"));
    // Delivered once: the delivery message still waiting finds nothing.
    EXPECT_EQ(std::count(plugin.begin(), plugin.end(),
                         "processLocalEvent TestPluginWindowClosed windowAlive=0"),
              1);
}

TEST(AddinHost, ABrokenConfigurationLoadsNothingAndSaysWhy) {
    struct Case {
        const char* name;
        std::string text; // empty: the file is missing
        bool readable;
        const char* logged;
    };
    const Case cases[] = {
        {"missing file", "", false, "cannot open"},
        {"malformed xml", std::string("<plugins>") + kPluginEntry, false, "at line"},
        {"not xml", "plugins: Test", false, "syntax error"},
        {"entry without class id",
         R"(<plugins><plugin name="Bare" library="TestPlugin.dll"/></plugins>)", true,
         "Plugin entry Bare lacks its library or class id"},
        {"library missing", R"(<plugins><plugin name="Gone" library="NoSuchPlugin.dll"
             clsid="{9A3C1F52-7B1E-4D2A-9E61-0C5B2F7A4D13}"/></plugins>)",
         true,
         "Failed to load plugin Gone: cannot load NoSuchPlugin.dll: The specified module could "
         "not be found. (error 126)"},
        {"not a library: the configuration itself",
         R"(<plugins><plugin name="Text" library=")" + win32testing::machineRoot() +
             R"(/broken.xml" clsid="{9A3C1F52-7B1E-4D2A-9E61-0C5B2F7A4D13}"/></plugins>)",
         true, "/broken.xml: The file is not a valid application"},
        {"class id not served", R"(<plugins><plugin name="Other" library="TestPlugin.dll"
             clsid="{00000000-1111-2222-3333-444444444444}"/></plugins>)",
         true,
         "Failed to create plugin Other from TestPlugin.dll: it offers no class "
         "{00000000-1111-2222-3333-444444444444} (0x80040111)"},
        {"malformed class id", R"(<plugins><plugin name="Odd" library="TestPlugin.dll"
             clsid="{9A3C1F52}"/></plugins>)",
         true, "Failed to load plugin Odd: bad class id {9A3C1F52}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fenniclogger::FennicLogCapture capture;
        std::wstring path = c.text.empty() ? L"/nonexistent/ostwick-plugin-config.xml"
                                           : writeConfig("broken.xml", c.text);
        EXPECT_EQ(bool(startRuntime(path, nullptr, GetCurrentThreadId())), c.readable);
        EXPECT_EQ(addinhost::pluginCount(), 0u);
        EXPECT_TRUE(capture.contains(c.logged));
        // A library that was loaded is unloaded again at once.
        auto plugin = steps(capture);
        EXPECT_TRUE(plugin.empty() ||
                    plugin == (std::vector<std::string>{"DllMain attach", "DllMain detach"}));
        // The runtime runs without plugins and can be shut down.
        EXPECT_TRUE(addinhost::signIn());
        EXPECT_TRUE(addinhost::shutdown());
        drain();
    }
}

TEST(AddinHost, CommandsFromAnotherThreadRunOnTheUserInterfaceThread) {
    ASSERT_TRUE(startRuntime(goodConfig(), nullptr, GetCurrentThreadId()));
    DWORD ui = GetCurrentThreadId();
    bool signedIn = false;
    std::string state;
    std::thread worker([&] {
        signedIn = addinhost::signIn();
        addinhost::executeCommand("state", &state);
        PostThreadMessageW(ui, WM_QUIT, 0, 0);
    });
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    worker.join();
    EXPECT_TRUE(signedIn);
    EXPECT_EQ(state, "OK signedIn=1 plugins=1");
    // The plugin's window was made in loggedIn, on the user-interface thread.
    HWND window = FindWindowW(nullptr, L"TestPluginWindow");
    ASSERT_TRUE(window);
    EXPECT_EQ(GetWindowThreadProcessId(window, nullptr), ui);
    EXPECT_TRUE(addinhost::shutdown());
    drain();
}

// The test plugin tells a window of this title of its initPlugin (1) and
// loggedIn (2) while it waits in a send to the window's thread; the window
// runs the command that `g_commandAt` gives for the step, its answer kept.
struct ListenerCommand {
    WPARAM step;
    const char* command;
};
ListenerCommand g_commandAt{0, ""};
std::atomic<int> g_commandAnswered{-1};

class PluginListener {
public:
    explicit PluginListener(ListenerCommand command) {
        g_commandAt = command;
        g_commandAnswered = -1;
        std::promise<HWND> made;
        thread_ = std::thread([&] {
            WNDCLASSEXW wc{};
            wc.cbSize = sizeof wc;
            wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
                if (m == WM_USER && w == g_commandAt.step) {
                    std::string answer;
                    g_commandAnswered = addinhost::executeCommand(g_commandAt.command, &answer);
                    return 0;
                }
                if (m == WM_DESTROY)
                    PostQuitMessage(0);
                return DefWindowProcW(h, m, w, l);
            };
            wc.lpszClassName = L"TestPluginListenerClass";
            RegisterClassExW(&wc);
            made.set_value(CreateWindowExW(0, wc.lpszClassName, L"TestPluginListener",
                                           WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                                           nullptr, nullptr));
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0)
                DispatchMessageW(&msg);
        });
        window_ = made.get_future().get();
    }
    ~PluginListener() {
        PostMessageW(window_, WM_CLOSE, 0, 0);
        thread_.join();
    }
    bool made() const { return window_ != nullptr; }

private:
    std::thread thread_;
    HWND window_ = nullptr;
};

// Position of a step in the plugin's steps (their count when missing).
ptrdiff_t stepAt(const std::vector<std::string>& plugin, const std::string& step) {
    return std::find(plugin.begin(), plugin.end(), step) - plugin.begin();
}

// A sign-in sent to the user-interface thread while it waits in a plugin's
// send to another thread, here while the plugins start, reaches the plugins
// once every one of them has started, never before.
TEST(AddinHost, ASignInWhileThePluginsStartReachesThemOnceStarted) {
    fenniclogger::FennicLogCapture capture;
    bool started;
    {
        PluginListener listener({1, "signin"});
        ASSERT_TRUE(listener.made());
        started = startRuntime(goodConfig(), nullptr, GetCurrentThreadId());
    }
    ASSERT_TRUE(started);
    EXPECT_EQ(g_commandAnswered, 1);
    EXPECT_TRUE(addinhost::isSignedIn());
    EXPECT_EQ(steps(capture), (std::vector<std::string>{"DllMain attach", "initPlugin services=1",
                                                        "startPlugin", "loggedIn"}));
    EXPECT_TRUE(addinhost::shutdown());
    drain();
}

// A shut-down that comes while the plugins are told of the sign-in waits
// until they all have been: no plugin is released while it is being called.
TEST(AddinHost, AShutDownWhileThePluginsAreCalledWaitsForTheCallsToEnd) {
    fenniclogger::FennicLogCapture capture;
    ASSERT_TRUE(startRuntime(goodConfig(), nullptr, GetCurrentThreadId()));
    {
        PluginListener listener({2, "shutdown"});
        ASSERT_TRUE(listener.made());
        EXPECT_TRUE(addinhost::signIn());
    }
    drain();
    EXPECT_EQ(g_commandAnswered, 1);
    EXPECT_EQ(addinhost::pluginCount(), 0u);
    EXPECT_EQ(addinhost::controlWindow(), nullptr);
    auto plugin = steps(capture);
    EXPECT_LT(stepAt(plugin, "loggedIn"), stepAt(plugin, "loggedOut"));
    EXPECT_LT(stepAt(plugin, "loggedOut"), stepAt(plugin, "shutdownRequested"));
    EXPECT_LT(stepAt(plugin, "shutdownRequested"), stepAt(plugin, "released"));
    EXPECT_EQ(plugin.back(), "DllMain detach");
}

TEST(AddinHost, RefusesToStartOffTheUserInterfaceThread) {
    EXPECT_FALSE(startRuntime(goodConfig(), nullptr, GetCurrentThreadId() + 1));
    EXPECT_EQ(addinhost::controlWindow(), nullptr);
}

// The second process: drives the session and reads records through the
// control window; exits with the number of the first answer that was wrong.
WIN32_TEST_CHILD(driveSession) {
    struct Step {
        const char* command;
        bool ok;
        const char* answerStart;
    };
    const Step script[] = {
        {"state", true, "OK signedIn=0 plugins=1"},
        {"signin", true, "OK"},
        {"signin", false, "ERROR already signed in"},
        {"press \"TestPluginWindow\" 1001", true, "OK"},
        {"press TestPluginWindow 1001", false, "ERROR no window \"TestPluginWindow\""},
        {"press TestPluginWindow one", false, "ERROR bad control id"},
        {"press \"TestPluginWindow 1001", false, "ERROR malformed command"},
        {"", false, "ERROR empty command"},
        {"launch rockets", false, "ERROR unknown command"},
        {"records", true, "OK\n"},
        {"state", true, "OK signedIn=1 plugins=1"},
        {"shutdown", true, "OK"},
    };
    // Data that is no command is refused.
    HWND control =
        FindWindowExW(HWND_MESSAGE, nullptr, addinhost::kControlClass, addinhost::kControlTitle);
    char bytes[] = "signin";
    COPYDATASTRUCT other{0x8001, sizeof bytes, bytes};
    if (!control || SendMessageW(control, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&other)) != 0)
        return 99;
    int step = 0;
    for (const auto& s : script) {
        ++step;
        std::string answer;
        bool ok = addinhost::sendControlCommand(s.command, &answer);
        if (ok != s.ok || answer.rfind(s.answerStart, 0) != 0) {
            std::cerr << "step " << step << " (" << s.command << "): " << answer << "\n";
            return step;
        }
        if (std::string(s.command) == "records" &&
            answer.find("ConfigService.setConfigValue TestPluginSignedIn=true") ==
                std::string::npos) {
            std::cerr << "records without the plugin's request: " << answer << "\n";
            return 100;
        }
    }
    return 0;
}

TEST(AddinHost, TheSessionIsDrivenFromAnotherProcessThroughTheControlWindow) {
    fenniclogger::FennicLogCapture capture;
    ASSERT_TRUE(startRuntime(goodConfig(), nullptr, GetCurrentThreadId()));
    DWORD ui = GetCurrentThreadId();
    int childResult = -1;
    auto child = win32testing::spawnChild("driveSession");
    // Ends this thread's loop once the child is gone, whatever it managed.
    std::thread waiter([&] {
        childResult = child.wait();
        PostThreadMessageW(ui, WM_QUIT, 0, 0);
    });
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    waiter.join();
    drain();
    EXPECT_EQ(childResult, 0);
    EXPECT_EQ(addinhost::pluginCount(), 0u);
    auto plugin = steps(capture);
    EXPECT_NE(std::find(plugin.begin(), plugin.end(),
                        "processLocalEvent TestPluginWindowClosed windowAlive=0"),
              plugin.end());
    EXPECT_EQ(plugin.back(), "DllMain detach");
    EXPECT_TRUE(capture.contains("Control command: launch"));
    // Shut down: no control window is left for a sender to wait on.
    EXPECT_EQ(
        FindWindowExW(HWND_MESSAGE, nullptr, addinhost::kControlClass, addinhost::kControlTitle),
        nullptr);
}

// The class of the windows the tests below make in other processes.
const wchar_t* peerWindowClass() {
    static const wchar_t* name = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = [](HWND h, UINT m, WPARAM w, LPARAM l) -> LRESULT {
            if (m == WM_COPYDATA) {
                // A witness: says what reached it.
                if (const char* log = std::getenv("RUNTIME_TEST_WITNESS_LOG"))
                    std::ofstream(log, std::ios::app) << "answer\n";
                return 1;
            }
            return DefWindowProcW(h, m, w, l);
        };
        wc.lpszClassName = L"RuntimeTestPeerWindow";
        RegisterClassExW(&wc);
        return L"RuntimeTestPeerWindow";
    }();
    return name;
}

// Sends the command args[0] to the runtime's control window, naming as the
// window to answer a window made on a thread that never looks at its
// messages again; 0 when the command ran.
WIN32_TEST_CHILD(commandWithAHungAnswerWindow) {
    std::promise<HWND> made;
    std::thread([&made] {
        made.set_value(CreateWindowExW(0, peerWindowClass(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE,
                                       nullptr, nullptr, nullptr));
        for (;;)
            std::this_thread::sleep_for(std::chrono::hours(1));
    }).detach();
    HWND hung = made.get_future().get();
    HWND control =
        FindWindowExW(HWND_MESSAGE, nullptr, addinhost::kControlClass, addinhost::kControlTitle);
    std::string text = args[0];
    COPYDATASTRUCT command{addinhost::kCommandTag, DWORD(text.size() + 1), text.data()};
    if (!hung || !control)
        return 2;
    return SendMessageW(control, WM_COPYDATA, reinterpret_cast<WPARAM>(hung),
                        reinterpret_cast<LPARAM>(&command)) == 1
               ? 0
               : 3;
}

// A window that writes a line to $RUNTIME_TEST_WITNESS_LOG for each
// WM_COPYDATA; writes its handle to args[0] and pumps until killed.
WIN32_TEST_CHILD(witnessWindow) {
    HWND w = CreateWindowExW(0, peerWindowClass(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                             nullptr, nullptr);
    if (!w)
        return 2;
    std::ofstream(args[0]) << reinterpret_cast<uintptr_t>(w) << "\n";
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}

// Sends the command args[0] naming the window args[1] (another process's)
// as the one to answer; 0 when the command ran.
WIN32_TEST_CHILD(commandNamingAnotherProcess) {
    HWND other = reinterpret_cast<HWND>(static_cast<uintptr_t>(std::stoull(args[1])));
    HWND control =
        FindWindowExW(HWND_MESSAGE, nullptr, addinhost::kControlClass, addinhost::kControlTitle);
    std::string text = args[0];
    COPYDATASTRUCT command{addinhost::kCommandTag, DWORD(text.size() + 1), text.data()};
    return control && SendMessageW(control, WM_COPYDATA, reinterpret_cast<WPARAM>(other),
                                   reinterpret_cast<LPARAM>(&command)) == 1
               ? 0
               : 3;
}

// Runs this thread's messages (those of the runtime) until `child` ends;
// false when it had not ended after 60 s (the child is then killed).
bool serveUntilEnded(win32testing::Process& child, int* code) {
    DWORD ui = GetCurrentThreadId();
    std::atomic<bool> ended{false};
    std::thread waiter([&] {
        *code = child.wait();
        ended = true;
        PostThreadMessageW(ui, WM_NULL, 0, 0);
    });
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ended && std::chrono::steady_clock::now() < until) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message != WM_QUIT)
                DispatchMessageW(&msg);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    bool inTime = ended;
    if (!inTime)
        child.kill(); // frees a runtime that waits on it
    waiter.join();
    drain();
    return inTime;
}

TEST(AddinHost, AnAnswerWindowThatNeverAnswersDoesNotHoldTheRuntime) {
    fenniclogger::FennicLogCapture capture;
    ASSERT_TRUE(startRuntime(goodConfig(), nullptr, GetCurrentThreadId()));
    auto peer = win32testing::spawnChild("commandWithAHungAnswerWindow", {"shutdown"});
    int code = -1;
    EXPECT_TRUE(serveUntilEnded(peer, &code));
    EXPECT_EQ(code, 0);
    EXPECT_EQ(addinhost::pluginCount(), 0u); // shut down, and the thread is free again
    EXPECT_TRUE(capture.contains("the answer window did not take the answer"));
}

TEST(AddinHost, TheAnswerGoesOnlyToAWindowOfTheSendingProcess) {
    fenniclogger::FennicLogCapture capture;
    ASSERT_TRUE(startRuntime(goodConfig(), nullptr, GetCurrentThreadId()));
    std::string log = win32testing::machineRoot() + "/witness.log";
    std::string ready = win32testing::machineRoot() + "/witness.ready";
    auto witness =
        win32testing::spawnChild("witnessWindow", {ready}, {{"RUNTIME_TEST_WITNESS_LOG", log}});
    std::string handle;
    for (int i = 0; i < 2000 && handle.empty(); ++i) {
        std::ifstream in(ready);
        if (!std::getline(in, handle) || in.eof())
            handle.clear();
        if (handle.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(handle.empty());
    auto sender = win32testing::spawnChild("commandNamingAnotherProcess", {"state", handle});
    int code = -1;
    EXPECT_TRUE(serveUntilEnded(sender, &code));
    EXPECT_EQ(code, 0);
    EXPECT_FALSE(fs::exists(log)) << "the answer reached another process's window";
    EXPECT_TRUE(capture.contains("the answer window is not the sender's"));
    witness.kill();
    witness.wait();
    addinhost::shutdown();
    drain();
}

} // namespace

namespace {

TEST(PluginHarness, DrivesOnePluginFromTheCommandLine) {
    const std::string harness = win32testing::programFolder() + "/plugin-harness";
    const std::string clsid = "{9A3C1F52-7B1E-4D2A-9E61-0C5B2F7A4D13}";
    const std::string output = win32testing::machineRoot() + "/harness.out";
    const std::string log = "the log is " + win32testing::machineRoot() + "/logs/plugin-harness.log";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> said = {}; // on its output or errors
    };
    const Case cases[] = {
        {"help", {"--help"}, 0,
         // every command the control window takes, those beside the plugins too
         {"  signin ", "  press TITLE ID ", "  host-records ", "  search TEXT ",
          "  invite ADDRESS ", "  lync COMMAND... ", "  browser ", "3 the runtime could not"}},
        {"whole session",
         {"--clsid", clsid, "TestPlugin.dll", "signin", "press TestPluginWindow 1001", "records",
          "signout", "shutdown"},
         0},
        {"shut down at the end", {"--clsid", clsid, "TestPlugin.dll", "signin"}, 0},
        {"refused command", {"--clsid", clsid, "TestPlugin.dll", "signout"}, 1},
        {"no class id", {"TestPlugin.dll"}, 2, {"no class id given", "  browser "}},
        {"unknown option", {"--fast", "TestPlugin.dll"}, 2, {"unknown option --fast"}},
        {"malformed class id", {"--clsid", "{9A3C1F52}", "TestPlugin.dll"}, 2,
         {"malformed class id {9A3C1F52}"}},
        {"class id not served",
         {"--clsid", "{00000000-1111-2222-3333-444444444444}", "TestPlugin.dll"},
         3,
         {"could not be loaded", "it offers no class {00000000-1111-2222-3333-444444444444}",
          log}},
        {"library that cannot load", {"--clsid", clsid, "NoSuchPlugin.dll"}, 3,
         {"cannot load NoSuchPlugin.dll: The specified module could not be found.", log}},
        {"nothing to send to", {"--send", "state"}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args{"-c", "\"$0\" \"$@\" > '" + output + "' 2>&1", harness};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(win32testing::spawnProgram("/bin/sh", args).wait(), c.exitCode);
        std::ifstream in(output);
        const std::string text{std::istreambuf_iterator<char>(in), {}};
        for (const auto& fragment : c.said)
            EXPECT_NE(text.find(fragment), std::string::npos) << fragment << " not in:\n" << text;
    }
}

} // namespace
