// Round trips of a COM call with one BSTR argument to an object of another
// process (multithreaded and single-threaded server apartments) against
// WM_COPYDATA round trips of the same size to a window of that process,
// taken by turns in the same run: median, p99 and their ratios.
#include "bench_command_line.h"
#include "wait_until.h"

#include <com_bench.h>

#include <atlcom.h>
#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

// Needed to copy this process's environment into the child's.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// Each iteration takes one sample of each kind, so every series gets 5000 samples.
constexpr int kIterations = 5000;
// The parent finds the child's message-only window by this title.
const wchar_t kReceiverTitle[] = L"ComBenchReceiver";
// 64 bytes of text, as the WM_COPYDATA payload.
const wchar_t kText[] = L"0123456789abcdef0123456789abcdef";

// Keyed by series name; std::map keeps the names sorted, so the summary lists them alphabetically.
std::map<std::string, std::vector<double>> samples;

// Take answers with the byte length of the BSTR it received. The caller compares that with its own
// string's length, so a match shows the argument arrived whole.
class Echo final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>, public IBenchEcho {
public:
    BEGIN_COM_MAP(Echo)
    COM_INTERFACE_ENTRY(IBenchEcho)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE Take(BSTR text, LONG* length) override {
        *length = static_cast<LONG>(SysStringByteLen(text));
        return S_OK;
    }
};

// A single factory serves both the multithreaded and the single-threaded registration.
class Factory final : public ATL::CComObjectRootEx<ATL::CComMultiThreadModel>,
                      public IClassFactory {
public:
    BEGIN_COM_MAP(Factory)
    COM_INTERFACE_ENTRY(IClassFactory)
    END_COM_MAP()
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID riid, void** ppv) override {
        Echo* e = new Echo;
        HRESULT hr = e->QueryInterface(riid, ppv);
        e->Release();
        return hr;
    }
    // Does nothing: the child's lifetime is set by WM_CLOSE from the parent, not by lock counts.
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
};

// WM_COPYDATA returns cbData so the sender can check the byte count that arrived. WM_CLOSE
// destroys the window and posts quit, which ends childMain's main loop.
LRESULT CALLBACK receiverProc(HWND h, UINT m, WPARAM w, LPARAM l) {
    if (m == WM_COPYDATA)
        return static_cast<LRESULT>(reinterpret_cast<COPYDATASTRUCT*>(l)->cbData);
    if (m == WM_CLOSE) {
        DestroyWindow(h);
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(h, m, w, l);
}

// The child: the window and the multithreaded class on its main thread, the
// single-threaded class on a thread of its own that pumps its messages.
int childMain() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    auto* factory = new Factory;
    DWORD mta = 0;
    // REGCLS_MULTIPLEUSE lets every CoCreateInstance from the parent use this one factory.
    CoRegisterClassObject(CLSID_BenchEchoMta, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                          &mta);
    DWORD staThread = 0;
    std::thread sta([&] {
        CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
        // Set only after the apartment exists; the main thread waits for it to be nonzero before
        // posting WM_QUIT to this thread.
        staThread = GetCurrentThreadId();
        DWORD cookie = 0;
        CoRegisterClassObject(CLSID_BenchEchoSta, factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                              &cookie);
        MSG msg;
        // COM delivers calls into a single-threaded apartment as messages, so this pump is what
        // runs them; it stops at WM_QUIT.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0)
            DispatchMessageW(&msg);
        CoRevokeClassObject(cookie);
        CoUninitialize();
    });
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = receiverProc;
    wc.lpszClassName = L"ComBenchReceiver";
    RegisterClassExW(&wc);
    // HWND_MESSAGE makes the window message-only: it is invisible, and FindWindowExW finds it only
    // under that same parent.
    if (!CreateWindowExW(0, wc.lpszClassName, kReceiverTitle, 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         nullptr, nullptr))
        return 1;
    MSG msg;
    // Runs until receiverProc handles the parent's WM_CLOSE.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0)
        DispatchMessageW(&msg);
    while (!staThread)
        std::this_thread::yield();
    // Ends the single-threaded loop; that thread then revokes its class before the join returns.
    PostThreadMessageW(staThread, WM_QUIT, 0, 0);
    sta.join();
    CoRevokeClassObject(mta);
    factory->Release();
    CoUninitialize();
    return 0;
}

// Shared by both benchmarks, so the second one reuses the child that the first started.
pid_t child = -1;
HWND childWindow = nullptr;

// Retried because the single-threaded class registers on its own thread. It may not exist yet when
// the window appears, since the window is created after only the multithreaded registration.
IBenchEcho* objectOf(REFCLSID clsid) {
    IBenchEcho* echo = nullptr;
    waitUntil([&] {
        return SUCCEEDED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IBenchEcho,
                                          reinterpret_cast<void**>(&echo)));
    });
    return echo;
}

