// Round trips of a cross-thread SendMessageW (1 and 4 calling threads)
// against a bare mutex + condition-variable hand-off measured in the same
// run, reported as median, p99 and their ratio; and WM_COPYDATA round trips
// per second between two processes.
#include <windows.h>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIterations = 20000;
constexpr UINT kRequest = WM_USER + 1;
const wchar_t kReceiverTitle[] = L"MessagingBenchReceiver";

// Latencies of every round trip, per benchmark name.
std::mutex samplesMutex;
std::map<std::string, std::vector<double>> samples;

void keep(const std::string& name, std::vector<double>& mine) {
    std::lock_guard lock(samplesMutex);
    auto& all = samples[name];
    all.insert(all.end(), mine.begin(), mine.end());
}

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

HWND makeReceiver(HWND parent) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = receiverProc;
    wc.lpszClassName = L"MessagingBenchReceiver";
    RegisterClassExW(&wc);
    return CreateWindowExW(0, wc.lpszClassName, kReceiverTitle, 0, 0, 0, 0, 0, parent, nullptr,
                           nullptr, nullptr);
}

// A thread that owns a window and pumps its messages for the whole run.
HWND receiverWindow() {
    static HWND window = [] {
        std::promise<HWND> made;
        std::thread([&made] {
            made.set_value(makeReceiver(nullptr));
            MSG msg;
            while (GetMessageW(&msg, nullptr, 0, 0) > 0)
                DispatchMessageW(&msg);
        }).detach();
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
        LRESULT r = SendMessageW(window, kRequest, 1, 0);
        mine.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        benchmark::DoNotOptimize(r);
    }
    keep("send/" + std::to_string(state.threads()), mine);
}

// The bare hand-off: a server thread takes requests from a queue under one
// mutex and completes each through the caller's own condition variable.
struct Request {
    std::mutex mutex;
    std::condition_variable done;
    bool answered = false;
    long value = 0;
};

struct HandOff {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Request*> queue;
};

HandOff& handOff() {
    static HandOff* h = [] {
        auto* h = new HandOff;
        std::thread([h] {
            std::unique_lock lock(h->mutex);
            for (;;) {
                h->ready.wait(lock, [&] { return !h->queue.empty(); });
                Request* r = h->queue.front();
                h->queue.pop_front();
                lock.unlock();
                {
                    std::lock_guard rl(r->mutex);
                    r->value += 1;
                    r->answered = true;
                }
                r->done.notify_one();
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

BENCHMARK(BM_SendMessageRoundTrip)->Iterations(kIterations)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK(BM_CondvarHandOffRoundTrip)
    ->Iterations(kIterations)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

// WM_COPYDATA of 64 bytes to a message-only window of a child process.
pid_t child = -1;
HWND childWindow = nullptr;

bool startChild() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.emplace_back("MESSAGING_BENCH_CHILD=1");
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    if (posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()) != 0)
        return false;
    for (int i = 0; i < 1000 && !childWindow; ++i) {
        childWindow = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, kReceiverTitle);
        if (!childWindow)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return childWindow != nullptr;
}

void BM_CopyDataBetweenProcesses(benchmark::State& state) {
    if (!childWindow && !startChild()) {
        state.SkipWithError("no child process window");
        return;
    }
    char payload[64];
    std::memset(payload, 'x', sizeof payload);
    COPYDATASTRUCT cds{0x8001, sizeof payload, payload};
    std::vector<double> mine;
    for (auto _ : state) {
        auto start = Clock::now();
        LRESULT r = SendMessageW(childWindow, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
        mine.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        if (r != static_cast<LRESULT>(sizeof payload)) {
            state.SkipWithError("WM_COPYDATA failed");
            break;
        }
    }
    state.counters["round_trips_per_s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    keep("copydata/1", mine);
}
BENCHMARK(BM_CopyDataBetweenProcesses)->Iterations(2000)->UseRealTime();

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void printSummary() {
    std::printf("\nround trip latency (ns)          median        p99\n");
    for (auto& [name, v] : samples)
        std::printf("  %-28s %10.0f %10.0f\n", name.c_str(), percentile(v, 0.5),
                    percentile(v, 0.99));
    for (const char* threads : {"1", "4"}) {
        auto send = samples.find(std::string("send/") + threads);
        auto bare = samples.find(std::string("condvar/") + threads);
        if (send == samples.end() || bare == samples.end())
            continue;
        double ratio = percentile(send->second, 0.5) / percentile(bare->second, 0.5);
        double ratio99 = percentile(send->second, 0.99) / percentile(bare->second, 0.99);
        std::printf(
            "SendMessageW / bare hand-off, %s calling thread(s): median ratio %.2f, p99 ratio %.2f "
            "(target: within 3x)\n",
            threads, ratio, ratio99);
    }
    auto copy = samples.find("copydata/1");
    if (copy != samples.end() && !copy->second.empty()) {
        double total = 0;
        for (double ns : copy->second)
            total += ns;
        std::printf("WM_COPYDATA between two processes: %.0f round trips per second\n",
                    1e9 * static_cast<double>(copy->second.size()) / total);
    }
}

int childMain() {
    if (!makeReceiver(HWND_MESSAGE))
        return 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("MESSAGING_BENCH_CHILD"))
        return childMain();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (child > 0) {
        PostMessageW(childWindow, WM_CLOSE, 0, 0);
        waitpid(child, nullptr, 0);
    }
    printSummary();
    return 0;
}
