// The process table of one simulated machine while 200 processes of other
// machines run beside it: EnumProcesses, and finding a program by image name
// as the bridge's Lync check does, each against the bare computer-wide walk
// of /proc that a table of every process of the computer costs (what
// EnumProcesses was before machines had tables of their own). Prints the
// ratios.
#include "bench_command_line.h"

#include <psapi.h>
#include <win32/control.h>
#include <windows.h>

#include <benchmark/benchmark.h>

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

// The parent's environment, copied into each child by spawnChild.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kOtherMachines = 10;
// 10 machines × 20 processes gives 200 processes outside this machine.
constexpr int kPerOtherMachine = 20; // 200 processes of other machines
constexpr int kOwnProcesses = 3;     // besides this one

// Nanoseconds per listing, keyed by display name. measure fills it and main prints it after the
// runs; as a std::map it prints in name order.
std::map<std::string, double> g_nanoseconds; // per listing

// Times the whole state loop with its own steady clock. The library may call a benchmark function
// more than once, so each call overwrites the entry and the last call's average is the one kept.
template <class F> void measure(benchmark::State& state, const char* name, F listing) {
    auto start = Clock::now();
    for (auto _ : state)
        benchmark::DoNotOptimize(listing());
    g_nanoseconds[name] = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                          double(state.iterations());
}

std::vector<DWORD> machineListing() {
    // A listing holds at most 1024 ids. The byte count EnumProcesses returns trims the vector to
    // the ids actually written.
    std::vector<DWORD> ids(1024);
    DWORD bytes = 0;
    EnumProcesses(ids.data(), DWORD(ids.size() * sizeof(DWORD)), &bytes);
    ids.resize(bytes / sizeof(DWORD));
    return ids;
}

// Every process of the computer: the bare walk of /proc.
std::vector<DWORD> computerListing() {
    std::vector<DWORD> ids;
    ids.reserve(1024);
    DIR* proc = opendir("/proc");
    while (dirent* entry = readdir(proc)) {
        char* end;
        // Only entries that are entirely digits count. "self" leaves end at 's' and is rejected,
        // "1234" is accepted, and pid 0 is excluded.
        unsigned long pid = strtoul(entry->d_name, &end, 10);
        if (*end == '\0' && pid != 0)
            ids.push_back(DWORD(pid));
    }
    closedir(proc);
    return ids;
}

// Whether a process named "lync.exe" runs: every process's image name read
// (none has that name, so every process is looked at).
bool lyncOnMachine() {
    // Processes that cannot be opened are skipped. name starts empty, so a failed name read never
    // matches.
    for (DWORD id : machineListing()) {
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
        if (!process)
            continue;
        WCHAR name[MAX_PATH] = L"";
        GetModuleBaseNameW(process, nullptr, name, MAX_PATH);
        CloseHandle(process);
        if (std::wcscmp(name, L"lync.exe") == 0)
            return true;
    }
    return false;
}

// The computer-wide counterpart reads each /proc exe link and compares its last path component
// with "lync". Unreadable links are skipped.
bool lyncOnComputer() {
    for (DWORD id : computerListing()) {
        char link[64], path[PATH_MAX];
        std::snprintf(link, sizeof link, "/proc/%lu/exe", static_cast<unsigned long>(id));
        // readlink adds no terminator. Reserving one byte leaves room for the one written below.
        ssize_t length = readlink(link, path, sizeof path - 1);
        if (length <= 0)
            continue;
        path[length] = '\0';
        const char* slash = std::strrchr(path, '/');
        // A path without a slash is compared whole.
        if (std::strcmp(slash ? slash + 1 : path, "lync") == 0)
            return true;
    }
    return false;
}

void BM_MachineListing(benchmark::State& state) {
    measure(state, "EnumProcesses, this machine", machineListing);
    // Taken after the timing, so the counter shows how many processes the listing holds without
    // adding to the measured time.
    state.counters["processes"] = double(machineListing().size());
}
void BM_ComputerListing(benchmark::State& state) {
    measure(state, "bare /proc walk, the computer", computerListing);
    state.counters["processes"] = double(computerListing().size());
}
void BM_MachineFindByName(benchmark::State& state) {
    measure(state, "find by image name, this machine", lyncOnMachine);
}
void BM_ComputerFindByName(benchmark::State& state) {
    measure(state, "find by image name, the computer", lyncOnComputer);
}
BENCHMARK(BM_ComputerListing);
BENCHMARK(BM_MachineListing);
BENCHMARK(BM_ComputerFindByName);
BENCHMARK(BM_MachineFindByName);

// A process of the machine `root` (this one's when empty): enters it, says
// so on its standard output and runs until its standard input ends.
int machineChild() {
    CompatWin32_MachineRoot();
    // The single byte tells the parent this child has entered its machine.
    char byte = 'r';
    if (write(1, &byte, 1) != 1)
        return 1;
    // Blocks until the parent closes the last write end of the input pipe, at which point read
    // returns 0.
    while (read(0, &byte, 1) > 0) {
    }
    return 0;
}

