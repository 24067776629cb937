// The client health watch in the test's process: the agent's COM server on
// a thread of its own as the start-up runs it, a settings stream the test
// drives, and the client's mutex held by the test or by a client process.
#include "AgentProgram.h"

#include "ConfigStore.h"
#include "HealthPollCounter.h"
#include "LogCapture.h"
#include "SettingsServer.h"
#include "SettingsTestSupport.h"

#include <objbase.h>
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using settingstest::describe;
using settingstest::eventually;
using settingstest::pointLocalServerNowhere;

constexpr DWORD kWaitMs = 60000;
const wchar_t kClientMutex[] = L"Local\\KorvaneDovrelCIntegrationProcessRunning";

class HealthWatchTest : public ::testing::Test {
protected:
    void SetUp() override {
        CompatWin32_SetMachineSetting("hklm.writable", "false");
        ASSERT_TRUE(registerDovrelSettingsCOMServer());
        pointLocalServerNowhere();
        g_dovrelSettingsQ = &stream_;
        g_dovrelConfigStore = new ConfigStore(&stream_);
    }
    void TearDown() override {
        healthWatchRunning().store(false);
        if (watch_) {
            EXPECT_EQ(WaitForSingleObject(watch_, kWaitMs), WAIT_OBJECT_0);
            CloseHandle(watch_);
        }
        if (server_) {
            EXPECT_EQ(WaitForSingleObject(server_, kWaitMs), WAIT_OBJECT_0);
            CloseHandle(server_);
        }
        if (clientMutex_)
            CloseHandle(clientMutex_);
        delete g_dovrelConfigStore;
        g_dovrelConfigStore = nullptr;
        g_dovrelSettingsQ = nullptr;
        unregisterDovrelSettingsCOMServer();
        CompatWin32_SetTimeScale(1);
        CompatWin32_SetMachineSetting("hklm.writable", "true");
    }

    // The COM thread and then the watch, as the start-up starts them.
    void startServerAndWatch() {
        HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        server_ = CreateThread(nullptr, 0, DovrelSettingsComThreadProc, ready, 0, nullptr);
        const HANDLE started[] = {ready, server_};
        ASSERT_EQ(WaitForMultipleObjects(2, started, FALSE, kWaitMs), WAIT_OBJECT_0);
        CloseHandle(ready);
        startWatch();
    }
    void startWatch() {
        healthWatchRunning().store(true);
        watch_ = CreateThread(nullptr, 0, UCClientHealthStatusThreadProc, nullptr, 0, nullptr);
        ASSERT_NE(watch_, nullptr);
    }
    DWORD watchExitCode() {
        EXPECT_EQ(WaitForSingleObject(watch_, kWaitMs), WAIT_OBJECT_0);
        DWORD code = 99;
        GetExitCodeThread(watch_, &code);
        return code;
    }
    // The client mutex, held by this thread: the client runs.
    void holdClientMutex() {
        clientMutex_ = CreateMutexW(nullptr, TRUE, kClientMutex);
        ASSERT_NE(clientMutex_, nullptr);
    }
    // Waits until the watch has judged the stream once more with the client
    // mutex open: a judged poll with the stream up, or not yet seen, sets
    // the counter to 0.
    bool nextJudgedPoll() {
        dovrelsettings::healthPollCounter().store(1000);
        return eventually([] { return dovrelsettings::healthPollCounter().load() == 0; });
    }
    std::vector<std::string> counterLines() {
        std::vector<std::string> out;
        for (const std::string& text : log_.texts()) {
            if (text.rfind("Stream not available, counter:  ", 0) == 0)
                out.push_back(text.substr(32));
        }
        return out;
    }
    bool logged(const std::string& text) {
        const auto texts = log_.texts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }

    settingstest::FakeStream stream_;
    HANDLE server_ = nullptr;
    HANDLE watch_ = nullptr;
    HANDLE clientMutex_ = nullptr;
    vdtest::LogCapture log_{"dovrel_settings"};
};

