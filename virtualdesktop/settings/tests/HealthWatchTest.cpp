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
#include <functional>
#include <initializer_list>
#include <map>
#include <ostream>
#include <string>
#include <utility>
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
        startServer();
        startWatch();
    }
    void startServer() {
        HANDLE ready = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        server_ = CreateThread(nullptr, 0, DovrelSettingsComThreadProc, ready, 0, nullptr);
        const HANDLE started[] = {ready, server_};
        ASSERT_EQ(WaitForMultipleObjects(2, started, FALSE, kWaitMs), WAIT_OBJECT_0);
        CloseHandle(ready);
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

// In scaled real time; device traffic that restarts the count is in the
// virtual-clock table below, where its moment is certain.
TEST_F(HealthWatchTest, TheTwentiethPollWithoutTheSeenStreamEndsTheWatch) {
    CompatWin32_SetTimeScale(20);
    stream_.setAvailable(true);
    holdClientMutex();
    startServerAndWatch();
    ASSERT_TRUE(nextJudgedPoll()); // the stream was seen
    stream_.setAvailable(false);

    EXPECT_EQ(watchExitCode(), 0u);
    EXPECT_TRUE(logged("HVD has disconnected"));
    std::vector<std::string> expected;
    for (int k = 0; k < 20; ++k)
        expected.push_back(std::to_string(k));
    EXPECT_EQ(counterLines(), expected);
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
    // The failure's HRESULT in hexadecimal: its eight digits, a failure's
    // first one 8.
    const std::string prefix = "Could not secure a reference to Dovrel Settings interface. Error: ";
    const auto texts = log_.texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
        const std::string code = text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : "";
        return code.size() == 8 && code[0] == '8' &&
               code.find_first_not_of("0123456789abcdef") == std::string::npos;
    })) << ::testing::PrintToString(texts);
}

// Virtual time for a watch run on the test's thread: its waits and pauses
// move the time on (in milliseconds from the watch's start), and what the
// test scheduled happens when the time reaches it. The client's mutex is
// a real one; whether the client has ended is the clock's to say, as a
// wait on a mutex this thread made would find it its own.
class VirtualClock : public HealthWatchClock {
public:
    static constexpr DWORD kLimitMs = 10 * 60 * 1000;

    void at(DWORD time, std::function<void()> event) { events_.emplace(time, std::move(event)); }
    // From now on, waits on the client's mutex find it abandoned.
    void endClient() { clientEnded_ = true; }

    DWORD now() const { return now_; }
    // When each wait on the client's mutex began, and each pause.
    const std::vector<DWORD>& waits() const { return waits_; }
    const std::vector<DWORD>& pauses() const { return pauses_; }
    // A watch still running at the limit is stopped: the test fails instead of hanging.
    bool overran() const { return overran_; }

    DWORD wait(HANDLE, DWORD milliseconds) override {
        waits_.push_back(now_);
        advance(milliseconds, true);
        return clientEnded_ ? WAIT_ABANDONED : WAIT_TIMEOUT;
    }
    void sleep(DWORD milliseconds) override {
        pauses_.push_back(now_);
        advance(milliseconds, false);
    }

private:
    // Runs the events due within `milliseconds`; a wait ends early, at the
    // client's end.
    void advance(DWORD milliseconds, bool untilClientEnds) {
        const DWORD deadline = now_ + milliseconds;
        auto over = [&] { return untilClientEnds && clientEnded_; };
        while (!over() && !events_.empty() && events_.begin()->first <= deadline) {
            auto event = events_.extract(events_.begin());
            now_ = std::max(now_, event.key());
            event.mapped()();
        }
        if (!over())
            now_ = deadline;
        if (now_ > kLimitMs && !overran_) {
            overran_ = true;
            healthWatchRunning().store(false);
        }
    }

    DWORD now_ = 0;
    std::multimap<DWORD, std::function<void()>> events_;
    bool clientEnded_ = false;
    std::vector<DWORD> waits_, pauses_;
    bool overran_ = false;
};

