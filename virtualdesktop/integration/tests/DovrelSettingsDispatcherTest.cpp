// The settings dispatcher against the recording stand-in of the settings
// agent in another process, which COM starts with "-Embedding": the three
// calls, an agent that cannot be reached, failing calls, the full queue, a
// stop that runs out of time, and each dispatcher's own readiness.
#include "DovrelSettingsDispatcher.h"
#include "RecorderSupport.h"

#include <gtest/gtest.h>

#include <memory>

using namespace vdtest;

namespace {

// Waits for the dispatcher's thread to end; its exit code, or STILL_ACTIVE.
DWORD exitCodeOf(const DovrelSettingsDispatcher& dispatcher) {
    WaitForSingleObject(dispatcher.thread(), kWaitMs);
    DWORD code = STILL_ACTIVE;
    GetExitCodeThread(dispatcher.thread(), &code);
    return code;
}

TEST(DovrelSettingsDispatcher, TheThreeCallsReachTheAgentThatComStarted) {
    LogCapture log("DovrelCIntegration");
    registerRecorder();
    {
        DovrelSettingsDispatcher dispatcher;
        ASSERT_NE(dispatcher.thread(), nullptr);
        // Posted at once: served once the thread holds the agent's interface.
        EXPECT_TRUE(dispatcher.SendMsgToDispatcher(WM_LOCALE, 1033, nullptr));
        EXPECT_TRUE(dispatcher.onUserAuthenticationStatusChanged("SEP0011caf\xe9", "10.0.0.7"));
        EXPECT_TRUE(dispatcher.SendMsgToDispatcher(WM_SHOW_DEVICE_LIST, 4242, nullptr));
        ASSERT_TRUE(waitForCall("TriggerDovrelSettingsLeftContextMenu 4242"));
    }
    ASSERT_TRUE(waitForCall("released"));
    const auto calls = recordedCalls();
    ASSERT_EQ(calls.size(), 5u);
    EXPECT_EQ(calls[0], "started -Embedding");
    EXPECT_EQ(calls[1], "ChangeLocale 1033");
    EXPECT_EQ(calls[2], "onUserAuthenticationStatusChanged SEP0011caf\xe9|10.0.0.7");
    EXPECT_EQ(calls[3], "TriggerDovrelSettingsLeftContextMenu 4242");
    EXPECT_EQ(calls[4], "released");

    EXPECT_EQ(log.leveled(), (std::vector<std::string>{
                                 "INFO Creating DovrelSettingsDispatcher object",
                                 "INFO DispatcherThread created",
                                 "INFO DispatcherThread ready to receive messages",
                                 "INFO DispatcherThread ready to process messages",
                                 "INFO DispatcherThread received WM_LOCALE: 1033",
                                 "INFO DispatcherThread received WM_SHOW_DEVICE_LIST",
                                 "INFO DispatcherThread is terminating",
                             }));
}

TEST(DovrelSettingsDispatcher, AnAgentThatCannotBeReachedEndsTheThreadWithCodeOne) {
    const struct {
        const char* what;
        std::function<void()> prepare;
        const char* error;
    } cases[] = {
        {"the server program is missing",
         [] { registerLocalServer(std::string(CompatWin32_MachineRoot()) + "/no-such-agent"); },
         "Could not obtain a reference to Dovrel Settings interface. Error: 80080005"},
        {"the server ends at once", [] { registerRecorder("exit"); },
         "Could not obtain a reference to Dovrel Settings interface. Error: 80080005"},
        {"the class is not registered", [] { unregisterSettingsClass(); },
         "Could not obtain a reference to Dovrel Settings interface. Error: 80040154"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        LogCapture log("DovrelCIntegration");
        DovrelSettingsDispatcher dispatcher;
        EXPECT_EQ(exitCodeOf(dispatcher), 1u);
        EXPECT_EQ(errorLines(log), std::vector<std::string>{c.error});
        // Later messages are dropped without a line.
        const size_t lines = log.lines().size();
        EXPECT_FALSE(dispatcher.SendMsgToDispatcher(WM_LOCALE, 1033, nullptr));
        EXPECT_FALSE(dispatcher.onUserAuthenticationStatusChanged("SEP1", "10.0.0.1"));
        EXPECT_EQ(log.lines().size(), lines);
    }
}

TEST(DovrelSettingsDispatcher, MessagesLeftWhenTheAgentCannotBeReachedAreFreed) {
    // The agent is held back until the lists are queued, then ends without
    // offering the class: the thread frees what it finds in its queue (the
    // leak check of the sanitizer build sees any list left).
    RecorderGate gate;
    registerRecorder("wait exit");
    LogCapture log("DovrelCIntegration");
    DovrelSettingsDispatcher dispatcher;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(dispatcher.onUserAuthenticationStatusChanged("SEP" + std::to_string(i),
                                                                 "10.0.0." + std::to_string(i)));
    EXPECT_TRUE(dispatcher.SendMsgToDispatcher(WM_LOCALE, 1031, nullptr));
    gate.open();
    EXPECT_EQ(exitCodeOf(dispatcher), 1u);
    EXPECT_TRUE(recordedMethodCalls().empty());
}

TEST(DovrelSettingsDispatcher, FailingCallsAreLoggedWithTheirResultAndTheLoopGoesOn) {
    registerRecorder("fail");
    LogCapture log("DovrelCIntegration");
    {
        DovrelSettingsDispatcher dispatcher;
        dispatcher.SendMsgToDispatcher(WM_LOCALE, 1036, nullptr);
        dispatcher.SendMsgToDispatcher(WM_SHOW_DEVICE_LIST, 7, nullptr);
        dispatcher.onUserAuthenticationStatusChanged("SEP2", "10.0.0.2");
        ASSERT_TRUE(waitForCall("onUserAuthenticationStatusChanged SEP2|10.0.0.2"));
    }
    ASSERT_TRUE(waitForCall("released"));
    EXPECT_EQ(errorLines(log),
              (std::vector<std::string>{
                  "Error while calling ChangeLocale: 80004005",
                  "Error while calling OpenDovrelSettingsLeftContextMenu: 80004005",
              }));
    EXPECT_EQ(recordedMethodCalls(), (std::vector<std::string>{
                                         "ChangeLocale 1036",
                                         "TriggerDovrelSettingsLeftContextMenu 7",
                                         "onUserAuthenticationStatusChanged SEP2|10.0.0.2",
                                         "released",
                                     }));
}

TEST(DovrelSettingsDispatcher, AFullQueueRefusesPostsAndWhatItHeldIsFreed) {
    // The agent is held back, so nothing leaves the queue until it is full;
    // then it ends without offering the class.
    RecorderGate gate;
    registerRecorder("wait exit");
    LogCapture log("DovrelCIntegration");
    DovrelSettingsDispatcher::Waits waits;
    waits.threadExit = 200;
    DovrelSettingsDispatcher dispatcher(waits);
    int posted = 0;
    while (posted < 20000 &&
           dispatcher.onUserAuthenticationStatusChanged("SEP" + std::to_string(posted), "10.0.0.1"))
        ++posted;
    EXPECT_EQ(posted, 10000);
    EXPECT_FALSE(dispatcher.SendMsgToDispatcher(WM_SHOW_DEVICE_LIST, 1, nullptr));
    dispatcher.stop(); // WM_QUIT_DISPATCHER finds no room either
    gate.open();
    EXPECT_EQ(exitCodeOf(dispatcher), 1u);
    EXPECT_EQ(errorLines(log),
              (std::vector<std::string>{
                  "Error when sending 1027 to DispatcherThread",
                  "Error when sending 1028 to DispatcherThread",
                  "Error when sending WM_QUIT_DISPATCHER to DispatcherThread",
                  "Waiting for the DispatcherThread to exit timed-out.",
                  "Could not obtain a reference to Dovrel Settings interface. Error: 80080005",
              }));
    // The 10,000 lists left in the queue are freed (the leak check of the
    // sanitizer build sees any one left), and so is the refused one.
    EXPECT_TRUE(recordedMethodCalls().empty());
}

TEST(DovrelSettingsDispatcher, AStopThatRunsOutOfTimeLeavesTheThreadToEndOnItsOwn) {
    RecorderGate gate;
    registerRecorder("wait");
    LogCapture log("DovrelCIntegration");
    {
        DovrelSettingsDispatcher::Waits waits;
        waits.threadExit = 100;
        DovrelSettingsDispatcher dispatcher(waits);
        EXPECT_TRUE(dispatcher.SendMsgToDispatcher(WM_LOCALE, 1031, nullptr));
    } // freed while its thread still waits for the agent
    EXPECT_EQ(errorLines(log),
              std::vector<std::string>{"Waiting for the DispatcherThread to exit timed-out."});
    gate.open();
    ASSERT_TRUE(waitForCall("released"));
    EXPECT_EQ(recordedMethodCalls(), (std::vector<std::string>{"ChangeLocale 1031", "released"}));
    EXPECT_TRUE(eventually([&] { return hasLine(log, "DispatcherThread is terminating"); }));
    // What the thread shared with its object goes with the thread.
    EXPECT_TRUE(eventually([] { return !msgQEventExists(); }));
}

TEST(DovrelSettingsDispatcher, EachDispatcherWaitsForItsOwnThreadsQueue) {
    registerRecorder();
    // One object held here keeps the agent running across the dispatchers.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    CLSID settingsClass;
    ASSERT_EQ(CLSIDFromString(L"{FCF9AA41-8CC3-4591-ABA8-D78673144F64}", &settingsClass), S_OK);
    IUnknown* held = nullptr;
    ASSERT_EQ(CoCreateInstance(settingsClass, nullptr, CLSCTX_LOCAL_SERVER, IID_IUnknown,
                               reinterpret_cast<void**>(&held)),
              S_OK);
    LogCapture log("DovrelCIntegration");
    for (int i = 0; i < 10; ++i) {
        SCOPED_TRACE(i);
        DovrelSettingsDispatcher dispatcher;
        // The first message after the start: posted only once this thread's
        // own queue exists, whatever earlier dispatchers did.
        EXPECT_TRUE(
            dispatcher.SendMsgToDispatcher(WM_LOCALE, static_cast<WPARAM>(2000 + i), nullptr));
        // "MsgQEvent" is there for whoever else opens it: manual reset, set.
        HANDLE event = OpenEventW(SYNCHRONIZE, FALSE, L"MsgQEvent");
        ASSERT_NE(event, nullptr);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        EXPECT_EQ(WaitForSingleObject(event, 0), WAIT_OBJECT_0);
        CloseHandle(event);
    }
    EXPECT_TRUE(errorLines(log).empty());
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(waitForCall("ChangeLocale " + std::to_string(2000 + i))) << i;
    // Every dispatcher closed its handle of the event.
    EXPECT_FALSE(msgQEventExists());
    held->Release();
    CoUninitialize();
}

} // namespace
