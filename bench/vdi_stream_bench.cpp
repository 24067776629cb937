// Block round trips between two processes through the named stream
// component (the desktop's end here, the thin client's end in a child that
// sends every block back from its reader thread) against round trips of
// the same size over a plain AF_UNIX socket pair with a child that echoes
// with blocking reads and writes: median, p99 and their ratios.
#include "bench_command_line.h"

#include <DovrelCommunication.h>
#include <vdi/ThinClient.h>

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

// The process environment; spawnSelf copies every entry of it into each child's, then adds the two
// child variables.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
// One stream name per run, which the child finds in its environment.
std::string streamName() {
    // A child finds the parent's name here, because spawnSelf sets VDI_BENCH_STREAM, so both ends
    // open the same stream.
    const char* given = std::getenv("VDI_BENCH_STREAM");
    // Without the variable (the parent), the process id keeps names of concurrent runs apart. Each
    // call builds the string again, but the parent's pid never changes, so it always gives the
    // same name.
    return given ? given : "Bench " + std::to_string(getpid());
}

// Round-trip times in nanoseconds, one vector per label. References into a std::map stay valid
// when later labels are inserted, which the benchmarks rely on.
std::map<std::string, std::vector<double>> samples;

// Sizes of 1024 and up are shown in whole KiB: 65536 gives "component, 64 KiB" and 64 gives
// "component, 64 B". printSummary rebuilds these exact keys to pair the two kinds of run.
std::string label(const char* what, int64_t size) {
    return std::string(what) + (size >= 1024 ? ", " + std::to_string(size / 1024) + " KiB"
                                             : ", " + std::to_string(size) + " B");
}

// --- The component ---------------------------------------------------------------

// The child: the thin client's end, echoing on its reader thread.
int componentChild() {
    // Its handler sends each received block straight back from the reader thread, so the parent
    // times a full echo.
    vdi::ThinClient client(streamName());
    client.setHandler([&client](const uint8_t* data, size_t size) { client.send(data, size); });
    // Exit status 1 when the desktop's end is not reached within 30 s. The parent then sees no
    // availability and skips.
    if (client.connect(std::chrono::seconds(30)) != vdi::ThinClient::Connect::Connected)
        return 1;
    // Returns when the parent releases its stream at the end of main, or after an hour.
    client.waitDisconnected(std::chrono::hours(1));
    return 0;
}

class Arrivals : public DovrelCommunication::IStreamObserver {
public:
    // Called when the peer comes or goes. notify_all wakes any thread in an atomic wait on up.
    void OnStreamStateChange(DovrelCommunication::IStream*, bool available) override {
        up.store(available);
        up.notify_all();
    }
    // Only arrivals are counted, not their contents. BM_Component waits on a change of this
    // counter.
    void OnStreamData(DovrelCommunication::IStream*, const void*, unsigned) override {
        blocks.fetch_add(1);
        blocks.notify_all();
    }
    std::atomic<bool> up{false};
    std::atomic<uint64_t> blocks{0};
};

// Null until the first componentReady. After that it stays set for the second size's run, and main
// releases it.
DovrelCommunication::IStream* g_stream = nullptr;
Arrivals g_arrivals;
pid_t g_componentChild = -1;

// Runs this program again as the child `mode`, with `actions` (or none).
pid_t spawnSelf(const char* mode, const posix_spawn_file_actions_t* actions = nullptr) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    // main reads this before anything else to pick the child's role.
    env.emplace_back(std::string("VDI_BENCH_CHILD=") + mode);
    env.emplace_back("VDI_BENCH_STREAM=" + streamName());
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    // Re-executes this same binary. With no arguments, the child never reaches the benchmark's
    // command-line parsing.
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    // When actions is null, no descriptors are rearranged. The caller gets -1 on failure.
    if (posix_spawn(&pid, self, actions, nullptr, argv, envp.data()) != 0)
        return -1;
    return pid;
}

