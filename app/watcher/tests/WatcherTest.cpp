// The watcher's passes in virtual time: a world of fakes (clock, process
// table, registry, launcher) in which the test's thread is the poll and
// drives the time; helper threads sleep until the virtual time reaches
// their deadline, and the main program runs until the test ends it.
#include "Watcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace ostwick::watcher {
namespace {

const std::wstring kInstallDir = L"C:\\Program Files\\Korvane\\Ostwick\\";
const std::wstring kProgram = kInstallDir + L"Ostwick.exe";

class World : public Clock, public ProcessTable, public Registry, public Launcher {
public:
    ~World() override { finish(); }

    // --- what the watcher sees --------------------------------------------

    void sleep(DWORD milliseconds) override {
        std::unique_lock lock(mutex_);
        if (std::this_thread::get_id() == poll_) {
            advanceLocked(lock, milliseconds);
            return;
        }
        uint64_t deadline = now_ + milliseconds;
        sleepers_.insert({deadline, std::this_thread::get_id()});
        --busy_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return closing_ || now_ >= deadline; });
    }

    bool startThread(std::function<void()> function) override {
        std::lock_guard lock(mutex_);
        if (failThreadStarts_ > 0) {
            --failThreadStarts_;
            return false;
        }
        ++busy_;
        threads_.emplace_back([this, function = std::move(function)] {
            function();
            std::lock_guard lock(mutex_);
            --busy_;
            changed_.notify_all();
        });
        return true;
    }

    bool isRunning(const std::string& imageName) override {
        std::lock_guard lock(mutex_);
        if (imageName == "lync.exe")
            return lyncProcess_ == "lync.exe";
        if (imageName == "communicator.exe")
            return lyncProcess_ == "communicator.exe";
        if (imageName == "Ostwick.exe")
            return programRunning_ || otherInstance_;
        return false;
    }

    bool readUpAndRunning(HKEY root, const std::wstring& path, DWORD* value) override {
        std::lock_guard lock(mutex_);
        if (root != HKEY_CURRENT_USER)
            return false;
        auto found = dwords_.find(path);
        if (found == dwords_.end())
            return false;
        *value = found->second;
        return true;
    }

    bool readString(HKEY root, const std::wstring& path, const std::wstring& name,
                    std::wstring* value) override {
        std::lock_guard lock(mutex_);
        auto found = strings_.find(path + L"|" + name);
        if (root != HKEY_LOCAL_MACHINE || found == strings_.end())
            return false;
        *value = found->second;
        return true;
    }

    DWORD startAndWait(const std::wstring& programPath, const std::wstring& commandLine,
                       DWORD waitMilliseconds) override {
        std::unique_lock lock(mutex_);
        launches_.push_back({now_, programPath, commandLine, waitMilliseconds});
        if (programPath != kProgram)
            return ERROR_FILE_NOT_FOUND;
        if (otherInstance_)
            return 0; // the new instance finds the running one and exits
        programRunning_ = true;
        dwords_[kProductStateKey] = 2; // written by the plugin as it starts
        --busy_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return closing_ || !programRunning_; });
        return 0;
    }

    // --- what the test does -----------------------------------------------

    void setLync(const std::string& process, DWORD state,
                 const std::wstring& key = kLyncStateKeys[3]) {
        std::lock_guard lock(mutex_);
        lyncProcess_ = process;
        dwords_[key] = state;
    }
    void setDword(const std::wstring& key, DWORD value) {
        std::lock_guard lock(mutex_);
        dwords_[key] = value;
    }
    void setInstallDir(int key, const std::wstring& folder) {
        std::lock_guard lock(mutex_);
        strings_[std::wstring(kInstallKeys[key]) + L"|InstallDir"] = folder;
    }
    void setOtherInstance(bool running) {
        std::lock_guard lock(mutex_);
        otherInstance_ = running;
    }
    void failThreadStarts(int count) {
        std::lock_guard lock(mutex_);
        failThreadStarts_ = count;
    }
    // Ends the main program: in order (its value 0) or abruptly.
    void endProgram(bool orderly) {
        std::unique_lock lock(mutex_);
        ASSERT_TRUE(programRunning_);
        if (orderly)
            dwords_[kProductStateKey] = 0;
        programRunning_ = false;
        ++busy_; // the launcher wakes
        changed_.notify_all();
        settleLocked(lock);
    }
    bool programRunning() {
        std::lock_guard lock(mutex_);
        return programRunning_;
    }
    uint64_t now() {
        std::lock_guard lock(mutex_);
        return now_;
    }

    struct Launch {
        uint64_t at;
        std::wstring path;
        std::wstring commandLine;
        DWORD wait;
    };
    std::vector<Launch> launches() {
        std::unique_lock lock(mutex_);
        settleLocked(lock);
        return launches_;
    }

    void finish() {
        {
            std::lock_guard lock(mutex_);
            closing_ = true;
            changed_.notify_all();
        }
        for (auto& thread : threads_)
            thread.join();
        threads_.clear();
    }