// The watch in virtual time on the test's thread, beside the COM server.
class HealthWatchTimeTest : public HealthWatchTest {
protected:
    void SetUp() override {
        HealthWatchTest::SetUp();
        dovrelsettings::healthPollCounter().store(0);
        startServer();
    }
    // The client process as the watch sees it: its mutex comes and goes.
    void startClient() {
        clientMutex_ = CreateMutexW(nullptr, FALSE, kClientMutex);
        ASSERT_NE(clientMutex_, nullptr);
    }
    void endClient() {
        clock_.endClient();
        CloseHandle(clientMutex_);
        clientMutex_ = nullptr;
    }
    // Runs the watch until it ends; the virtual time it ended at.
    DWORD runWatch() {
        healthWatchRunning().store(true);
        exitCode_ = watchClientHealth(clock_);
        EXPECT_FALSE(clock_.overran());
        return clock_.now();
    }
    // The watch released its server reference, the server's last.
    bool serverEnded() { return WaitForSingleObject(server_, kWaitMs) == WAIT_OBJECT_0; }
    // Each wait begins one poll (a 100 ms wait and a 500 ms pause) after
    // the one before.
    void expectPollsEvery600Ms() {
        const std::vector<DWORD>& waits = clock_.waits();
        for (size_t i = 1; i < waits.size(); ++i)
            EXPECT_EQ(waits[i] - waits[i - 1], 600u) << "wait " << i;
    }

    VirtualClock clock_;
    DWORD exitCode_ = 99;
};

// With the client there from the start, the watch opens its mutex at 0,
// waits at 500 + 600k and judges the stream at 600 (k + 1). The stream,
// seen at first, goes at 2,900: the poll at 3,000 is the first without it.
struct CountCase {
    const char* name;
    // What proves the thin client is there, once, after ten polls without
    // the stream; nothing for none.
    std::function<void(VirtualClock&, settingstest::FakeStream&)> proof;
    DWORD endsAt;
    std::vector<std::string> counts;
};

void PrintTo(const CountCase& c, std::ostream* os) {
    *os << c.name;
}

std::vector<std::string> counts(std::initializer_list<std::pair<int, int>> runs) {
    std::vector<std::string> out;
    for (auto [from, to] : runs) {
        for (int k = from; k <= to; ++k)
            out.push_back(std::to_string(k));
    }
    return out;
}

const CountCase kCountCases[] = {
    // 3,000 + 19 polls of 600 ms: about 12 seconds.
    {"NothingInBetween", nullptr, 3000 + 19 * 600, counts({{0, 19}})},
    {"DeviceTraffic",
     [](VirtualClock& clock, settingstest::FakeStream&) {
         clock.at(8700, [] { dovrelsettings::healthPollCounter().store(0); });
     },
     9000 + 19 * 600, counts({{0, 9}, {0, 19}})},
    {"OnePollWithTheStream",
     [](VirtualClock& clock, settingstest::FakeStream& stream) {
         clock.at(8700, [&stream] { stream.setAvailable(true); });
         clock.at(9100, [&stream] { stream.setAvailable(false); });
     },
     9600 + 19 * 600, counts({{0, 9}, {0, 19}})},
};

class HealthWatchCountTest : public HealthWatchTimeTest,
                             public ::testing::WithParamInterface<CountCase> {};

TEST_P(HealthWatchCountTest, TheTwentiethPollWithoutTheSeenStreamEndsTheWatch) {
    const CountCase& c = GetParam();
    stream_.setAvailable(true);
    startClient();
    clock_.at(2900, [this] { stream_.setAvailable(false); });
    if (c.proof)
        c.proof(clock_, stream_);

    EXPECT_EQ(runWatch(), c.endsAt);
    EXPECT_EQ(exitCode_, 0u);
    EXPECT_EQ(counterLines(), c.counts);
    EXPECT_TRUE(logged("HVD has disconnected"));
    expectPollsEvery600Ms();
    EXPECT_TRUE(stream_.messages().empty()); // a thin client that went is told nothing
    EXPECT_TRUE(serverEnded());
}

