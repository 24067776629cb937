// Cold starts of the settings agent through COM, from this client process:
// CoCreateInstance of DovrelSettings until its first call has answered,
// beside the same for the tests' minimal local server (com_local_server,
// multithreaded), in the same run: medians and their ratio.
// The agent ends between starts as it does when its client quits: a helper
// process takes the client's mutex for each start and ends after it.
// As the virtual-desktop scenario does, the agent's output (log4cxx's
// warnings for the lines the agent logs before its logging is configured)
// goes to files of the machine root: the machine, a private folder of the
// temp folder, is removed at the end, or kept and named when a start failed.
#include "bench_command_line.h"
#include "wait_until.h"

#include <DovrelSettings.h>
#include <com_remote.h>

#include <objbase.h>
#include <oleauto.h>
#include <windows.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kStarts = 15;
std::map<std::string, std::vector<double>> samples;
std::string g_self;
std::string g_root;
bool g_startFailed = false;

// While it exists, processes started from here (the servers that COM starts
// for this process) write their output and errors to the file, not to this
// program's: made before a start is timed and dropped after.
class ChildOutputToFile {
public:
    explicit ChildOutputToFile(const std::string& path) {
        std::fflush(stdout);
        std::fflush(stderr);
        const int file = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (file < 0)
            return;
        out_ = dup(1);
        err_ = dup(2);
        dup2(file, 1);
        dup2(file, 2);
        close(file);
    }
    ~ChildOutputToFile() {
        if (out_ >= 0)
            dup2(out_, 1), close(out_);
        if (err_ >= 0)
            dup2(err_, 2), close(err_);
    }
    ChildOutputToFile(const ChildOutputToFile&) = delete;
    ChildOutputToFile& operator=(const ChildOutputToFile&) = delete;

private:
    int out_ = -1, err_ = -1;
};

std::string agentOutput() {
    return g_root + "/vd-agent.txt";
}

// Waits for a process COM started (not reaped by us) to end.
void waitForEnd(pid_t pid) {
    const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0)
        return;
    pollfd p{fd, POLLIN, 0};
    while (poll(&p, 1, 60000) < 0) {
    }
    close(fd);
}

bool agentRunning() {
    HANDLE running = OpenMutexW(SYNCHRONIZE, FALSE, L"Local\\KorvaneDovrelSettingsProcessRunning");
    if (running)
        CloseHandle(running);
    return running != nullptr;
}

// A process that holds the client's mutex until its input closes.
struct ClientMutexHolder {
    pid_t pid = -1;
    int input = -1;
    bool start() {
        // Close-on-exec: the agent that COM starts from this process must
        // not keep the pipe open.
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        char* argv[] = {const_cast<char*>(g_self.c_str()), const_cast<char*>("--hold"), nullptr};
        const int spawned = posix_spawn(&pid, g_self.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        input = fds[1];
        return spawned == 0 && waitUntil([] {
                   HANDLE m = OpenMutexW(SYNCHRONIZE, FALSE,
                                         L"Local\\KorvaneDovrelCIntegrationProcessRunning");
                   if (m)
                       CloseHandle(m);
                   return m != nullptr;
               });
    }
    void end() {
        close(input);
        waitpid(pid, nullptr, 0);
    }
};

int holdClientMutex() {
    HANDLE mutex = CreateMutexW(nullptr, TRUE, L"Local\\KorvaneDovrelCIntegrationProcessRunning");
    char byte;
    while (read(0, &byte, 1) > 0) {
    }
    return mutex ? 0 : 1;
}

void BM_AgentColdStart(benchmark::State& state) {
    for (auto _ : state) {
        ClientMutexHolder holder;
        if (!holder.start()) {
            g_startFailed = true;
            state.SkipWithError("no client mutex");
            return;
        }
        auto output = std::make_unique<ChildOutputToFile>(agentOutput());
        const auto begin = Clock::now();
        IDovrelSettings* settings = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_DovrelSettings, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IDovrelSettings, reinterpret_cast<void**>(&settings));
        if (SUCCEEDED(hr))
            hr = settings->SetUCClientIsPreferredHead(1);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        output.reset();
        if (settings)
            settings->Release();
        holder.end(); // the client quits: the agent lets go and ends
        if (FAILED(hr) || !waitUntil([] { return !agentRunning(); })) {
            g_startFailed = true;
            state.SkipWithError("the agent did not start or end");
            return;
        }
        state.SetIterationTime(seconds);
        samples["agent"].push_back(seconds);
    }
}

