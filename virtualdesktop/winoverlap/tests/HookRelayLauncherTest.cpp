// The start of the hook programs: which programs run after the launch, with
// the WOW64 answer yes, no and absent, programs that end early, and programs
// that cannot be started.
#include <windows.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "HookPrograms.h"
#include "HookRelayLauncher.h"

namespace {

using overlaptest::HookFolder;
using winoverlap::HookRelayLauncher;
using Names = std::vector<std::string>;

const char kX32[] = "x32HookRelay.exe";
const char kX64[] = "x64HookRelay.exe";

// Absent hides the IsWow64Process export, so the launcher cannot ask at all.
enum class Wow64 { Yes, No, Absent };

// Sets the machine's answer for this process, as the launcher will find it.
void answerWow64(Wow64 answer) {
    // Both the export's visibility and the setting are applied on each call, so each answer fully
    // replaces the one before. Under Absent the setting is "false" but cannot be reached.
    CompatWin32_HideSystemExport("IsWow64Process", answer == Wow64::Absent);
    CompatWin32_SetMachineSetting("windows.wow64", answer == Wow64::Yes ? "true" : "false");
}

class HookRelayLauncherTest : public ::testing::Test {
protected:
    // Restores the 32-bit answer with the export visible, so no test's answer carries into the
    // next.
    void TearDown() override { answerWow64(Wow64::No); }

    // A launcher whose waits are only recorded.
    std::unique_ptr<HookRelayLauncher> launcherFor(const HookFolder& folder) {
        // The wait records its delay and returns true, meaning it was not stopped, so launches run
        // with no real delay. A wait that returns false stops the launch, as in
        // AStoppedLaunchEndsAtTheWaitThatWasStopped.
        return std::make_unique<HookRelayLauncher>(folder.widePath(), [this](DWORD ms) {
            sleeps.push_back(ms);
            return true;
        });
    }

    // The delays the launcher asked for, in order. Cleared before each case.
    std::vector<DWORD> sleeps;
};

// The waits of a launch whose program never appears: one retry delay after each failed pass except
// the last. The launcher gives up after the last with no finishing wait.
std::vector<DWORD> failedPassesThenGivingUp() {
    return std::vector<DWORD>(HookRelayLauncher::kMaxFailedPasses - 1,
                              HookRelayLauncher::kRetryDelayMs);
}

TEST_F(HookRelayLauncherTest, TheProgramsThatRunAfterALaunch) {
    // The only wait of a launch whose programs all start on the first pass.
    const std::vector<DWORD> finished = {HookRelayLauncher::kFinishDelayMs};
    struct Case {
        const char* what;
        Wow64 wow64;
        bool x32Installed, x64Installed;
        Names starts;
        std::vector<DWORD> sleeps;
    } cases[] = {
        {"64-bit Windows: both programs, once each",
         Wow64::Yes,
         true,
         true,
         {kX32, kX64},
         finished},
        {"32-bit Windows: the 32-bit program, once", Wow64::No, true, true, {kX32}, finished},
        {"no IsWow64Process: as on 32-bit Windows", Wow64::Absent, true, true, {kX32}, finished},
        {"64-bit Windows, no programs: retried, then given up",
         Wow64::Yes,
         false,
         false,
         {},
         failedPassesThenGivingUp()},
        {"32-bit Windows, no program: retried, then given up",
         Wow64::No,
         false,
         true,
         {},
         failedPassesThenGivingUp()},
        {"64-bit Windows, no 64-bit program: the 32-bit one runs, the other is retried",
         Wow64::Yes,
         true,
         false,
         {kX32},
         failedPassesThenGivingUp()},
    };
    // Each case gets a fresh folder, so no starts logged by one case can show up in another. The
    // folder's destructor ends that case's fakes.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HookFolder folder;
        if (c.x32Installed)
            folder.install(kX32);
        if (c.x64Installed)
            folder.install(kX64);
        answerWow64(c.wow64);
        sleeps.clear();
        // run() is expected to return false in every case, whether or not programs started, so
        // only the logged starts and the waits tell the cases apart. The launcher is destroyed
        // right after.
        EXPECT_FALSE(launcherFor(folder)->run());
        EXPECT_EQ(c.starts, folder.starts());
        EXPECT_EQ(c.sleeps, sleeps);
    }
}