bool componentReady() {
    // Later calls reuse the stream and the child, and only report whether the peer is still up.
    if (g_stream)
        return g_arrivals.up.load();
    if (CreateStream(&g_stream, streamName().c_str(), 0, 0, 1) != 0)
        return false;
    g_stream->subscribe(&g_arrivals);
    // A failed spawn is not checked here. The 30 s wait below then ends with up false.
    g_componentChild = spawnSelf("component");
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (!g_arrivals.up.load() && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_arrivals.up.load();
}

// The timed span runs from just before send until the observer has counted one more arrival.
void BM_Component(benchmark::State& state) {
    if (!componentReady()) {
        state.SkipWithError("no thin client");
        return;
    }
    std::vector<uint8_t> block(static_cast<size_t>(state.range(0)), 0x5A);
    std::vector<double>& mine = samples[label("component", state.range(0))];
    for (auto _ : state) {
        // The count is read before sending, so an echo that comes back before the wait starts is
        // still noticed.
        const uint64_t before = g_arrivals.blocks.load();
        auto start = Clock::now();
        if (g_stream->send(block.data(), static_cast<unsigned>(block.size())) != 0) {
            state.SkipWithError("send failed");
            break;
        }
        // Blocks until blocks differs from before. There is no timeout, so a lost echo stops the
        // run here.
        g_arrivals.blocks.wait(before);
        mine.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
}

// --- A plain socket pair ------------------------------------------------------------

bool readAll(int fd, void* buffer, size_t size) {
    auto* p = static_cast<char*>(buffer);
    while (size > 0) {
        // Partial reads are resumed where they stopped. End of file (0) or an error (-1) gives
        // false.
        ssize_t n = read(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

bool writeAll(int fd, const void* buffer, size_t size) {
    auto* p = static_cast<const char*>(buffer);
    while (size > 0) {
        ssize_t n = write(fd, p, size);
        if (n <= 0)
            return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// The child: echoes length-prefixed messages on descriptor 3.
int socketChild() {
    // Reused across messages and only resized, so after the largest size no further allocation is
    // made.
    std::vector<char> buffer;
    for (;;) {
        uint32_t size = 0;
        // A length that cannot be read means the parent closed its end: a normal exit with 0. A
        // message cut off midway exits with 1.
        if (!readAll(3, &size, sizeof size))
            return 0;
        // A zero length works: readAll and writeAll return true at once for zero bytes.
        buffer.resize(size);
        if (!readAll(3, buffer.data(), size) || !writeAll(3, &size, sizeof size) ||
            !writeAll(3, buffer.data(), size))
            return 1;
    }
}

int g_socket = -1;
pid_t g_socketChild = -1;

bool socketReady() {
    if (g_socket >= 0)
        return true;
    int pair[2];
    // Both ends close on exec. The child only keeps descriptor 3, because dup2 in the file actions
    // makes a copy without that flag.
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pair[1], 3);
    g_socketChild = spawnSelf("socket", &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent drops its copy of the child's end. If the child dies, the parent's reads then see
    // end of file instead of blocking forever.
    close(pair[1]);
    if (g_socketChild < 0) {
        close(pair[0]);
        return false;
    }
    g_socket = pair[0];
    return true;
}

void BM_SocketPair(benchmark::State& state) {
    if (!socketReady()) {
        state.SkipWithError("no child");
        return;
    }
    // The length prefix is the host's 4-byte uint32_t, the same type that socketChild reads.
    const uint32_t size = static_cast<uint32_t>(state.range(0));
    std::vector<char> block(size, 0x5A), back(size);
    std::vector<double>& mine = samples[label("AF_UNIX socket pair", state.range(0))];
    for (auto _ : state) {
        auto start = Clock::now();
        uint32_t answered = 0;
        // The echoed length must match the sent size before the payload is read back.
        if (!writeAll(g_socket, &size, sizeof size) || !writeAll(g_socket, block.data(), size) ||
            !readAll(g_socket, &answered, sizeof answered) || answered != size ||
            !readAll(g_socket, back.data(), size)) {
            state.SkipWithError("echo failed");
            break;
        }
        mine.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
    }
}

// For each size, the socket pair runs before the component. Real time is measured because the echo
// runs in another process, not on this thread's CPU time.
BENCHMARK(BM_SocketPair)->Arg(64)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_Component)->Arg(64)->Iterations(5000)->UseRealTime();
BENCHMARK(BM_SocketPair)->Arg(65536)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_Component)->Arg(65536)->Iterations(2000)->UseRealTime();

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    // The index is p times the count, capped at the last element. With 5000 samples, p 0.5 gives
    // index 2500 (the upper middle) and p 0.99 gives 4950.
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void printSummary() {
    std::printf("\nblock round trip between processes (ns)   median        p99\n");
    // Map order puts "AF_UNIX socket pair" lines before "component" lines, and 64 B before 64 KiB.
    for (auto& [name, v] : samples)
        std::printf("  %-38s %10.0f %10.0f\n", name.c_str(), percentile(v, 0.5),
                    percentile(v, 0.99));
    for (int64_t size : {64, 65536}) {
        auto mine = samples.find(label("component", size));
        auto base = samples.find(label("AF_UNIX socket pair", size));
        // A size whose pair of runs is incomplete (skipped, or filtered out) prints no ratio.
        if (mine == samples.end() || base == samples.end() || base->second.empty())
            continue;
        std::printf("%s / socket pair: median ratio %.2f, p99 ratio %.2f (target: median "
                    "within 2x)\n",
                    mine->first.c_str(), percentile(mine->second, 0.5) / percentile(base->second, 0.5),
                    percentile(mine->second, 0.99) / percentile(base->second, 0.99));
    }
}

const char kAbout[] =
    "vdi_stream_bench: block round trips (64 B and 64 KiB) between two processes\n"
    "through the named stream component (the desktop's end here, the thin client's\n"
    "end in a child process) against round trips of the same size over a plain\n"
    "AF_UNIX socket pair with a child that echoes them; prints the median, p99 and\n"
    "their ratios.\n";

} // namespace

int main(int argc, char** argv) {
    // Children are told apart by environment, not by arguments. Any mode other than "socket" runs
    // the thin client.
    if (const char* mode = std::getenv("VDI_BENCH_CHILD"))
        return std::strcmp(mode, "socket") == 0 ? socketChild() : componentChild();
    bench::readCommandLine(&argc, argv, kAbout);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (g_stream) {
        ReleaseStream(g_stream); // the thin client sees the end and exits
        // Reaps the thin-client child after it ends.
        waitpid(g_componentChild, nullptr, 0);
    }
    if (g_socket >= 0) {
        // Closing the socket gives the echo child end of file, so it exits with 0 and can be
        // reaped.
        close(g_socket);
        waitpid(g_socketChild, nullptr, 0);
    }
    printSummary();
    return 0;
}