TEST_F(HealthWatchTest, AnEndedClientProcessTellsTheThinClientAndEndsTheServer) {
    stream_.setAvailable(true);
    auto client = win32testing::spawnChild("fakeClient", {"hold"});
    ASSERT_TRUE(eventually([] {
        HANDLE mutex = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kClientMutex);
        if (mutex)
            CloseHandle(mutex);
        return mutex != nullptr;
    }));
    startServerAndWatch();
    ASSERT_TRUE(nextJudgedPoll()); // the watch found the client
    HANDLE release = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\HealthWatchTestClientEnd");
    ASSERT_NE(release, nullptr);
    SetEvent(release);
    CloseHandle(release);
    EXPECT_EQ(client.wait(), 0);

    // The client's mutex is abandoned: nobody is authenticated any more, and
    // the watch's reference was the server's last.
    EXPECT_EQ(watchExitCode(), 0u);
    EXPECT_EQ(describe(stream_.messages()),
              std::vector<std::string>{"auth NOT_AUTHENTICATED   srtp"});
    EXPECT_TRUE(logged("Pellum process was terminated"));
    EXPECT_EQ(WaitForSingleObject(server_, kWaitMs), WAIT_OBJECT_0);
    EXPECT_TRUE(counterLines().empty());
}

TEST_F(HealthWatchTest, AStreamNeverSeenIsNeverCountedAndShutDownEndsTheWatch) {
    holdClientMutex();
    startServerAndWatch();
    for (int poll = 0; poll < 3; ++poll)
        ASSERT_TRUE(nextJudgedPoll());
    EXPECT_TRUE(counterLines().empty());
    // The server stays while the watch holds its reference.
    EXPECT_EQ(WaitForSingleObject(server_, 0), DWORD(WAIT_TIMEOUT));
    healthWatchRunning().store(false);
    EXPECT_EQ(watchExitCode(), 0u);
    EXPECT_TRUE(stream_.messages().empty());
}

TEST_F(HealthWatchTest, TheTwentiethPollWithoutTheSeenStreamEndsTheWatchAndTrafficRestartsTheCount) {
    CompatWin32_SetTimeScale(20);
    stream_.setAvailable(true);
    holdClientMutex();
    startServerAndWatch();
    ASSERT_TRUE(nextJudgedPoll()); // the stream was seen
    stream_.setAvailable(false);
    ASSERT_TRUE(eventually([&] { return counterLines().size() >= 5; }));
    // Device traffic proves the thin client is there.
    dovrelsettings::healthPollCounter().store(0);

    EXPECT_EQ(watchExitCode(), 0u);
    EXPECT_TRUE(logged("HVD has disconnected"));
    const std::vector<std::string> counts = counterLines();
    ASSERT_GE(counts.size(), 24u);
    EXPECT_EQ(counts.front(), "0");
    EXPECT_EQ(counts.back(), "19");
    // The count started again after the traffic (20 lines without it): the
    // last 19 lines count 1 to 19 without a gap.
    for (size_t k = 1; k < 20; ++k)
        EXPECT_EQ(counts[counts.size() - 20 + k], std::to_string(k));
    // A thin client that went away is told nothing.
    EXPECT_TRUE(stream_.messages().empty());
    EXPECT_EQ(WaitForSingleObject(server_, kWaitMs), WAIT_OBJECT_0);
}

TEST_F(HealthWatchTest, WithoutTheClientMutexTheStreamIsNotJudgedAndShutDownEndsTheWaiting) {
    CompatWin32_SetTimeScale(20);
    stream_.setAvailable(true);
    startServerAndWatch();
    stream_.setAvailable(false);
    dovrelsettings::healthPollCounter().store(1000);
    // Many polls' worth of waiting for the client judge nothing.
    Sleep(30 * 500);
    EXPECT_EQ(dovrelsettings::healthPollCounter().load(), 1000);
    EXPECT_TRUE(counterLines().empty());
    healthWatchRunning().store(false);
    EXPECT_EQ(watchExitCode(), 0u);
    dovrelsettings::healthPollCounter().store(0);
}

TEST_F(HealthWatchTest, WithoutAServerReferenceTheWatchEndsWithTwelve) {
    startWatch(); // no class object in the process, and no program to start
    EXPECT_EQ(watchExitCode(), 12u);
    const auto texts = log_.texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& text) {
        return text.rfind("Could not secure a reference to Dovrel Settings interface. Error: ", 0) ==
               0;
    }));
}

} // namespace

// A client process: takes the client mutex, never releases it, and ends
// when the test says so.
WIN32_TEST_CHILD(fakeClient) {
    HANDLE end = CreateEventW(nullptr, TRUE, FALSE, L"Local\\HealthWatchTestClientEnd");
    HANDLE mutex = CreateMutexW(nullptr, TRUE, kClientMutex);
    if (!end || !mutex)
        return 1;
    return WaitForSingleObject(end, 120000) == WAIT_OBJECT_0 ? 0 : 2;
}
