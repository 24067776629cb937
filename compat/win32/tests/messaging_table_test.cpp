// The window table facing peers of the same user, each a real process: one
// that cuts the shared file short or writes over it (once, or again and
// again while others use it), and one with more windows than its share.
#include "../src/messaging_internal.h"
#include "messaging_support.h"

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace messaging_test;
using namespace std::chrono_literals;

namespace {

std::string tablePath() {
    return std::string(CompatWin32_RuntimeDirectory()) + "/windows/" + win32msg::kTableFile;
}

// A file for one exchange between this process and a child.
std::string exchangeFile(const char* name) {
    static int serial = 0;
    return win32testing::machineRoot() + "/" + name + "." + std::to_string(++serial);
}

bool exists(const std::string& path) {
    return access(path.c_str(), F_OK) == 0;
}

void touch(const std::string& path) {
    std::ofstream(path) << "\n";
}

// Waits (30 s at most) until `path` exists.
bool waitForFile(const std::string& path) {
    return win32testing::eventually([&] { return exists(path); });
}

// This process's diagnostics go to `path` from now on.
void logTo(const std::string& path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
        dup2(fd, STDERR_FILENO);
        close(fd);
    }
}

int linesWith(const std::string& path, const std::string& text) {
    std::ifstream in(path);
    int n = 0;
    for (std::string line; std::getline(in, line);)
        n += line.find(text) != std::string::npos;
    return n;
}

// The entries of the table that `pid` holds, read from the file as any
// process of the user may read it.
int entriesOf(pid_t pid) {
    int fd = open(tablePath().c_str(), O_RDONLY | O_CLOEXEC);
    int n = 0;
    for (uint32_t i = 0; fd >= 0 && i < win32msg::kTableEntries; ++i) {
        uint64_t state = 0;
        if (pread(fd, &state, sizeof state,
                  off_t(win32msg::kTableHeaderBytes + size_t{i} * sizeof(win32msg::TableEntry))) ==
            sizeof state)
            n += win32msg::tableOwner(state) == uint32_t(pid);
    }
    if (fd >= 0)
        close(fd);
    return n;
}

HWND findTitled(const std::wstring& title) {
    return FindWindowExW(HWND_MESSAGE, nullptr, nullptr, title.c_str());
}

// Runs `f` on one processor beside a thread that keeps that processor busy,
// as on a loaded machine, where a thread that gives the processor away gets
// it back a time slice later; whether `f` ended within the suite's bound.
// The spinning stops either way, and the call returns once `f` has ended.
bool endsOnABusyProcessor(const std::function<void()>& f) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return false;
    int cpu = 0;
    while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &allowed))
        ++cpu;
    auto pin = [cpu] {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
    };
    std::atomic<bool> stop{false}, done{false};
    std::thread spinner([&] {
        pin();
        while (!stop.load(std::memory_order_relaxed)) {
        }
    });
    std::thread worker([&] {
        pin();
        f();
        done = true;
    });
    const bool inTime = win32testing::eventually([&] { return done.load(); });
    stop = true;
    spinner.join();
    worker.join();
    return inTime;
}

// This process's own window, which the others look for.
HWND keeper() {
    static HWND own = createWindow(nullptr, L"Table Keeper", HWND_MESSAGE);
    return own;
}

