// The processes of a session: who counts as first (and so clears the HWND
// table and starts the hook programs), the PID table they share, processes
// that end without taking themselves out, and table mutexes abandoned by a
// process that ended holding them.
#include <windows.h>
#include <win32_testing.h>

#include <algorithm>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "OverlapTesting.h"
#include "WinOverlapImpl.h"

namespace {

using namespace overlaptest;
using winoverlap::WinOverlapImpl;

// Folders passed to the launch hook, in order, kept at namespace scope because the hook is a plain
// function. Cleared before each check.
std::vector<std::wstring> launches;

void recordLaunch(const std::wstring& folder) {
    launches.push_back(folder);
}

// The ids recorded in the PID table, in order of value.
std::vector<int64_t> recordedIds(const TableView& pids) {
    // Value 0 of the PID table is the count, and values 1 to 29 are process ids, with 0 marking an
    // empty slot: the 240-byte table holds exactly these 30 eight-byte values.
    std::vector<int64_t> ids;
    for (size_t slot = 1; slot <= 29; ++slot) {
        if (pids.value(slot) != 0)
            ids.push_back(pids.value(slot));
    }
    // Sorted so that checks do not depend on which slot a process took.
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::vector<int64_t> sorted(std::vector<int64_t> ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Each case writes the tables as earlier processes might have left them, then checks whether a new
// instance is first, whether it launches, and the PID table while the instance lives and after it
// goes.
TEST(FirstProcess, RulesOnTablesLeftByOthers) {
    // Processes that run for the test, and the id of one that has ended.
    std::vector<win32testing::Process> running;
    std::vector<int64_t> live;
    for (int i = 0; i < 29; ++i) {
        // Each sleeper is a live process whose pid counts as running for the whole test. 29 of
        // them fill every id slot in the full-table case.
        running.push_back(win32testing::spawnProgram("/bin/sleep", {"120"}));
        live.push_back(running.back().pid());
    }
    auto ended = win32testing::spawnProgram("/bin/true");
    // Once /bin/true has been waited for, its pid belongs to a process that has ended.
    ASSERT_EQ(0, ended.wait());
    const int64_t self = GetCurrentProcessId();
    const std::vector<int64_t> live28(live.begin(), live.begin() + 28);
    auto with = [](std::vector<int64_t> ids, int64_t id) {
        ids.push_back(id);
        return ids;
    };

    struct Case {
        const char* what;
        int64_t count;
        std::vector<int64_t> ids;
        bool first;
        std::vector<int64_t> idsWhileAlive;
    } cases[] = {
        {"nothing recorded", 0, {}, true, {self}},
        {"another process runs", 1, {live[0]}, false, {live[0], self}},
        {"a process that ended without taking itself out", 1, {ended.pid()}, true, {self}},
        {"an earlier process with this id", 1, {self}, true, {self}},
        {"a count out of step with the ids", 7, {live[0]}, false, {live[0], self}},
        {"a negative count", -3, {}, true, {self}},
        {"a value no process id can have", 1, {-5}, true, {self}},
        {"29 processes run: this one is not recorded", 29, live, false, live},
        {"28 run and one ended: its place is taken", 29, with(live28, ended.pid()), false,
         with(live28, self)},
    };
    // The 640-byte HWND table is 80 values, or 20 entries of four fields. Holding both views
    // across the cases keeps the named mappings, and the values written into them, in place
    // between instances.
    TableView pids(kPidMapping, 240), hwnds(kHwndMapping, 640);
    ASSERT_TRUE(pids.valid() && hwnds.valid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pids.clear();
        pids.set(0, c.count);
        for (size_t i = 0; i < c.ids.size(); ++i)
            pids.set(1 + i, c.ids[i]);
        hwnds.clear();
        // A stale entry left by an earlier process. Only a first process clears the HWND table, so
        // entry 3's window reads 0 after a first and 0x5000 otherwise.
        hwnds.set(field(3, 0), 0x5000); // an entry an earlier process left
        hwnds.set(field(3, 1), 0x5002);
        launches.clear();
        {
            // The inner scope destroys the instance before the checks that follow it.
            WinOverlapImpl overlap(L"C:\\Hooks", &recordLaunch);
            EXPECT_EQ(c.first, overlap.isFirstProcess());
            EXPECT_EQ(c.first ? std::vector<std::wstring>{L"C:\\Hooks"}
                              : std::vector<std::wstring>{},
                      launches);
            EXPECT_EQ(sorted(c.idsWhileAlive), recordedIds(pids));
            EXPECT_EQ(int64_t(c.idsWhileAlive.size()), pids.value(0));
            EXPECT_EQ(c.first ? 0 : 0x5000, hwnds.value(field(3, 0)));
        }
        // Destruction removes only this process's own id. Others stay, and the count is set to the
        // number that remain.
        std::vector<int64_t> after = c.idsWhileAlive;
        after.erase(std::remove(after.begin(), after.end(), self), after.end());
        EXPECT_EQ(sorted(after), recordedIds(pids));
        EXPECT_EQ(int64_t(after.size()), pids.value(0));
    }
}

TEST(FirstProcess, InstancesOfOneProcessCountAsOneProcess) {
    TableView pids(kPidMapping, 240);
    launches.clear();
    // Two instances in one process share a single PID record and a single launch. The id stays
    // until the last of them is destroyed.
    auto first = std::make_unique<WinOverlapImpl>(L"hooks", &recordLaunch);
    auto second = std::make_unique<WinOverlapImpl>(L"hooks", &recordLaunch);
    EXPECT_TRUE(first->isFirstProcess());
    EXPECT_FALSE(second->isFirstProcess());
    EXPECT_EQ(1u, launches.size());
    EXPECT_EQ(1, pids.value(0));
    first.reset();
    EXPECT_EQ(std::vector<int64_t>{GetCurrentProcessId()}, recordedIds(pids));
    second.reset();
    EXPECT_EQ(0, pids.value(0));
    EXPECT_TRUE(recordedIds(pids).empty());
    // With none left, the next instance is the first again.
    WinOverlapImpl again(L"hooks", &recordLaunch);
    EXPECT_TRUE(again.isFirstProcess());
}

// Makes an instance and ends without destroying it, as a process that
// crashes does: exit code 10 when it was the first.
WIN32_TEST_CHILD(endWithInstance) {
    // Leaked on purpose: no destructor runs, so the child's id stays in the PID table after it
    // ends.
    auto* overlap = new WinOverlapImpl(L"hooks", nullptr);
    return overlap->isFirstProcess() ? 10 : 11;
}

TEST(FirstProcess, AProcessThatEndedWithItsInstanceDoesNotStayFirst) {
    ASSERT_EQ(10, win32testing::spawnChild("endWithInstance").wait());
    // The second child is also first, because the id the first child left belongs to a process
    // that has ended.
    ASSERT_EQ(10, win32testing::spawnChild("endWithInstance").wait());
    launches.clear();
    // This process is first as well, and its id replaces both stale ones, leaving a count of 1.
    WinOverlapImpl overlap(L"hooks", &recordLaunch);
    EXPECT_TRUE(overlap.isFirstProcess());
    EXPECT_EQ(1u, launches.size());
    TableView pids(kPidMapping, 240);
    EXPECT_EQ(std::vector<int64_t>{GetCurrentProcessId()}, recordedIds(pids));
    EXPECT_EQ(1, pids.value(0));
}

// A probe: makes an instance, says so on the semaphore args[0], keeps it
// until the event args[1] is set; exit code 10 when it was the first.
WIN32_TEST_CHILD(probe) {
    std::wstring ready(args[0].begin(), args[0].end()), release(args[1].begin(), args[1].end());
    HANDLE readySemaphore = OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, ready.c_str());
    HANDLE releaseEvent = OpenEventW(SYNCHRONIZE, FALSE, release.c_str());
    if (!readySemaphore || !releaseEvent)
        return 1;
    bool first;
    {
        WinOverlapImpl overlap(L"hooks", nullptr);
        first = overlap.isFirstProcess();
        // Signals while still holding the instance, so the parent sees every probe recorded at
        // once.
        ReleaseSemaphore(readySemaphore, 1, nullptr);
        // Exit code 2 when the release never comes within two minutes.
        if (WaitForSingleObject(releaseEvent, 120000) != WAIT_OBJECT_0)
            return 2;
    }
    return first ? 10 : 11;
}

TEST(FirstProcess, OfProcessesStartingTogetherExactlyOneIsFirst) {
    constexpr int kProbes = 6;
    // Starts at 0 and each probe releases it once, so six waits return only when all six probes
    // hold instances.
    HANDLE ready = CreateSemaphoreW(nullptr, 0, kProbes, L"Local\\OverlapProbesReady");
    // Manual reset, so a single SetEvent releases every probe.
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"Local\\OverlapProbesRelease");
    ASSERT_TRUE(ready && release);
    std::vector<win32testing::Process> probes;
    for (int i = 0; i < kProbes; ++i)
        probes.push_back(win32testing::spawnChild(
            "probe", {"Local\\OverlapProbesReady", "Local\\OverlapProbesRelease"}));
    for (int i = 0; i < kProbes; ++i)
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(ready, 120000)) << i;
    TableView pids(kPidMapping, 240);
    std::vector<int64_t> ids;
    for (auto& probe : probes)
        ids.push_back(probe.pid());
    EXPECT_EQ(sorted(ids), recordedIds(pids));
    EXPECT_EQ(kProbes, pids.value(0));
    SetEvent(release);
    int firsts = 0;
    for (auto& probe : probes) {
        const int code = probe.wait();
        EXPECT_TRUE(code == 10 || code == 11) << code;
        firsts += code == 10;
    }
    // Of processes that all overlap, exactly one reports being first, and the table is empty once
    // all have ended.
    EXPECT_EQ(1, firsts);
    EXPECT_TRUE(recordedIds(pids).empty());
    EXPECT_EQ(0, pids.value(0));
    CloseHandle(ready);
    CloseHandle(release);
}