// Re-executes this program as a child. The environment is copied except OSTWICK_MACHINE_ROOT,
// which is replaced by root. PROCESS_TABLE_BENCH_CHILD is added so main goes straight to
// machineChild. Returns -1 when the spawn fails.
pid_t spawnChild(const std::string& root, int input, int ready) {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, "OSTWICK_MACHINE_ROOT=", 21) != 0)
            env.emplace_back(*e);
    env.push_back("OSTWICK_MACHINE_ROOT=" + root);
    env.push_back("PROCESS_TABLE_BENCH_CHILD=1");
    std::vector<char*> envp;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipes are close-on-exec, but the descriptors dup2 creates are not. The child therefore
    // keeps only its stdin and stdout ends.
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    posix_spawn_file_actions_adddup2(&actions, ready, 1);
    char self[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    // If readlink fails the path is empty, posix_spawn fails, and the caller skips this child.
    self[length > 0 ? length : 0] = '\0';
    char* argv[] = {self, nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, self, &actions, nullptr, argv, envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

const char kAbout[] =
    "process_table_bench: the process table of one simulated machine while 200\n"
    "processes of 10 other machines run beside it: EnumProcesses, and finding a\n"
    "program by image name as the bridge's Lync check does, each against the bare\n"
    "computer-wide walk of /proc (what EnumProcesses cost before machines had\n"
    "tables of their own); prints nanoseconds per listing and the ratios. Its\n"
    "machines live in a private folder in the temp folder, removed at the end.\n";

} // namespace

int main(int argc, char** argv) {
    // Checked before the command line is read, so a child never parses the benchmark's arguments.
    if (std::getenv("PROCESS_TABLE_BENCH_CHILD"))
        return machineChild();
    bench::readCommandLine(&argc, argv, kAbout);
    // Every machine, and the runtime folders, in one temporary folder.
    std::string folder =
        (std::filesystem::temp_directory_path() / "process_table_bench.XXXXXX").string();
    // mkdtemp replaces the XXXXXX in folder's own buffer with the name it created.
    if (!mkdtemp(folder.data()))
        return 1;
    const std::string base = folder;
    mkdir((base + "/run").c_str(), 0700);
    // Both variables are set before CompatWin32_MachineRoot is first called and before any child
    // is spawned.
    setenv("XDG_RUNTIME_DIR", (base + "/run").c_str(), 1);
    setenv("OSTWICK_MACHINE_ROOT", (base + "/machine").c_str(), 1);

    int input[2], ready[2];
    // Close-on-exec keeps the children from inheriting the parent's ends. If a child held a write
    // end of input, no child's read would ever end.
    if (pipe2(input, O_CLOEXEC) != 0 || pipe2(ready, O_CLOEXEC) != 0)
        return 1;
    std::vector<pid_t> children;
    // The first three children get this process's own machine root. The other 200 go 20 each into
    // other-0 through other-9.
    std::vector<std::string> roots(kOwnProcesses, CompatWin32_MachineRoot());
    for (int m = 0; m < kOtherMachines; ++m)
        for (int i = 0; i < kPerOtherMachine; ++i)
            roots.push_back(base + "/other-" + std::to_string(m));
    for (const auto& root : roots) {
        pid_t pid = spawnChild(root, input[0], ready[1]);
        if (pid > 0)
            children.push_back(pid);
    }
    // The parent drops its copies of the children's ends. Once every child has exited, reads on
    // ready report end of file instead of blocking forever.
    close(input[0]);
    close(ready[1]);
    size_t entered = 0;
    char byte;
    // Waits for one byte per spawned child. It stops early if a read fails or returns end of file.
    while (entered < children.size() && read(ready[0], &byte, 1) == 1)
        ++entered;
    std::printf("this machine: %d processes and this one; %d other machines with %d each\n",
                kOwnProcesses, kOtherMachines, kPerOtherMachine);

    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    // Closing the last write end gives every child end of file on stdin, so each one returns and
    // waitpid can reap it.
    close(input[1]); // the children end
    for (pid_t pid : children)
        waitpid(pid, nullptr, 0);
    std::error_code ignored;
    std::filesystem::remove_all(base, ignored);

    std::printf("\nper listing (ns)\n");
    for (const auto& [name, ns] : g_nanoseconds)
        std::printf("  %-36s %12.0f\n", name.c_str(), ns);
    // Prints nothing when either benchmark was filtered out or the divisor is zero.
    auto ratio = [](const char* mine, const char* bare) {
        auto m = g_nanoseconds.find(mine), b = g_nanoseconds.find(bare);
        if (m != g_nanoseconds.end() && b != g_nanoseconds.end() && b->second > 0)
            std::printf("%s / %s: ratio %.3f\n", mine, bare, m->second / b->second);
    };
    ratio("EnumProcesses, this machine", "bare /proc walk, the computer");
    ratio("find by image name, this machine", "find by image name, the computer");
    // The exit status is nonzero when any spawned child failed to report entering its machine.
    return entered == children.size() ? 0 : 1;
}