bool startChild() {
    // Later calls return the first call's outcome without retrying. A child whose window was never
    // found stays a failure.
    if (child > 0)
        return childWindow != nullptr;
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // main checks this variable before anything else, so the relaunched binary takes the child
    // path.
    env.emplace_back("COM_BENCH_CHILD=1");
    std::vector<char*> envp;
    // envp points into the strings in env, which must outlive posix_spawn.
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    if (posix_spawn(&child, self, nullptr, nullptr, argv, envp.data()) != 0)
        return false;
    return waitUntil([] {
        childWindow = FindWindowExW(HWND_MESSAGE, nullptr, nullptr, kReceiverTitle);
        return childWindow != nullptr;
    });
}

// A COM call and a WM_COPYDATA round trip of the same size to the same
// process by turns, so that both meet the same load.
void comRoundTrips(benchmark::State& state, REFCLSID clsid, const std::string& name) {
    if (!startChild()) {
        state.SkipWithError("no child process");
        return;
    }
    IBenchEcho* echo = objectOf(clsid);
    if (!echo) {
        state.SkipWithError("no object");
        return;
    }
    BSTR text = SysAllocString(kText);
    // cbData leaves out the terminator, so it matches SysStringByteLen of the BSTR built from the
    // same text: both carry the same bytes.
    COPYDATASTRUCT cds{0x8001, sizeof kText - sizeof(wchar_t), const_cast<wchar_t*>(kText)};
    // References to map entries stay valid, because inserting into a std::map moves no existing
    // entry.
    std::vector<double>& calls = samples[name];
    std::vector<double>& copies = samples[name + ", WM_COPYDATA by turns"];
    for (auto _ : state) {
        // The two kinds are timed separately and checked only after both, so the check falls
        // outside either sample.
        auto start = Clock::now();
        LONG length = 0;
        HRESULT hr = echo->Take(text, &length);
        calls.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        start = Clock::now();
        // SendMessageW blocks until the child's window procedure returns, making this a full round
        // trip.
        LRESULT r = SendMessageW(childWindow, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds));
        copies.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
        if (FAILED(hr) || length != static_cast<LONG>(SysStringByteLen(text)) ||
            r != static_cast<LRESULT>(cds.cbData)) {
            state.SkipWithError("a round trip failed");
            break;
        }
    }
    SysFreeString(text);
    echo->Release();
}

void BM_ComCallMta(benchmark::State& state) {
    comRoundTrips(state, CLSID_BenchEchoMta, "COM call, MTA server");
}
void BM_ComCallSta(benchmark::State& state) {
    comRoundTrips(state, CLSID_BenchEchoSta, "COM call, STA server");
}

// Real time is used because the work happens in another process, which this thread's CPU time
// would miss.
BENCHMARK(BM_ComCallMta)->Iterations(kIterations)->UseRealTime();
BENCHMARK(BM_ComCallSta)->Iterations(kIterations)->UseRealTime();

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void printSummary() {
    std::printf("\nround trip between processes (ns)   median        p99\n");
    for (auto& [name, v] : samples)
        std::printf("  %-32s %10.0f %10.0f\n", name.c_str(), percentile(v, 0.5),
                    percentile(v, 0.99));
    for (const char* name : {"COM call, MTA server", "COM call, STA server"}) {
        auto it = samples.find(name);
        auto base = samples.find(std::string(name) + ", WM_COPYDATA by turns");
        // A series that was skipped or filtered out gets no ratio line.
        if (it == samples.end() || it->second.empty() || base == samples.end() ||
            base->second.empty())
            continue;
        std::printf("%s / WM_COPYDATA: median ratio %.2f, p99 ratio %.2f (target: within 1.5x)\n",
                    name, percentile(it->second, 0.5) / percentile(base->second, 0.5),
                    percentile(it->second, 0.99) / percentile(base->second, 0.99));
    }
}

const char kAbout[] =
    "com_remote_bench: a COM call with one BSTR argument to an object of another\n"
    "process (multithreaded and single-threaded server apartment) against a\n"
    "WM_COPYDATA round trip of the same size to a window of that process, taken by\n"
    "turns in the same run; prints the round trips' median and p99 and the ratios.\n";

} // namespace

int main(int argc, char** argv) {
    // Checked before the command line is read, since the child is started with no arguments at
    // all.
    if (std::getenv("COM_BENCH_CHILD"))
        return childMain();
    bench::readCommandLine(&argc, argv, kAbout);
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (child > 0) {
        // The child ends its loop on WM_CLOSE, then waitpid reaps it before this process leaves
        // COM.
        PostMessageW(childWindow, WM_CLOSE, 0, 0);
        waitpid(child, nullptr, 0);
    }
    CoUninitialize();
    printSummary();
    return 0;
}
