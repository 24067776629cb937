// The bridge's request path: IsSignedIn calls per second and their p99
// latency from 1, 4 and 16 calling threads, against a bare SendMessageW
// round trip to a window of another thread in the same run; and the time of
// the first GetLyncModelHandler (dispatcher thread and window) against a bare
// thread that creates a message-only window and reports it.
#include "bench_command_line.h"

#include <FennicLogControl.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <windows.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kIterations = 5000;
constexpr UINT kRequest = WM_USER + 1;

std::mutex samplesMutex;
std::map<std::string, std::vector<double>> samples; // latencies in ns, per run

void keep(const std::string& name, const std::vector<double>& mine) {
    std::lock_guard lock(samplesMutex);
    auto& all = samples[name];
    all.insert(all.end(), mine.begin(), mine.end());
}

LRESULT CALLBACK bareProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == kRequest) {
        *reinterpret_cast<bool*>(l) = false;
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

// A thread that creates a message-only window, reports it and pumps it.
HWND startBareWindowThread() {
    std::promise<HWND> made;
    std::thread([&made] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = bareProc;
        wc.lpszClassName = L"LyncBridgeBenchBare";
        RegisterClassExW(&wc);
        HWND window = CreateWindowExW(0, wc.lpszClassName, wc.lpszClassName, 0, 0, 0, 0, 0,
                                      HWND_MESSAGE, nullptr, nullptr, nullptr);
        made.set_value(window);
        MSG msg;
        while (GetMessageW(&msg, window, 0, 0) > 0)
            DispatchMessageW(&msg);
    }).detach();
    return made.get_future().get();
}

HWND bareWindow() {
    static HWND window = startBareWindowThread();
    return window;
}

void BM_IsSignedIn(benchmark::State& state) {
    LyncBridge::ILyncModelHandler* handler = GetLyncModelHandler();
    std::vector<double> mine;
    mine.reserve(kIterations);
    for (auto _ : state) {
        const auto start = Clock::now();
        benchmark::DoNotOptimize(handler->IsSignedIn());
        mine.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    keep("bridge/" + std::to_string(state.threads()), mine);
}

void BM_BareSendMessage(benchmark::State& state) {
    HWND window = bareWindow();
    std::vector<double> mine;
    mine.reserve(kIterations);
    for (auto _ : state) {
        bool answer = true;
        const auto start = Clock::now();
        SendMessageW(window, kRequest, 0, reinterpret_cast<LPARAM>(&answer));
        mine.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        benchmark::DoNotOptimize(answer);
    }
    state.SetItemsProcessed(state.iterations());
    keep("bare/" + std::to_string(state.threads()), mine);
}

BENCHMARK(BM_IsSignedIn)
    ->Iterations(kIterations)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();
BENCHMARK(BM_BareSendMessage)
    ->Iterations(kIterations)
    ->Threads(1)
    ->Threads(4)
    ->Threads(16)
    ->UseRealTime();

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Calls per second of all threads together, from the mean latency.
double callsPerSecond(const std::vector<double>& v, int threads) {
    double total = 0;
    for (double ns : v)
        total += ns;
    return v.empty() ? 0 : threads * 1e9 * static_cast<double>(v.size()) / total;
}

void printSummary(double firstHandlerUs, double bareStartUs) {
    std::printf("\nIsSignedIn through the bridge against a bare SendMessageW round trip\n");
    std::printf("  threads   bridge calls/s   bare calls/s   ratio   bridge p99 us   bare p99 us   "
                "p99 ratio\n");
    for (int threads : {1, 4, 16}) {
        const auto& bridge = samples["bridge/" + std::to_string(threads)];
        const auto& bare = samples["bare/" + std::to_string(threads)];
        const double bridgeRate = callsPerSecond(bridge, threads);
        const double bareRate = callsPerSecond(bare, threads);
        const double bridgeP99 = percentile(bridge, 0.99) / 1000;
        const double bareP99 = percentile(bare, 0.99) / 1000;
        std::printf("  %7d %16.0f %14.0f %7.2f %15.1f %13.1f %11.2f\n", threads, bridgeRate,
                    bareRate, bareRate > 0 ? bridgeRate / bareRate : 0, bridgeP99, bareP99,
                    bareP99 > 0 ? bridgeP99 / bareP99 : 0);
    }
    std::printf(
        "\nfirst GetLyncModelHandler: %.0f us; bare thread with a message-only window: %.0f "
        "us; ratio %.2f (target: well under 1000 us)\n",
        firstHandlerUs, bareStartUs, bareStartUs > 0 ? firstHandlerUs / bareStartUs : 0);
}

const char kAbout[] =
    "lyncbridge_bench: the Lync bridge's request path: IsSignedIn calls per second\n"
    "and their p99 latency from 1, 4 and 16 calling threads, against a bare\n"
    "SendMessageW round trip to a window of another thread in the same run; and\n"
    "the first GetLyncModelHandler (dispatcher thread and window) against a bare\n"
    "thread that creates a message-only window. It logs to a private machine in\n"
    "the temp folder, removed at the end.\n";

} // namespace

int main(int argc, char** argv) {
    bench::readCommandLine(&argc, argv, kAbout);
    // A private machine: the bridge logs every request to the machine's log.
    const auto root = std::filesystem::temp_directory_path() /
                      ("lyncbridge_bench." + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(root);
    setenv("OSTWICK_MACHINE_ROOT", root.c_str(), 1);
    fenniclogger::reconfigure();

    // The platform's own first-use set-up (window registry, message queues)
    // is paid by a first bare window; then the bridge's first handler and a
    // second bare thread with its window are timed alike.
    bareWindow();
    auto start = Clock::now();
    GetLyncModelHandler();
    const double firstHandlerUs =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    start = Clock::now();
    startBareWindowThread();
    const double bareStartUs =
        std::chrono::duration<double, std::micro>(Clock::now() - start).count();

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    printSummary(firstHandlerUs, bareStartUs);
    std::error_code ignored;
    std::filesystem::remove_all(root, ignored);
    return 0;
}