// Damages the table as a broken or hostile program of the user could:
// args[0] says how.
WIN32_TEST_CHILD(vandal) {
    const std::string how = args[0];
    int fd = open(tablePath().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 2;
    const off_t entry = off_t(sizeof(win32msg::TableEntry));
    const off_t header = off_t(win32msg::kTableHeaderBytes);
    bool done = false;
    if (how == "cut to nothing") {
        done = ftruncate(fd, 0) == 0;
    } else if (how == "cut to its header") {
        done = ftruncate(fd, header) == 0;
    } else if (how == "cut inside an entry") {
        done = ftruncate(fd, header + 2 * entry + 100) == 0;
    } else if (how == "cut to nothing and grown back") {
        done = ftruncate(fd, 0) == 0 && ftruncate(fd, off_t(win32msg::kTableBytes)) == 0;
    } else if (how == "its header written over") {
        std::vector<char> junk(64, '\x5a');
        done = pwrite(fd, junk.data(), junk.size(), 0) == ssize_t(junk.size());
    } else if (how == "its entries written over") {
        // A quarter of the table: junk whose owner is no process, each entry
        // seemingly being written.
        std::vector<char> junk(size_t(entry) * (win32msg::kTableEntries / 4), '\xa5');
        done = pwrite(fd, junk.data(), junk.size(), header) == ssize_t(junk.size());
    }
    close(fd);
    return done ? 0 : 3;
}

// Has a window (listed before the damage) and, once args[1] exists, makes
// another, writes args[2], and once args[3] exists looks for the parent's
// window. Its diagnostics go to args[0].
WIN32_TEST_CHILD(tableUser) {
    logTo(args[0]);
    if (!createWindow(nullptr, L"Victim Before", HWND_MESSAGE))
        return 2;
    touch(args[0] + ".ready");
    if (!waitForFile(args[1]))
        return 3;
    if (!createWindow(nullptr, L"Victim After", HWND_MESSAGE))
        return 4;
    touch(args[2]);
    if (!waitForFile(args[3]))
        return 5;
    return findTitled(L"Table Keeper") ? 0 : 6;
}

// A process that starts after the damage: its window must be listed.
WIN32_TEST_CHILD(lateWindow) {
    if (!createWindow(nullptr, (L"Late " + std::wstring(args[0].begin(), args[0].end())).c_str(),
                      HWND_MESSAGE))
        return 2;
    touch(args[1]);
    pumpUntilQuit();
    return 0;
}

TEST(WindowTable, APeerThatCutsItShortOrWritesOverItKillsNoOneAndItIsMended) {
    ASSERT_NE(keeper(), nullptr);
    const struct {
        const char* how;
        bool mended; // said in the log, once
    } cases[] = {
        {"cut to nothing", true},
        {"cut to its header", true},
        {"cut inside an entry", true},
        {"cut to nothing and grown back", true},
        {"its header written over", true},
        {"its entries written over", false},
    };
    int serial = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        const std::string log = exchangeFile("user.log"), go = exchangeFile("go"),
                          made = exchangeFile("made"), end = exchangeFile("end");
        auto user = win32testing::spawnChild("tableUser", {log, go, made, end});
        ASSERT_TRUE(waitForFile(log + ".ready"));
        ASSERT_TRUE(win32testing::eventually([] { return findTitled(L"Victim Before"); }));

        auto vandal = win32testing::spawnChild("vandal", {c.how});
        ASSERT_EQ(vandal.wait(), 0);

        // The child goes on making windows (it died of SIGBUS here before).
        touch(go);
        EXPECT_TRUE(waitForFile(made));
        // Its windows are listed again, the one made before the damage too,
        // and found soon even on a busy processor: a lookup waits on no entry
        // that nobody is writing.
        HWND after = nullptr, before = nullptr;
        EXPECT_TRUE(endsOnABusyProcessor([&] {
            after = findTitled(L"Victim After");
            before = findTitled(L"Victim Before");
        })) << "the lookups gave the processor away at every entry written over";
        EXPECT_NE(after, nullptr);
        EXPECT_NE(before, nullptr);
        // A process that starts now finds the table and lists its window.
        const std::wstring late = L"Late " + std::to_wstring(++serial);
        const std::string lateReady = exchangeFile("late");
        auto lateProcess =
            win32testing::spawnChild("lateWindow", {std::to_string(serial), lateReady});
        ASSERT_TRUE(waitForFile(lateReady));
        EXPECT_NE(findTitled(late), nullptr);
        // And this process's window is listed again for the others.
        touch(end);
        EXPECT_EQ(user.wait(), 0);
        EXPECT_EQ(linesWith(log, "window table"), c.mended ? 1 : 0);
        lateProcess.kill();
        lateProcess.wait();
    }
}

