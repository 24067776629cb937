// Round trips of a cross-thread SendMessageW (1 and 4 calling threads)
// against a bare mutex + condition-variable hand-off measured in the same
// run, reported as median, p99 and their ratio; and, between processes,
// each against its floor in the same run:
// - a WM_COPYDATA round trip of 64 bytes to a window of a child process
//   against a bare AF_UNIX round trip of 64 bytes to a thread of that child;
// - a message-only window with its thread (made and reported to the
//   creator) against a bare thread that reports to its creator;
// - FindWindowW of a window of another process with 20 processes of the user
//   holding windows, and the same with one of them stopped (SIGSTOP).
#include "bench_command_line.h"
#include "wait_until.h"

#include <windows.h>

#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The spawned children get their environment copied from this, so anything set with setenv before
// a spawn reaches them.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Iterations for each registration of the in-process benchmarks, and also the capacity reserved
// for each thread's latency vector.
constexpr int kIterations = 20000;
constexpr UINT kRequest = WM_USER + 1;
const wchar_t kReceiverTitle[] = L"MessagingBenchReceiver";

// Latencies of every round trip, per benchmark name.
std::mutex samplesMutex;
// Filled by keep from every benchmark thread and read only by printSummary after all runs; keys
// such as "send/1" and "condvar/1" let printSummary pair each path with its floor.
std::map<std::string, std::vector<double>> samples;

// Appends one thread's latencies under the lock, so the four vectors of a 4-thread run land in one
// list, in the order the threads finish.
void keep(const std::string& name, std::vector<double>& mine) {
    std::lock_guard lock(samplesMutex);
    auto& all = samples[name];
    all.insert(all.end(), mine.begin(), mine.end());
}

// Answers each request in a way the caller can check. kRequest returns wParam plus one, so 1 gives
// 2. WM_COPYDATA returns the byte count it was handed, 64 for the payload sent here. WM_CLOSE
// destroys the window and posts a quit, so the owning thread's GetMessageW loop ends.
LRESULT CALLBACK receiverProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kRequest)
        return static_cast<LRESULT>(w) + 1;
    if (m == WM_COPYDATA)
        return static_cast<LRESULT>(reinterpret_cast<COPYDATASTRUCT*>(l)->cbData);
    if (m == WM_CLOSE) {
        DestroyWindow(h);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

// Registration runs again on every call and the window is made by class name. The title is what
// FindWindowExW in the parent looks for, and a parent of HWND_MESSAGE gives a message-only window.
HWND makeReceiver(HWND parent, const wchar_t* title = kReceiverTitle) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = receiverProc;
    wc.lpszClassName = L"MessagingBenchReceiver";
    RegisterClassExW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, title, 0, 0, 0, 0, 0, parent, nullptr, nullptr,
                           nullptr);
}

// A thread that owns a window and pumps its messages for the whole run.
HWND receiverWindow() {
    // The static is initialised once, so every benchmark thread of both thread counts sends to the
    // same window and the same single pumping thread.
    static HWND window = [] {
        std::promise<HWND> made;
        std::thread([&made] {
            made.set_value(makeReceiver(nullptr));
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0)
                DispatchMessageW(&msg);
        }).detach();
        // Blocks until the new thread has made the window, so the handle is never returned before
        // the window exists; the detached thread keeps pumping for the life of the process.
        return made.get_future().get();
    }();
    return window;
}

void BM_SendMessageRoundTrip(benchmark::State& state) {
    HWND window = receiverWindow();
    std::vector<double> mine;
    mine.reserve(kIterations);
    for (auto _ : state) {
        auto start = Clock::now();
        // The call crosses threads, so it returns only after the pumping thread has run
        // receiverProc; the result, 2, is kept live by DoNotOptimize.
        LRESULT r = SendMessageW(window, kRequest, 1, 0);
        mine.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        benchmark::DoNotOptimize(r);
    }
    // Keyed by thread count, so the 1-thread and 4-thread runs stay apart for the ratios in
    // printSummary.
    keep("send/" + std::to_string(state.threads()), mine);
}

// The bare hand-off: a server thread takes requests from a queue under one
// mutex and completes each through the caller's own condition variable.
struct Request {
    std::mutex mutex;
    std::condition_variable done;
    // Set by the server under the request mutex; the caller's wait predicate reads it, so a notify
    // that comes before the wait is not lost.
    bool answered = false;
    // Incremented once per answer, the counterpart of receiverProc returning wParam plus one.
    long value = 0;
};