private:
    // Waits until every helper thread sleeps, waits for the program or has
    // ended.
    void settleLocked(std::unique_lock<std::mutex>& lock) {
        changed_.wait(lock, [&] { return busy_ == 0; });
    }

    // The poll sleeps: time moves on from one helper's deadline to the next.
    void advanceLocked(std::unique_lock<std::mutex>& lock, DWORD milliseconds) {
        uint64_t target = now_ + milliseconds;
        settleLocked(lock);
        while (!sleepers_.empty() && sleepers_.begin()->first <= target) {
            now_ = sleepers_.begin()->first;
            while (!sleepers_.empty() && sleepers_.begin()->first <= now_) {
                sleepers_.erase(sleepers_.begin());
                ++busy_;
            }
            changed_.notify_all();
            settleLocked(lock);
        }
        now_ = target;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    const std::thread::id poll_ = std::this_thread::get_id();
    uint64_t now_ = 0;
    int busy_ = 0;
    bool closing_ = false;
    std::multimap<uint64_t, std::thread::id> sleepers_;
    std::vector<std::thread> threads_;
    int failThreadStarts_ = 0;

    std::string lyncProcess_;
    std::map<std::wstring, DWORD> dwords_;
    std::map<std::wstring, std::wstring> strings_;
    bool programRunning_ = false;
    bool otherInstance_ = false;
    std::vector<Launch> launches_;
};

class WatcherTest : public ::testing::Test {
protected:
    WatcherTest() { EXPECT_TRUE(watcher.initialize()); }
    ~WatcherTest() override { world.finish(); }

    // Lync up, the program installed, its first start done.
    void startWatching() {
        world.setLync("lync.exe", 2);
        world.setInstallDir(0, kInstallDir);
        ASSERT_TRUE(watcher.lyncWaitStep());
        watcher.firstStart();
    }
    // Passes for at least `milliseconds` of virtual time.
    void passFor(uint64_t milliseconds) {
        uint64_t until = world.now() + milliseconds;
        while (world.now() < until)
            watcher.pass();
    }
    std::vector<uint64_t> launchTimes() {
        std::vector<uint64_t> times;
        for (const auto& launch : world.launches())
            times.push_back(launch.at);
        return times;
    }

    World world;
    Watcher watcher{world, world, world, world};
};

TEST_F(WatcherTest, LyncIsUpOnlyWithItsProcessAndItsValueTwo) {
    struct Case {
        std::string process;
        std::vector<std::pair<int, DWORD>> values; // kLyncStateKeys index, value
        bool up;
    };
    const Case cases[] = {
        {"lync.exe", {{3, 2}}, true},
        {"communicator.exe", {{0, 2}}, true},
        {"lync.exe", {{1, 2}}, true},
        {"lync.exe", {{2, 2}}, true},
        {"", {{3, 2}}, false},
        {"lync.exe", {}, false},
        {"lync.exe", {{3, 1}}, false},
        // The first non-zero value decides: Communicator's 1 hides Lync's 2.
        {"lync.exe", {{0, 1}, {3, 2}}, false},
        // A value read under the Wow6432Node path is not looked for again
        // under the other one.
        {"lync.exe", {{0, 0}, {1, 2}}, false},
        {"lync.exe", {{0, 0}, {3, 2}}, true},
    };
    for (const auto& c : cases) {
        World one;
        one.setLync(c.process, 0, L"unused");
        for (auto [key, value] : c.values)
            one.setDword(kLyncStateKeys[key], value);
        Watcher probe(one, one, one, one);
        ASSERT_TRUE(probe.initialize());
        EXPECT_EQ(c.up, probe.isLyncUp()) << c.process << " " << c.values.size();
    }
}