// Once args[1] exists (the table has been cut), makes windows, looks for
// the parent's and destroys them again, on until its log says that it met
// the damage (20,000 times at most) and then 5 times more, then writes
// args[2]; its diagnostics go to args[0]. Under the cuts each of its calls
// may mend the table over all its pages, so that a round costs far more
// than on a whole table (seconds on a loaded machine under TSan); a process
// whose mapping has no guard dies of a cut in its first round.
WIN32_TEST_CHILD(busyTableUser) {
    logTo(args[0]);
    if (!waitForFile(args[1]))
        return 3;
    auto round = [](int i) {
        HWND w = createWindow(nullptr, (L"Busy " + std::to_wstring(i)).c_str(), HWND_MESSAGE);
        if (!w)
            return false;
        findTitled(L"Table Keeper");
        DestroyWindow(w);
        return true;
    };
    int i = 0;
    while (i < 20000 && linesWith(args[0], "window table") == 0)
        if (!round(i++))
            return 2;
    for (int more = 0; more < 5; ++more)
        if (!round(i++))
            return 2;
    touch(args[2]);
    return 0;
}

// Cuts the table short and gives it its size back, again and again, until
// args[1] exists (for two minutes at most); writes args[0] after the first
// cut.
WIN32_TEST_CHILD(tableCutter) {
    int fd = open(tablePath().c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return 2;
    const auto until = std::chrono::steady_clock::now() + 2min;
    for (int i = 0; !exists(args[1]) && std::chrono::steady_clock::now() < until; ++i) {
        if (ftruncate(fd, i % 2 ? off_t(win32msg::kTableHeaderBytes) : 0) != 0)
            return 3;
        if (i == 0)
            touch(args[0]);
        std::this_thread::sleep_for(200us);
        if (ftruncate(fd, off_t(win32msg::kTableBytes)) != 0)
            return 3;
        std::this_thread::sleep_for(200us);
    }
    close(fd);
    return 0;
}

TEST(WindowTable, ProcessesThatUseItWhileAPeerCutsItAgainAndAgainLive) {
    ASSERT_NE(keeper(), nullptr);
    const std::string log = exchangeFile("busy.log"), cut = exchangeFile("cut"),
                      stop = exchangeFile("stop");
    auto user = win32testing::spawnChild("busyTableUser", {log, cut, stop});
    auto cutter = win32testing::spawnChild("tableCutter", {cut, stop});
    EXPECT_EQ(user.wait(), 0) << "135 (134 under ASan): it died of SIGBUS";
    touch(stop);
    EXPECT_EQ(cutter.wait(), 0);
    EXPECT_EQ(linesWith(log, "window table"), 1);
    // The table serves as before.
    const std::string lateReady = exchangeFile("late");
    auto late = win32testing::spawnChild("lateWindow", {"after cuts", lateReady});
    ASSERT_TRUE(waitForFile(lateReady));
    EXPECT_NE(findTitled(L"Late after cuts"), nullptr);
    late.kill();
    late.wait();
}

// Makes args[0] message-only windows titled "Greedy <i>", writes args[2]
// and waits; its diagnostics go to args[1].
WIN32_TEST_CHILD(greedy) {
    logTo(args[1]);
    for (int i = 0; i < std::stoi(args[0]); ++i)
        if (!createWindow(nullptr, (L"Greedy " + std::to_wstring(i)).c_str(), HWND_MESSAGE))
            return 2;
    touch(args[2]);
    pumpUntilQuit();
    return 0;
}

TEST(WindowTable, AProcessWithManyWindowsUsesUpOnlyItsShare) {
    ASSERT_NE(keeper(), nullptr);
    const int many = int(win32msg::kTableShare) + 50;
    const std::string log = exchangeFile("greedy.log"), ready = exchangeFile("greedy");
    auto greedy = win32testing::spawnChild("greedy", {std::to_string(many), log, ready});
    ASSERT_TRUE(waitForFile(ready));
    EXPECT_EQ(entriesOf(greedy.pid()), int(win32msg::kTableShare));
    EXPECT_NE(findTitled(L"Greedy 0"), nullptr);
    EXPECT_EQ(findTitled(L"Greedy " + std::to_wstring(many - 1)), nullptr) << "past its share";
    // The refusals are said once, not once a window.
    EXPECT_EQ(linesWith(log, "its share"), 1);

    // Every other process still lists its windows.
    const std::string lateReady = exchangeFile("late");
    auto late = win32testing::spawnChild("lateWindow", {"beside the greedy", lateReady});
    ASSERT_TRUE(waitForFile(lateReady));
    EXPECT_NE(findTitled(L"Late beside the greedy"), nullptr);
    late.kill();
    late.wait();
    greedy.kill();
    greedy.wait();
}

} // namespace