struct HandOff {
    std::mutex mutex;
    std::condition_variable ready;
    // Holds pointers to the callers' own Requests; each stays alive because its caller waits for
    // the answer before reusing it or leaving.
    std::deque<Request*> queue;
};

HandOff& handOff() {
    static HandOff* h = [] {
        auto* h = new HandOff;
        std::thread([h] {
            std::unique_lock lock(h->mutex);
            for (;;) {
                // The predicate makes a wakeup with an empty queue go back to waiting.
                h->ready.wait(lock, [&] { return !h->queue.empty(); });
                Request* r = h->queue.front();
                h->queue.pop_front();
                // The queue mutex is dropped while answering, so callers can enqueue meanwhile and
                // the server never holds both mutexes at once.
                lock.unlock();
                {
                    std::lock_guard rl(r->mutex);
                    r->value += 1;
                    r->answered = true;
                }
                // Notified after the request mutex is released, so the woken caller does not block
                // on it at once.
                r->done.notify_one();
                // Retaken before the next wait, which needs the lock held.
                lock.lock();
            }
        }).detach();
        return h;
    }();
    return *h;
}

void BM_CondvarHandOffRoundTrip(benchmark::State& state) {
    HandOff& h = handOff();
    std::vector<double> mine;
    mine.reserve(kIterations);
    // One Request per calling thread, reused every iteration; answered is reset before each
    // enqueue so the wait below waits for this round's answer.
    Request r;
    for (auto _ : state) {
        auto start = Clock::now();
        r.answered = false;
        {
            std::lock_guard lock(h.mutex);
            h.queue.push_back(&r);
        }
        h.ready.notify_one();
        {
            std::unique_lock lock(r.mutex);
            r.done.wait(lock, [&] { return r.answered; });
        }
        mine.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    keep("condvar/" + std::to_string(state.threads()), mine);
}

// Real time, because the cost is mostly waiting on another thread, which the caller's CPU time
// would not show.
BENCHMARK(BM_SendMessageRoundTrip)->Iterations(kIterations)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CondvarHandOffRoundTrip)
    ->Iterations(kIterations)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// --- Between processes -----------------------------------------------------------

// A child process: a message-only window answering WM_COPYDATA on its main
// thread, and a thread answering 64-byte messages on a bare AF_UNIX socket.
pid_t child = -1;
// Found by title among message-only windows; stays null until startChild finds it.
HWND childWindow = nullptr;
// One connected stream, used for every bare round trip; this and childWindow are reused across
// calls.
int bareSocket = -1;
constexpr size_t kPayload = 64;

std::string bareSocketPath() {
    // Uses the machine root that main exports and the child inherits, so parent and child agree on
    // one path under the run's private folder.
    return std::string(std::getenv("OSTWICK_MACHINE_ROOT")) + "/bare.sock";
}

// Runs this program again with the caller's environment plus MESSAGING_BENCH_CHILD=role; main sees
// that variable and goes to childMain. Returns the child's pid, or -1 if posix_spawn fails.
pid_t spawnSelf(const std::string& role) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.emplace_back("MESSAGING_BENCH_CHILD=" + role);
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    return posix_spawn(&pid, self, nullptr, nullptr, argv, envp.data()) == 0 ? pid : -1;
}

bool startChild() {
    // A child was started earlier: report whether both handles were obtained instead of spawning
    // again.
    if (child > 0)
        return childWindow && bareSocket >= 0;
    child = spawnSelf("receiver");
    // The child makes its window some time after it starts, so the lookup is retried through
    // waitUntil.
    if (child < 0 || !waitUntil([] {
            childWindow = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, kReceiverTitle);
            return childWindow != nullptr;
        }))
        return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", bareSocketPath().c_str());
    // The child's bare server may not have bound yet; each failed attempt closes its own socket
    // and the next attempt makes a new one.
    return waitUntil([&] {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
            bareSocket = fd;
            return true;
        }
        close(fd);
        return false;
    });
}