INSTANTIATE_TEST_SUITE_P(WhatRestartsTheCount, HealthWatchCountTest,
                         ::testing::ValuesIn(kCountCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Waits begin at 500 + 600k: 4,100 to 4,200 is a wait, 4,200 to 4,700 a pause.
struct ClientEndCase {
    const char* name;
    DWORD clientEnds, watchEnds;
};
void PrintTo(const ClientEndCase& c, std::ostream* os) {
    *os << c.name;
}
const ClientEndCase kClientEndCases[] = {
    {"DuringAPauseTheNextWaitFindsIt", 4450, 4700},
    {"DuringAWaitAtOnce", 4150, 4150},
};

class HealthWatchClientEndTest : public HealthWatchTimeTest,
                                 public ::testing::WithParamInterface<ClientEndCase> {};

TEST_P(HealthWatchClientEndTest, TheClientsEndIsNoticedWithinAPollAndTellsTheThinClient) {
    stream_.setAvailable(true);
    startClient();
    clock_.at(GetParam().clientEnds, [this] { endClient(); });

    EXPECT_EQ(runWatch(), GetParam().watchEnds);
    EXPECT_EQ(exitCode_, 0u);
    EXPECT_TRUE(logged("Pellum process was terminated"));
    EXPECT_EQ(describe(stream_.messages()),
              std::vector<std::string>{"auth NOT_AUTHENTICATED   srtp"});
    expectPollsEvery600Ms();
    EXPECT_TRUE(counterLines().empty());
    EXPECT_TRUE(serverEnded());
}

INSTANTIATE_TEST_SUITE_P(WhenTheClientEnds, HealthWatchClientEndTest,
                         ::testing::ValuesIn(kClientEndCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(HealthWatchTimeTest, AStreamNeverSeenIsNeverCountedAndShutDownEndsTheWatchWithinAPoll) {
    startClient();
    clock_.at(60000, [] { healthWatchRunning().store(false); });
    // Polls begin at 500 + 600k: the first after 60,000 is at 60,500.
    EXPECT_EQ(runWatch(), 60500u);
    EXPECT_EQ(exitCode_, 0u);
    EXPECT_EQ(clock_.waits().size(), 100u);
    expectPollsEvery600Ms();
    EXPECT_TRUE(counterLines().empty());
    EXPECT_TRUE(stream_.messages().empty());
    EXPECT_TRUE(serverEnded());
}

// A client that ended before the watch first looked for its mutex cannot be
// told from one that has not started yet: the watch keeps looking for it
// every 500 ms and never judges the stream, however long the thin client
// stays away, until the agent is shut down.
TEST_F(HealthWatchTimeTest, WithoutTheClientsMutexTheWatchLooksForItAndNeverJudgesTheStream) {
    startClient();
    endClient(); // before the watch starts: the mutex is gone
    stream_.setAvailable(true);
    clock_.at(1000, [this] { stream_.setAvailable(false); });
    dovrelsettings::healthPollCounter().store(1000);
    clock_.at(60000, [] { healthWatchRunning().store(false); });

    EXPECT_EQ(runWatch(), 60000u);
    EXPECT_EQ(exitCode_, 0u);
    EXPECT_TRUE(clock_.waits().empty());
    const std::vector<DWORD>& pauses = clock_.pauses();
    ASSERT_EQ(pauses.size(), 120u);
    for (size_t i = 0; i < pauses.size(); ++i)
        EXPECT_EQ(pauses[i], 500 * i);
    EXPECT_EQ(dovrelsettings::healthPollCounter().load(), 1000);
    EXPECT_TRUE(counterLines().empty());
    EXPECT_TRUE(serverEnded());
    dovrelsettings::healthPollCounter().store(0);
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