TEST_F(WatcherTest, WithoutLyncNothingStarts) {
    world.setInstallDir(0, kInstallDir);
    world.setLync("lync.exe", 1);
    for (int i = 0; i < 30; ++i)
        EXPECT_FALSE(watcher.lyncWaitStep());
    EXPECT_EQ(150000u, world.now());
    EXPECT_TRUE(world.launches().empty());
}

TEST_F(WatcherTest, FirstStartRunsTheProgramFromItsInstallFolder) {
    startWatching();
    ASSERT_TRUE(world.programRunning());
    auto launches = world.launches();
    ASSERT_EQ(1u, launches.size());
    EXPECT_EQ(kProgram, launches[0].path);
    EXPECT_EQ(L"Ostwick.exe", launches[0].commandLine);
    EXPECT_EQ(4294966296u, launches[0].wait);
    // While it runs, a launch is under way and no pass decides anything.
    passFor(300000);
    EXPECT_EQ(1u, world.launches().size());
    EXPECT_TRUE(watcher.state().launching);
}

TEST_F(WatcherTest, OrderlyEndIsNotFollowedByARestart) {
    startWatching();
    world.endProgram(true);
    passFor(300000);
    EXPECT_EQ(1u, world.launches().size());
    EXPECT_FALSE(watcher.state().launching);
}

// Abrupt ends: the first restart follows at the next pass (the first start
// has no cool-down), the second not before 60 s after the first, and no
// third one however long the program ran.
TEST_F(WatcherTest, AbruptEndsRestartAtMostTwiceInARow) {
    startWatching();
    world.endProgram(false);
    watcher.pass();
    ASSERT_EQ(2u, world.launches().size());
    uint64_t firstRestart = world.launches()[1].at;
    EXPECT_EQ(1, watcher.state().restarts);

    passFor(10000);
    world.endProgram(false);
    passFor(30000);
    EXPECT_EQ(2u, world.launches().size()) << "within the cool-down";
    passFor(30000);
    ASSERT_EQ(3u, world.launches().size());
    EXPECT_GE(world.launches()[2].at, firstRestart + Watcher::kCoolDownMilliseconds);
    EXPECT_LE(world.launches()[2].at,
              firstRestart + Watcher::kCoolDownMilliseconds + Watcher::kPollMilliseconds);
    EXPECT_EQ(2, watcher.state().restarts);

    passFor(600000);
    world.endProgram(false);
    passFor(600000);
    EXPECT_EQ(3u, world.launches().size());
}

TEST_F(WatcherTest, LyncComingBackUpRestartsWhateverTheProductSays) {
    startWatching();
    world.endProgram(true);
    passFor(20000);
    world.setLync("", 0);
    passFor(20000);
    EXPECT_EQ(0, watcher.state().restarts);
    EXPECT_FALSE(watcher.state().seenUp);
    world.setLync("lync.exe", 2);
    watcher.pass();
    ASSERT_EQ(2u, world.launches().size());
    EXPECT_EQ(1, watcher.state().restarts);
}

TEST_F(WatcherTest, ProgramSeenRunningResetsTheCount) {
    startWatching();
    world.endProgram(false);
    watcher.pass(); // restart 1
    passFor(70000);
    world.endProgram(false);
    passFor(10000); // restart 2
    ASSERT_EQ(3u, world.launches().size());
    world.endProgram(false);
    passFor(70000);
    ASSERT_EQ(3u, world.launches().size());

    // Someone else starts it: the next pass sees it and clears the count.
    world.setOtherInstance(true);
    watcher.pass();
    EXPECT_EQ(0, watcher.state().restarts);
    world.setOtherInstance(false);
    passFor(10000);
    EXPECT_EQ(4u, world.launches().size());
}