void BM_MinimalServerColdStart(benchmark::State& state) {
    for (auto _ : state) {
        auto output = std::make_unique<ChildOutputToFile>(g_root + "/minimal-server.txt");
        const auto begin = Clock::now();
        IRemoteThing* thing = nullptr;
        HRESULT hr = CoCreateInstance(CLSID_RemoteThing, nullptr, CLSCTX_LOCAL_SERVER,
                                      IID_IRemoteThing, reinterpret_cast<void**>(&thing));
        LONG pid = 0, registering = 0, callThread = 0;
        if (SUCCEEDED(hr))
            hr = thing->ServerInfo(&pid, &registering, &callThread);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        output.reset();
        if (thing)
            thing->Release();
        if (FAILED(hr)) {
            g_startFailed = true;
            state.SkipWithError("the minimal server did not start");
            return;
        }
        waitForEnd(static_cast<pid_t>(pid));
        state.SetIterationTime(seconds);
        samples["minimal"].push_back(seconds);
    }
}

// kStarts cold starts of each, in the same run.
BENCHMARK(BM_MinimalServerColdStart)->UseManualTime()->Iterations(1)->Repetitions(kStarts);
BENCHMARK(BM_AgentColdStart)->UseManualTime()->Iterations(1)->Repetitions(kStarts);

double median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

bool prepareMachine() {
    std::string root =
        (std::filesystem::temp_directory_path() / "vd-activation-bench-XXXXXX").string();
    if (!mkdtemp(root.data()))
        return false;
    setenv("OSTWICK_MACHINE_ROOT", root.c_str(), 1);
    g_root = root;
    pid_t pid;
    char* argv[] = {const_cast<char*>(DOVRELSETTINGS_PATH), const_cast<char*>("/rq"), nullptr};
    const std::string output = g_root + "/vd-register.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    int status = 0;
    const int spawned = posix_spawn(&pid, DOVRELSETTINGS_PATH, &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        return false;
    const std::wstring key =
        L"Software\\Classes\\CLSID\\{7D3A1E43-2B6C-4F1A-8E55-0C9B3D2A6F10}\\LocalServer32";
    const std::string server = std::string("\"") + COM_LOCAL_SERVER_PATH + "\" mta";
    const std::wstring value(server.begin(), server.end());
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, key.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle,
                        nullptr) != ERROR_SUCCESS)
        return false;
    RegSetValueExW(handle, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
    RegCloseKey(handle);
    return true;
}

const char kAbout[] =
    "vd_agent_activation_bench: cold starts of the settings agent through COM\n"
    "from this client process, CoCreateInstance until its first call has\n"
    "answered, against the same for the tests' minimal local server\n"
    "(com_local_server), 15 starts each in the same run; prints the medians and\n"
    "their ratio. It runs on a private machine in the temp folder, removed at the\n"
    "end; when a start failed it is kept, with the servers' output, and named.\n";

} // namespace

int main(int argc, char** argv) {
    g_self = argv[0];
    if (argc > 1 && std::string(argv[1]) == "--hold")
        return holdClientMutex();
    bench::readCommandLine(&argc, argv, kAbout);
    if (!prepareMachine()) {
        std::fprintf(stderr, "vd_agent_activation_bench: cannot prepare the machine %s\n",
                     g_root.empty() ? "(no temporary folder)" : g_root.c_str());
        return 1;
    }
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    CoUninitialize();
    const double agent = median(samples["agent"]);
    const double minimal = median(samples["minimal"]);
    std::printf("cold start to the first answered call, median of %zu / %zu starts:\n"
                "  agent (dovrelsettings.exe)  %.1f ms\n"
                "  minimal local server        %.1f ms\n"
                "  ratio agent / minimal       %.2f\n",
                samples["agent"].size(), samples["minimal"].size(), agent * 1e3, minimal * 1e3,
                minimal > 0 ? agent / minimal : 0.0);
    if (g_startFailed) {
        std::printf("the servers' output: %s/{vd-register,vd-agent,minimal-server}.txt\n",
                    g_root.c_str());
        return 0;
    }
    std::error_code ignored;
    std::filesystem::remove_all(g_root, ignored);
    return 0;
}
