// A Windows program over the person library, ended as its programs end
// (through the entry: wWinMain's result goes to ExitProcess). Its command
// line: what it does, then the file it reports to, then the file its
// standard error goes to.
//   photo     asks for a photo file's path and writes the file there, as
//             the photo downloader does (the photo manager, its person
//             timers and the timer queue come into being)
//   busy      sets a timer whose handler is still running at the end
//   pool      as "photo", with a function of a thread pool at work for good
//             when the program ends (the pool waits at the exit for the
//             functions still running)
//   pool feeder
//             as "photo", with a thread handing small functions to a pool
//             in a loop, without pause, when the program ends
//   pool maker
//             as "photo", with a thread making a new pool, each with a small
//             function, in a loop when the program ends (the pools' names are
//             a megabyte long: the thread is inside the pools' lock most of
//             the time, finding and copying the name)
//   pool ends as "pool"; a second function of the same pool ends the
//             program (ExitProcess), so the pool's exit runs on its thread
//   write lock, event, kill timer
//             a static destructor waits for what only another thread, at
//             work when the program ends, would give: a write hold of a lock
//             that thread holds for reading, an event it would set, the end
//             of a timer's handler it runs
// At the end, after the libraries' clean-up, the report's one line gives
// the timer queues left: "timer queues at the end: <n>".
#include <fennic/Condition.h>
#include <fennic/ReadWriteLock.h>
#include <fennic/Timer.h>
#include <fennic/person/PhotoManager.h>
#include <torvicoreutils/ThreadUtils.h>

#include <windows.h>
#include <win32/control.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string g_report;

// Registered before the library makes its queue, so it runs after the
// library's clean-up.
void reportAtTheEnd() {
    std::ofstream(g_report) << "timer queues at the end: " << CompatWin32_TimerQueueCount() << "\n";
}

std::atomic<int> g_progress{0};

class BusyTimer : public fennic::Timer {
public:
    void onTimeout() override {
        for (;;) {
            g_progress.fetch_add(1);
            Sleep(10);
        }
    }
};

// Waits at the end of the program, in a static destructor.
struct WaitsAtTheEnd {
    std::function<void()> wait;
    ~WaitsAtTheEnd() { wait(); }
};

// Another thread at work, as a program's threads are when it ends.
void startWorking(std::function<void()> work) {
    std::thread([work] {
        work();
        for (;;) {
            g_progress.fetch_add(1);
            Sleep(1);
        }
    }).detach();
}

// Whether `count` reaches `target` (within 30 s: the program is broken else).
bool reaches(const std::atomic<int>& count, int target) {
    for (int waited = 0; count.load() < target; ++waited) {
        if (waited == 30000)
            return false;
        Sleep(1);
    }
    return true;
}

bool atWork() {
    return reaches(g_progress, 3);
}

// The small functions a pool ran.
std::atomic<int> g_ran{0};

// Hands small functions to pools in a loop, without pause: `poolOf(n)` is
// the pool of the n-th; at most `ahead` of them wait for their turn.
void feedPools(int ahead, std::function<const std::string&(int)> poolOf) {
    std::thread([ahead, poolOf] {
        for (int queued = 0;; ++queued) {
            while (queued - g_ran.load() > ahead)
                std::this_thread::yield();
            TorviCoreUtils::ThreadUtils::runInThreadPool([] { g_ran.fetch_add(1); },
                                                         poolOf(queued));
        }
    }).detach();
}

void runForGood() {
    for (;;) {
        g_progress.fetch_add(1);
        Sleep(1);
    }
}

std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    return out;
}

std::wstring wide(const std::string& text) {
    const int size = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(size > 0 ? size - 1 : 0, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, out.data(), size);
    return out;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv)
        return 2;
    const std::string what = argc == 4 ? utf8(argv[1]) : "";
    g_report = argc == 4 ? utf8(argv[2]) : "";
    const std::string errFile = argc == 4 ? utf8(argv[3]) : "";
    LocalFree(argv);
    const int err = open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, STDERR_FILENO) < 0)
        return 2;
    std::atexit(reportAtTheEnd);
    if (what == "photo" || what == "pool" || what == "pool feeder" || what == "pool maker" ||
        what == "pool ends") {
        const std::string path = fennic::person::PhotoManager::getImageFilePath("anna", "_raw.temp");
        if (path.empty())
            return 3;
        HANDLE file = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE)
            return 4;
        DWORD written = 0;
        WriteFile(file, "photo", 5, &written, nullptr);
        CloseHandle(file);
        if (what == "pool" || what == "pool ends") {
            TorviCoreUtils::ThreadUtils::runInThreadPool(runForGood, "Click2Call");
            if (!atWork())
                return 5;
        }
        if (what == "pool ends") {
            TorviCoreUtils::ThreadUtils::runInThreadPool([] { ExitProcess(0); }, "Click2Call");
            for (;;)
                Sleep(INFINITE);
        }
        if (what == "pool feeder") {
            // Ahead of the pool's four threads: the feeder is nearly always
            // handing a function over.
            feedPools(1000, [](int) -> const std::string& {
                static const std::string name = "Click2Call";
                return name;
            });
            if (!reaches(g_ran, 1000))
                return 5;
            return 0; // the feeder at work
        }
        if (what == "pool maker") {
            // A new pool each time, with a thread of its own: a few ahead.
            // The name changes in place, only in its last digits.
            feedPools(8, [](int n) -> const std::string& {
                static std::string name(size_t(1) << 20, 'p');
                const std::string number = std::to_string(n);
                name.replace(name.size() - 12, 12, std::string(12 - number.size(), '0') + number);
                return name;
            });
            if (!reaches(g_ran, 50))
                return 5;
            return 0; // the maker at work
        }
        Sleep(250); // the person timers' ticks under way, as in a program at work
        return 0;
    }
    if (what == "write lock") {
        static fennic::ReadWriteLock lock;
        startWorking([] { lock.readLock(); });
        if (!atWork())
            return 3;
        static WaitsAtTheEnd atTheEnd{[] { fennic::WriteLock held(lock); }};
        return 0;
    }
    if (what == "event") {
        static fennic::Event event(false); // the other thread would set it
        startWorking([] {});
        if (!atWork())
            return 3;
        static WaitsAtTheEnd atTheEnd{[] { event.wait(); }};
        return 0;
    }
    if (what == "kill timer") {
        auto* timer = new BusyTimer; // its handler runs when the program ends
        if (timer->setTimer(1, false) != 0 || !atWork())
            return 3;
        // Made after the timer queue: destroyed before the queue's deletion.
        static WaitsAtTheEnd atTheEnd{[timer] { timer->killTimer(); }};
        return 0;
    }
    if (what == "busy") {
        auto* timer = new BusyTimer; // still running at the end: never killed
        if (timer->setTimer(1, false) != 0)
            return 3;
        Sleep(200);
        return 0;
    }
    return 2;
}