// Takes the named mutexes args and ends holding them.
WIN32_TEST_CHILD(abandonMutexes) {
    for (const std::string& name : args) {
        std::wstring wide(name.begin(), name.end());
        // Opens the existing mutex when the name is already taken. Returning without a release
        // leaves each mutex abandoned when the child ends.
        HANDLE mutex = CreateMutexW(nullptr, FALSE, wide.c_str());
        const DWORD taken = mutex ? WaitForSingleObject(mutex, 60000) : WAIT_FAILED;
        // WAIT_ABANDONED is accepted because an earlier child may have left the mutex abandoned.
        if (taken != WAIT_OBJECT_0 && taken != WAIT_ABANDONED)
            return 1;
    }
    return 0;
}

TEST(TableMutexes, OnesAbandonedByAnEndedProcessAreTakenByTheNextOperation) {
    // These are the same names as kHwndMutex and kPidMutex, as narrow strings so they can be
    // passed as child arguments.
    const std::string hwndMutex = "HWNDMutex{62B7E648-B83E-4A01-9C26-F38CC53644E0}";
    const std::string pidMutex = "PIDMutex{62B7E648-B83E-4A01-9C26-F38CC53644E0}";
    // The mutexes are abandoned before any instance exists. Construction must still take them.
    ASSERT_EQ(0, win32testing::spawnChild("abandonMutexes", {hwndMutex, pidMutex}).wait());
    // Construction takes PIDMutex and, as the first, HWNDMutex.
    launches.clear();
    auto overlap = std::make_unique<WinOverlapImpl>(L"hooks", &recordLaunch);
    EXPECT_TRUE(overlap->isFirstProcess());
    TableView pids(kPidMapping, 240);
    EXPECT_EQ(std::vector<int64_t>{GetCurrentProcessId()}, recordedIds(pids));
    // Abandoned again while the instance lives.
    ASSERT_EQ(0, win32testing::spawnChild("abandonMutexes", {hwndMutex, pidMutex}).wait());
    EXPECT_TRUE(overlap->registerWindow(fakeWindow(0x20000)));
    ASSERT_EQ(0, win32testing::spawnChild("abandonMutexes", {hwndMutex}).wait());
    EXPECT_TRUE(overlap->unregisterWindow(fakeWindow(0x20000)));
    ASSERT_EQ(0, win32testing::spawnChild("abandonMutexes", {pidMutex}).wait());
    overlap.reset();
    EXPECT_TRUE(recordedIds(pids).empty());
}

TEST(TableMutexes, AHeldMutexMakesOperationsGiveUpNotHang) {
    auto overlap = std::make_unique<WinOverlapImpl>(L"hooks", nullptr);
    TableView table(kHwndMapping, 640);
    // A peer holds HWNDMutex on another thread for longer than an operation waits.
    HANDLE taken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread peer([&] {
        HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, kHwndMutex);
        WaitForSingleObject(mutex, INFINITE);
        SetEvent(taken);
        // Holds the mutex until the test is done, or at most two minutes.
        WaitForSingleObject(done, 120000);
        ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    // Registration is attempted only once the peer surely owns the mutex.
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(taken, 60000));
    // Registration gives up and returns false instead of blocking, and entry 0's window field
    // stays 0.
    EXPECT_FALSE(overlap->registerWindow(fakeWindow(0x20000)));
    EXPECT_EQ(0, table.value(field(0, 0)));
    SetEvent(done);
    peer.join();
    // Once the peer has released the mutex, the same registration succeeds.
    EXPECT_TRUE(overlap->registerWindow(fakeWindow(0x20000)));
    CloseHandle(taken);
    CloseHandle(done);
}

} // namespace