// Which folder the program is started from; without any "InstallDir" it
// is not started at all (never by a bare name from the current directory).
TEST_F(WatcherTest, InstallDirDecidesWhereTheProgramIsStartedFrom) {
    struct Case {
        const wchar_t* wow; // null: no value
        const wchar_t* plain;
        const wchar_t* expected; // null: no start
        // The path after its last backslash; a path without one whole.
        const wchar_t* commandLine = L"Ostwick.exe";
    };
    const Case cases[] = {
        {L"C:\\A\\", L"C:\\B\\", L"C:\\A\\Ostwick.exe"},
        {nullptr, L"C:\\B\\", L"C:\\B\\Ostwick.exe"},
        {nullptr, L"C:\\B", L"C:\\B\\Ostwick.exe"},
        {L"/opt/korvane/", nullptr, L"/opt/korvane/Ostwick.exe", L"/opt/korvane/Ostwick.exe"},
        {L"", L"C:\\B\\", nullptr},
        {nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        World one;
        if (c.wow)
            one.setInstallDir(0, c.wow);
        if (c.plain)
            one.setInstallDir(1, c.plain);
        Watcher probe(one, one, one, one);
        ASSERT_TRUE(probe.initialize());
        EXPECT_FALSE(probe.launchMainProgram());
        auto launches = one.launches();
        if (!c.expected) {
            EXPECT_TRUE(launches.empty());
            continue;
        }
        ASSERT_EQ(1u, launches.size());
        EXPECT_EQ(c.expected, launches[0].path);
        EXPECT_EQ(c.commandLine, launches[0].commandLine);
    }
}

TEST_F(WatcherTest, StartProgramAndWaitBuildsTheCommandLine) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"", L"Ostwick.exe"},
        {L"-x", L"Ostwick.exe -x"},
        {L" -x", L"Ostwick.exe -x"},
    };
    for (auto [arguments, expected] : cases)
        watcher.startProgramAndWait(arguments, 3, L"C:\\nowhere\\Ostwick.exe");
    watcher.startProgramAndWait(L"", 3, L"Ostwick.exe");
    auto launches = world.launches();
    ASSERT_EQ(4u, launches.size());
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(cases[i].second, launches[i].commandLine);
        EXPECT_EQ(3000u, launches[i].wait);
    }
    EXPECT_EQ(L"Ostwick.exe", launches[3].commandLine);
}

// A program that cannot be started: the launcher ends at once and later
// attempts follow the restart rule, two at most, 60 s apart.
TEST_F(WatcherTest, SpawnFailureIsRetriedUnderTheRestartRule) {
    world.setLync("lync.exe", 2);
    world.setDword(kProductStateKey, 2); // left by an earlier abrupt end
    world.setInstallDir(0, L"C:\\Wrong\\");
    ASSERT_TRUE(watcher.lyncWaitStep());
    watcher.firstStart();
    EXPECT_FALSE(watcher.state().launching);
    passFor(300000);
    auto times = launchTimes();
    ASSERT_EQ(3u, times.size());
    EXPECT_GE(times[2] - times[1], Watcher::kCoolDownMilliseconds);
}

TEST_F(WatcherTest, LauncherThreadThatCannotStartLeavesNoLaunchUnderWay) {
    world.setLync("lync.exe", 2);
    world.setDword(kProductStateKey, 2);
    world.setInstallDir(0, kInstallDir);
    world.failThreadStarts(1);
    ASSERT_TRUE(watcher.lyncWaitStep());
    watcher.firstStart();
    EXPECT_FALSE(watcher.state().launching);
    EXPECT_TRUE(world.launches().empty());
    watcher.pass();
    EXPECT_EQ(1u, world.launches().size());
    EXPECT_TRUE(world.programRunning());
}

// Lync going down ends the cool-down; the cool-down of the restart before
// must then not end the one of the restart after Lync came back.
TEST_F(WatcherTest, EarlierCoolDownDoesNotEndALaterOne) {
    startWatching();
    world.endProgram(false);
    watcher.pass(); // restart, cool-down until t0 + 60 s
    uint64_t t0 = world.launches()[1].at;
    world.endProgram(true);
    passFor(20000);
    world.setLync("", 0);
    passFor(10000);
    EXPECT_FALSE(watcher.state().cooling);
    world.setLync("lync.exe", 2);
    watcher.pass(); // restart after Lync came back: a new cool-down
    ASSERT_EQ(3u, world.launches().size());
    uint64_t t1 = world.launches()[2].at;
    world.endProgram(false);
    passFor(t0 + Watcher::kCoolDownMilliseconds + 5000 - world.now());
    EXPECT_TRUE(watcher.state().cooling);
    EXPECT_EQ(3u, world.launches().size());
    passFor(t1 + Watcher::kCoolDownMilliseconds + 5000 - world.now());
    EXPECT_EQ(4u, world.launches().size());
}

} // namespace
} // namespace ostwick::watcher