// The child's bare side: reads 64 bytes, answers with their count.
void bareServer() {
    int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", bareSocketPath().c_str());
    // Removes a socket file left at that path, which would otherwise make bind fail.
    unlink(addr.sun_path);
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 4) != 0)
        return;
    // Serves one connection at a time; the parent holds a single connection for the whole run.
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        char buffer[kPayload];
        // MSG_WAITALL makes recv return only once all 64 bytes are in; a short count, from a
        // closed peer or an error, ends the connection.
        while (recv(fd, buffer, sizeof buffer, MSG_WAITALL) == static_cast<ssize_t>(sizeof buffer)) {
            int64_t answer = sizeof buffer;
            // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of SIGPIPE.
            if (send(fd, &answer, sizeof answer, MSG_NOSIGNAL) != sizeof answer)
                break;
        }
        close(fd);
    }
}

double elapsedNs(Clock::time_point start) {
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count();
}

// One WM_COPYDATA round trip and one bare round trip per iteration, so that
// both meet the same load.
void BM_CopyDataAgainstBareSocket(benchmark::State& state) {
    if (!startChild()) {
        state.SkipWithError("no child process");
        return;
    }
    char payload[kPayload];
    std::memset(payload, 'x', sizeof payload);
    // cbData is 64, so a correct receiver returns 64.
    COPYDATASTRUCT cds{0x8001, sizeof payload, payload};
    std::vector<double> copy, bare;
    for (auto _ : state) {
        // Each iteration times both paths back to back, so copy[i] and bare[i] form a pair that
        // printSummary divides.
        auto start = Clock::now();
        LRESULT r = SendMessageW(childWindow, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
        copy.push_back(elapsedNs(start));
        start = Clock::now();
        int64_t answer = 0;
        bool ok = send(bareSocket, payload, sizeof payload, MSG_NOSIGNAL) == sizeof payload &&
                  recv(bareSocket, &answer, sizeof answer, MSG_WAITALL) == sizeof answer;
        bare.push_back(elapsedNs(start));
        // Checked after both timings so the check stays out of them; receiverProc returns cbData
        // and bareServer returns the byte count, so both must equal 64.
        if (r != static_cast<LRESULT>(sizeof payload) || !ok || answer != sizeof payload) {
            state.SkipWithError("a round trip failed");
            break;
        }
    }
    keep("copydata", copy);
    keep("bare socket", bare);
}
BENCHMARK(BM_CopyDataAgainstBareSocket)->Iterations(5000)->UseRealTime();

// A thread that makes a message-only window and reports it, timed until
// its creator has the handle; against a thread that only reports. The
// threads end outside the timing.
void BM_WindowThreadAgainstBareThread(benchmark::State& state) {
    makeReceiver(HWND_MESSAGE, L""); // the class, and the process's first window
    std::vector<double> window, bare, windowAlone;
    for (auto _ : state) {
        auto start = Clock::now();
        std::promise<HWND> made;
        std::thread owner([&made] {
            HWND w = CreateWindowExW(0, L"MessagingBenchReceiver", L"", 0, 0, 0, 0, 0,
                                     HWND_MESSAGE, nullptr, nullptr, nullptr);
            made.set_value(w);
            MSG msg;
            while (w && GetMessageW(&msg, nullptr, 0, 0) > 0)
                DispatchMessageW(&msg);
        });
        // Timing stops once the creator holds the handle; closing the window and joining the
        // thread stay outside it.
        HWND w = made.get_future().get();
        window.push_back(elapsedNs(start));
        // WM_CLOSE makes receiverProc destroy the window and post a quit, which ends the owner's
        // loop so join returns; if creation failed, the owner skipped its loop and has already
        // ended.
        PostMessageW(w, WM_CLOSE, 0, 0);
        owner.join();

        start = Clock::now();
        std::promise<DWORD> started;
        // The same promise-and-get hand-off as the window case, without the window, so the
        // difference is what the window and its queue cost.
        std::thread plain([&started] { started.set_value(GetCurrentThreadId()); });
        benchmark::DoNotOptimize(started.get_future().get());
        bare.push_back(elapsedNs(start));
        plain.join();

        // The window alone, on a thread that has its queue already.
        start = Clock::now();
        // Made on the benchmark thread, whose queue already exists from the window made before the
        // loop.
        HWND alone = CreateWindowExW(0, L"MessagingBenchReceiver", L"", 0, 0, 0, 0, 0,
                                     HWND_MESSAGE, nullptr, nullptr, nullptr);
        windowAlone.push_back(elapsedNs(start));
        DestroyWindow(alone);
        // Checked after cleanup, so neither the window nor the thread outlives the iteration.
        if (!w || !alone) {
            state.SkipWithError("no window");
            break;
        }
    }
    keep("window with thread", window);
    keep("bare thread", bare);
    keep("window alone", windowAlone);
}
BENCHMARK(BM_WindowThreadAgainstBareThread)->Iterations(1000)->UseRealTime();

// Twenty processes with three top-level windows each ("Peer <i> <k>").
constexpr int kPeers = 20;
// Filled once by startPeers; main kills and reaps these processes after the runs.
std::vector<pid_t> peers;

bool startPeers() {
    // Already spawned: reuse the peers.
    if (!peers.empty())
        return true;
    for (int i = 0; i < kPeers; ++i)
        peers.push_back(spawnSelf("peer" + std::to_string(i)));
    // Each peer makes its windows 0, 1 and 2 in that order, so finding window 2 of every peer is
    // taken as the sign that all peers are ready.
    return waitUntil([] {
        for (int i = 0; i < kPeers; ++i)
            if (!FindWindowW(L"MessagingBenchPeer", (L"Peer " + std::to_wstring(i) + L" 2").c_str()))
                return false;
        return true;
    });
}

void lookups(benchmark::State& state, const std::string& name) {
    std::vector<double> mine;
    for (auto _ : state) {
        auto start = Clock::now();
        // Looks up a middle window of peer 13, not of peers[0], so the stopped peer is never the
        // one being found.
        HWND found = FindWindowW(L"MessagingBenchPeer", L"Peer 13 1");
        mine.push_back(elapsedNs(start));
        if (!found) {
            state.SkipWithError("not found");
            break;
        }
    }
    keep(name, mine);
}

void BM_FindWindowAcrossProcesses(benchmark::State& state) {
    if (!startPeers()) {
        state.SkipWithError("no peers");
        return;
    }
    lookups(state, "lookup");
}
BENCHMARK(BM_FindWindowAcrossProcesses)->Iterations(5000)->UseRealTime();

void BM_FindWindowWithAStoppedPeer(benchmark::State& state) {
    if (!startPeers()) {
        state.SkipWithError("no peers");
        return;
    }
    // SIGSTOP freezes peers[0] without ending it, so its windows remain while its thread cannot
    // run during the lookups.
    kill(peers[0], SIGSTOP);
    lookups(state, "lookup, one peer stopped");
    // Resumed afterwards, so the peer is left as it was found.
    kill(peers[0], SIGCONT);
}
BENCHMARK(BM_FindWindowWithAStoppedPeer)->Iterations(5000)->UseRealTime();

// Takes v by value so sorting does not reorder the stored samples, which the paired ratio reads by
// index. The index is p times size, clamped to the last: for 20000 samples p99 is index 19800, for
// 4 samples the median is index 2 (the upper of the middle two), and an empty list gives 0.
double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void printSummary() {
    std::printf("\nround trip latency (ns)          median        p99\n");
    // The map is ordered, so rows come out sorted by name.
    for (auto& [name, v] : samples)
        std::printf("  %-28s %10.0f %10.0f\n", name.c_str(), percentile(v, 0.5),
                    percentile(v, 0.99));
    for (const char* threads : {"1", "4"}) {
        auto send = samples.find(std::string("send/") + threads);
        auto bare = samples.find(std::string("condvar/") + threads);
        if (send == samples.end() || bare == samples.end())
            continue;
        // A ratio of medians: 6000 ns for SendMessageW against 2000 ns for the hand-off prints
        // 3.00.
        double ratio = percentile(send->second, 0.5) / percentile(bare->second, 0.5);
        double ratio99 = percentile(send->second, 0.99) / percentile(bare->second, 0.99);
        std::printf(
            "SendMessageW / bare hand-off, %s calling thread(s): median ratio %.2f, p99 ratio %.2f "
            "(target: within 3x)\n",
            threads, ratio, ratio99);
    }
    // A missing name gives 0, which line treats as no data.
    auto median = [](const char* name) {
        auto it = samples.find(name);
        return it == samples.end() ? 0.0 : percentile(it->second, 0.5);
    };
    // The ratio of the medians, and the median of the ratios of the samples
    // taken by turns: each pair met the same load, which on a busy machine
    // moves far more than either path's own cost.
    auto line = [&](const char* what, const char* name, const char* floorName,
                    const char* target) {
        // Either series missing or zero skips the whole line.
        double value = median(name), floor = median(floorName);
        if (value <= 0 || floor <= 0)
            return;
        // median found both names, so these lookups add no entries.
        const auto& a = samples[name];
        const auto& b = samples[floorName];
        std::vector<double> pairs;
        // Pairs by index up to the shorter series, leaving out zero floor samples. For example,
        // copy 30 and 40 us against bare 10 and 20 us: the medians 40 and 20 give ratio 2.00,
        // while the pairs 3 and 2 give a paired ratio of 3.00.
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
            if (b[i] > 0)
                pairs.push_back(a[i] / b[i]);
        std::printf("%s: median %.1f us against %.1f us, ratio %.2f, paired ratio %.2f (%s)\n",
                    what, value / 1000, floor / 1000, value / floor, percentile(pairs, 0.5),
                    target);
    };
    std::printf("\n");
    line("WM_COPYDATA round trip between processes / bare AF_UNIX round trip (64 bytes)",
         "copydata", "bare socket", "target: within 2x");
    line("message-only window with its thread / bare thread", "window with thread",
         "bare thread", "target: the window within 300 us");
    line("message-only window alone (thread with a queue) / bare thread", "window alone",
         "bare thread", "what the window adds to a thread");
    line("FindWindowW across 20 processes, one stopped / none stopped",
         "lookup, one peer stopped", "lookup", "target: within 50 us, ratio about 1");
}

int childMain(const std::string& role) {
    // Peers have roles "peer0" through "peer19", and the digits after "peer" go into the titles:
    // "peer13" makes "Peer 13 0", "Peer 13 1" and "Peer 13 2".
    if (role.rfind("peer", 0) == 0) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = DefWindowProcW;
        wc.lpszClassName = L"MessagingBenchPeer";
        RegisterClassExW(&wc);
        std::wstring name = L"Peer " + std::to_wstring(std::stoi(role.substr(4)));
        // Top-level windows with no parent, so FindWindowW in the parent can find them.
        for (int k = 0; k < 3; ++k)
            CreateWindowExW(0, wc.lpszClassName, (name + L" " + std::to_wstring(k)).c_str(), 0, 0,
                            0, 0, 0, nullptr, nullptr, nullptr, nullptr);
    } else {
        // The socket server runs on its own thread, while this thread owns the window and its
        // message loop.
        std::thread(bareServer).detach();
        if (!makeReceiver(HWND_MESSAGE))
            return 1;
    }
    MSG msg;
    // The receiver leaves this loop when WM_CLOSE posts a quit; peers have no such handler and
    // stay here until main kills them.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}

const char kAbout[] =
    "messaging_bench: window messaging, each against its floor measured by turns\n"
    "in the same run; prints the latencies (median, p99) and their ratios:\n"
    "  - cross-thread SendMessageW (1 and 4 calling threads) against a bare\n"
    "    mutex + condition-variable hand-off;\n"
    "  - a 64-byte WM_COPYDATA round trip to a window of a child process against\n"
    "    a bare AF_UNIX round trip to a thread of that child;\n"
    "  - a message-only window with its thread against a bare thread;\n"
    "  - FindWindowW among 20 processes holding windows, with one of them stopped\n"
    "    against none stopped.\n"
    "Its processes share a private machine in the temp folder, removed at the end.\n"
    "Pinned to two cores the figures are steadier (taskset -c 2,3 messaging_bench).\n";

} // namespace

int main(int argc, char** argv) {
    // Checked before the command line is read, so a spawned child goes straight to its role.
    if (const char* role = std::getenv("MESSAGING_BENCH_CHILD"))
        return childMain(role);
    bench::readCommandLine(&argc, argv, kAbout);
    // A private machine, which the children share.
    const auto root = std::filesystem::temp_directory_path() /
                      ("messaging_bench." + std::to_string(getpid()));
    std::filesystem::create_directories(root);
    // Set before any benchmark spawns a child, since spawnSelf copies the environment at the
    // moment of the spawn.
    setenv("OSTWICK_MACHINE_ROOT", root.c_str(), 1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (child > 0) {
        // SIGKILL follows either way, and waitpid reaps the child.
        PostMessageW(childWindow, WM_CLOSE, 0, 0);
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    for (pid_t peer : peers) {
        kill(peer, SIGKILL);
        waitpid(peer, nullptr, 0);
    }
    // Printed after the children are gone; the samples are complete once RunSpecifiedBenchmarks
    // has returned.
    printSummary();
    std::error_code ignored;
    // The error_code overload reports a failure instead of throwing, so trouble with cleanup does
    // not change the exit status.
    std::filesystem::remove_all(root, ignored);
    return 0;
}