TEST_F(HookRelayLauncherTest, ProgramsThatEndedBeforeThePassAreStartedAgainOnce) {
    HookFolder folder;
    // Both fakes end at once, so by the time of the pass both programs have ended.
    folder.install(kX32, /*exits=*/true);
    folder.install(kX64, /*exits=*/true);
    answerWow64(Wow64::Yes);
    auto launcher = launcherFor(folder);
    launcher->startFirst();
    const DWORD first32 = launcher->processId(HookRelayLauncher::kProgram32);
    const DWORD first64 = launcher->processId(HookRelayLauncher::kProgram64);
    ASSERT_NE(0u, first32);
    ASSERT_NE(0u, first64);
    // Waiting on each process handle before pass() makes sure both have really ended, so the pass
    // does not race the fakes' exits.
    for (auto program : {HookRelayLauncher::kProgram32, HookRelayLauncher::kProgram64}) {
        HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, launcher->processId(program));
        ASSERT_NE(nullptr, process);
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process, 60000));
        CloseHandle(process);
        EXPECT_TRUE(launcher->hasEnded(program));
    }
    EXPECT_EQ(HookRelayLauncher::kFinished, launcher->pass());
    EXPECT_NE(first32, launcher->processId(HookRelayLauncher::kProgram32));
    EXPECT_NE(first64, launcher->processId(HookRelayLauncher::kProgram64));
    // The launcher is no watchdog: the second starts end too, and stay ended.
    EXPECT_EQ((Names{kX32, kX32, kX64, kX64}), folder.startsOnce(4));
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(HookRelayLauncherTest, ProgramsStillRunningAtThePassAreLeftAlone) {
    HookFolder folder;
    folder.install(kX32);
    folder.install(kX64);
    answerWow64(Wow64::Yes);
    auto launcher = launcherFor(folder);
    launcher->startFirst();
    // These fakes stay running, so the pass finds them alive and starts nothing more: still only
    // two starts.
    EXPECT_FALSE(launcher->hasEnded(HookRelayLauncher::kProgram32));
    EXPECT_FALSE(launcher->hasEnded(HookRelayLauncher::kProgram64));
    EXPECT_EQ(HookRelayLauncher::kFinished, launcher->pass());
    EXPECT_EQ((Names{kX32, kX64}), folder.starts());
}

TEST_F(HookRelayLauncherTest, AProgramThatAppearsWhileRetryingIsStarted) {
    HookFolder folder;
    answerWow64(Wow64::No);
    HookRelayLauncher launcher(folder.widePath(), [&](DWORD ms) {
        sleeps.push_back(ms);
        // Installed during the third wait. The next pass finds the program, and the last recorded
        // wait follows that successful start.
        if (sleeps.size() == 3)
            folder.install(kX32); // the installer has put it in place by now
        return true;
    });
    EXPECT_FALSE(launcher.run());
    EXPECT_EQ((std::vector<DWORD>{1000, 1000, 1000, 2500}), sleeps);
    EXPECT_EQ(Names{kX32}, folder.starts());
}

TEST_F(HookRelayLauncherTest, AStoppedLaunchEndsAtTheWaitThatWasStopped) {
    HookFolder folder; // empty: every start fails
    answerWow64(Wow64::No);
    HookRelayLauncher launcher(folder.widePath(), [&](DWORD ms) {
        sleeps.push_back(ms);
        if (sleeps.size() == 2)
            folder.install(kX32); // too late: this wait is the one stopped
        // The second wait returns false, which stops the launch at once. The program put in during
        // that wait is never started, and no further waits follow.
        return sleeps.size() < 2;
    });
    EXPECT_FALSE(launcher.run());
    EXPECT_EQ((std::vector<DWORD>{1000, 1000}), sleeps);
    EXPECT_TRUE(folder.starts().empty());
}

TEST_F(HookRelayLauncherTest, TheWow64AnswerIsAskedAtEachUse) {
    answerWow64(Wow64::Yes);
    // The answer is read at each call, not kept: each change of the setting shows in the next
    // result.
    EXPECT_TRUE(HookRelayLauncher::underWow64());
    answerWow64(Wow64::Absent);
    EXPECT_FALSE(HookRelayLauncher::underWow64());
    answerWow64(Wow64::No);
    EXPECT_FALSE(HookRelayLauncher::underWow64());
    // Under WOW64 once the pass looks: the 64-bit program is started then.
    HookFolder folder;
    folder.install(kX32);
    folder.install(kX64);
    auto launcher = launcherFor(folder);
    // Started under the answer No, so only the 32-bit program runs. The answer turns Yes before
    // pass(), which then starts the 64-bit one.
    launcher->startFirst();
    answerWow64(Wow64::Yes);
    EXPECT_EQ(HookRelayLauncher::kFinished, launcher->pass());
    EXPECT_EQ((Names{kX32, kX64}), folder.startsOnce(2));
}

} // namespace
