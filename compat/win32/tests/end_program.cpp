// A Windows program that ends as the system's programs end (through the
// entry: wWinMain's result, 7, goes to ExitProcess) while another of its
// threads is at work. Its command line: what the other thread does, the
// folder of its files, and where its standard output goes (a file, or a pipe
// the test reads).
//   writes standard error   fputs to standard error, over and over
//   writes standard output  fputs to standard output, over and over
//   writes standard output after its line
//                           the same, the program's line printed before the
//                           thread starts (the end does not wait for the
//                           thread's stream, which a slow reader may hold up)
//   opens files             opens, writes and closes files
//   allocates               allocates, grows and frees blocks of all sizes
//                           (the static destructor frees those it left)
//   builds strings          fills maps of strings and vectors, and drops them
//                           (the static destructor drops the last)
//   loads a library         loads and unloads a library (libcore_end_module)
//   waits for an event      works on a thread of the Windows layer; the
//                           static destructor then waits, with 0x7FFFFFFF ms,
//                           for an event only that thread would set
//   ..., not dumpable       the same in a process that is not dumpable (and
//                           not root: it takes the user "nobody" when it is);
//                           the static destructor also tells whether the
//                           process is dumpable by then
//   sleeps for good         works on a thread of the Windows layer; the static
//                           destructor then sleeps for good, waiting for no
//                           thread
//   waits for events from a thread it started
//                           works on a thread of the Windows layer; the static
//                           destructor starts a thread that sets an event
//                           every 2 ms, and waits for it 200 times (INFINITE)
//   waits 200 ms for a thread it started
//                           the same, one event set after 200 ms
//   blocks every signal     writes into a block that the static destructor
//                           frees, with every signal blocked
//   creates threads         starts threads that end at once, at most 256 of
//                           them not yet ended (a loaded machine runs them
//                           far later than they are made)
//   starts processes        CreateProcessW of /bin/true, and waits for it
//   spawns processes        posix_spawn of /bin/true, and waits for it
//   blocks every signal a moment
//                           blocks every signal for 3 ms, lets them through,
//                           and again
//   handles a signal        sends itself a signal whose handler, with every
//                           signal blocked, works 3 ms
//   creates events          creates and closes events of the Windows layer;
//                           the static destructor does too
//   creates named mutexes   creates and closes a named mutex; the static
//                           destructor closes one of its own, made at the start
//   reads standard input    fgets on standard input, a pipe nothing writes to
//   reads a pipe stream     fgets on a popen stream of "cat", which reads that
//                           same standard input
//   reads standard input after its lock
//                           fgets on standard input, whose lock another thread
//                           holds until the end's signal has found the reader
//                           waiting for it (told to stop as fgets returns);
//                           the reader then waits in its read
//   writes a full standard output pipe
//                           writes to standard output, a pipe nothing reads
//                           (the program's line goes there before the thread
//                           starts, the output named is not written); the end
//                           starts once the thread is blocked in its write
//                           (else the end's own flush may find the stream
//                           free, and wait for the pipe)
//   throws from a comparator
//                           a qsort comparator throws through two frames whose
//                           destructors allocate and print, caught outside qsort
//   throws from call_once   std::call_once's function throws, caught outside
//   throws without pause    eight threads throw through 20 frames, each
//                           of whose locals' destructors allocates and prints
//                           (to "scratch"), catch and throw again
//   throws now and then     two threads do the same between rounds of work
//                           on maps of strings
//   throws inside a sort    four threads sort, again and again, with a comparator
//                           that throws through 5 frames and catches, at every
//                           comparison
//   longjmps from a comparator
//                           a qsort comparator longjmps out of qsort
//   sorts slowly            sorts with a comparator that works 5 ms a
//                           comparison: a sort far longer than the end's limits
//   hashes a long string    hashes an 8 MB string with std::hash, again and
//                           again: a long call of the C++ library
//   longjmps from pthread_once
//                           pthread_once's function works a while, then
//                           longjmps out of pthread_once, again and again (the
//                           thread is nearly always inside it)
//   longjmps from a signal handler
//                           a timer's handler siglongjmps out of pthread_once,
//                           whose function works 5 ms, every 3 ms
//   longjmps from a signal handler in a sort
//                           a qsort comparator sends its thread a signal whose
//                           handler works until the end's signal has found
//                           it inside the comparator's call (3 ms at most),
//                           then siglongjmps out of qsort, again and again
//   waits inside the sanitizer's runtime
//                           (under a sanitizer) blocks every signal, as the
//                           runtime does while it works for a thread, and
//                           waits in the runtime's write of a stack trace to a
//                           full pipe, which a child process drains 200 ms
//                           after the end began; then lets the signals
//                           through inside a throw, and throws without pause;
//                           the static destructor looks at it once the pipe
//                           was drained
//   cannot be sent the stop a thread works while no signal can be queued to
//                           the process (its limit of pending signals is 0)
//   has no descriptor left  a thread works while the process has used up its
//                           descriptors (its soft limit lowered to 64 first)
//   has no descriptor left, nor may take more
//                           the same, its hard limit lowered to 64 too
// Before the end the program prints a line to standard output and writes a
// settings file with stdio (opened at its start), neither flushed nor
// closed. Its files, in the folder: "err" (standard error), "settings",
// "mark" (what the static destructor found: whether the other thread still
// worked; empty when it did not run), "temporary" (removed by the static
// destructor) and "fini" (removed by a destructor function that the loader
// runs at the end, after the static destructors). The static destructor also
// prints a line of its own to standard error and standard output. Just
// before the end it writes the monotonic clock's nanoseconds to "ending",
// and the static destructor, as it starts, to "cleanup" (both opened at the
// start; under
// AddressSanitizer the leak check that the end starts with is made before
// "ending").
#include <windows.h>
#include <win32/control.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <pthread.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr const char* kLine = "a line printed just before the end\n";
constexpr const char* kCleanUpLine = "the clean-up's own line\n";
constexpr const char* kSettings = "[settings]\nwritten=just before the end\n";
constexpr int kProgressBeforeTheEnd = 20;

std::atomic<int> g_progress{0};

long long monotonicNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the other thread allocated and holds when the end comes; handed over
// whole, so that the static destructor frees what the thread left.
constexpr int kBlocks = 64;
std::atomic<void*> g_blocks[kBlocks];
using Names = std::map<std::string, std::vector<std::string>>;
std::atomic<Names*> g_names{nullptr};

const char* otherThreadState() {
    const int before = g_progress.load();
    Sleep(50);
    return g_progress.load() == before ? "stopped" : "working";
}

// The static destructor's files and duties; set up by wWinMain.
struct AtTheEnd {
    int mark = -1; // opened at the start: the process may not be root at the end
    int cleanup = -1; // when it started; opened at the start too
    std::string temporary;
    HANDLE event = nullptr;          // waited for at the end
    bool notDumpable = false;        // made so at the start
    bool sleepsForGood = false;
    unsigned char* block = nullptr; // freed at the end
    bool events = false;             // creates and closes one at the end
    HANDLE namedMutex = nullptr;     // a named mutex, closed at the end
    int rounds = 0;                  // events from a thread it starts, waited for one by one
    DWORD pause = 0;                 // ms before each
    std::string lookAfter;           // a file whose coming the other thread's look waits for
    ~AtTheEnd() {
        if (mark < 0)
            return;
        const std::string started = std::to_string(monotonicNanos());
        [[maybe_unused]] const ssize_t noted = write(cleanup, started.data(), started.size());
        struct stat status;
        for (int waited = 0; !lookAfter.empty() && stat(lookAfter.c_str(), &status) != 0 &&
                             waited < 5000;
             ++waited)
            Sleep(1);
        std::string found = std::string("destructors ran; the other thread ") + otherThreadState();
        if (notDumpable && prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) != 0)
            found += "; dumpable again";
        [[maybe_unused]] const ssize_t written = write(mark, found.data(), found.size());
        std::fputs(kCleanUpLine, stderr);
        std::fputs(kCleanUpLine, stdout);
        if (events)
            CloseHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (namedMutex)
            CloseHandle(namedMutex);
        if (std::FILE* file = std::fopen("/dev/null", "w")) // stdio's list of streams
            std::fclose(file);
        for (auto& block : g_blocks)
            std::free(block.exchange(nullptr));
        delete g_names.exchange(nullptr);
        std::remove(temporary.c_str());
        delete[] block;
        block = nullptr;
        if (event)
            WaitForSingleObject(event, 0x7FFFFFFF);
        if (rounds > 0)
            waitForAThreadItStarts();
        while (sleepsForGood)
            ::pause();
    }

    // Each event is acknowledged before the next: none is lost to one not
    // yet taken.
    void waitForAThreadItStarts() {
        HANDLE set = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HANDLE seen = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        std::thread setter([&] {
            for (int round = 0; round < rounds; ++round) {
                Sleep(pause);
                SetEvent(set);
                WaitForSingleObject(seen, INFINITE);
            }
        });
        for (int round = 0; round < rounds; ++round) {
            WaitForSingleObject(set, INFINITE);
            SetEvent(seen);
        }
        setter.join();
        CloseHandle(set);
        CloseHandle(seen);
    }
};
AtTheEnd g_atTheEnd;

// Removed by the loader's run of destructor functions, the last of the
// clean-up: a plain array, which no static destructor takes away before.
char g_fini[4096];

__attribute__((destructor)) void removeFini() {
    if (g_fini[0])
        unlink(g_fini);
}

std::FILE* g_settings; // left open

std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, out.data(), size, nullptr, nullptr);
    return out;
}

bool redirect(const std::string& path, int fd) {
    const int opened = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    return opened >= 0 && dup2(opened, fd) >= 0 && close(opened) == 0;
}

void writeStandardError() {
    for (int line = 1;; ++line) {
        std::fprintf(stderr, "the other thread's line %d\n", line);
        g_progress.store(line);
    }
}

void writeStandardOutput() {
    for (int line = 1;; ++line) {
        std::fprintf(stdout, "the other thread's line %d\n", line);
        g_progress.store(line);
    }
}

void openFiles(const std::string& folder) {
    for (int round = 1;; ++round) {
        const std::string path = folder + "/scratch-" + std::to_string(round % 8);
        if (std::FILE* file = std::fopen(path.c_str(), "w")) {
            std::fputs("scratch\n", file);
            std::fclose(file);
        }
        g_progress.store(round);
    }
}

void allocate() {
    for (unsigned round = 1;; ++round) {
        const unsigned slot = (round * 7919u) % kBlocks;
        const size_t size = size_t(16) << (round % 17); // 16 bytes to 1 MiB
        std::free(g_blocks[slot].exchange(nullptr));
        void* block = std::malloc(size);
        if (block) {
            std::memset(block, int(round), size < 64 ? size : 64);
            if (void* grown = std::realloc(block, size + size / 2))
                block = grown;
        }
        g_blocks[slot].store(block);
        g_progress.store(int(round % 1000000) + 1);
    }
}

void buildStrings() {
    for (int round = 1;; ++round) {
        auto* names = new Names;
        for (int i = 0; i < 100; ++i)
            (*names)["contact " + std::to_string(i)].push_back(
                std::string(16 + i * 37 % 2000, 'x')); // beyond the allocator's per-thread cache
        delete g_names.exchange(names);
        g_progress.store(round);
    }
}

void loadALibrary(const std::string& path) {
    for (int round = 1;; ++round) {
        if (void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
            if (auto* answer = reinterpret_cast<int (*)()>(dlsym(module, "coreEndModuleAnswer")))
                answer();
            dlclose(module);
        }
        g_progress.store(round);
    }
}

void fillTheBlock() {
    for (int round = 1;; ++round) {
        std::memset(g_atTheEnd.block, round, 1 << 20);
        g_progress.store(round);
    }
}

void blockEverySignal() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    fillTheBlock();
}

void createThreads() {
    pthread_attr_t detached; // from the start: a join or detach that the end cut
    pthread_attr_init(&detached); // short would leave a thread no one ends
    pthread_attr_setdetachstate(&detached, PTHREAD_CREATE_DETACHED);
    static std::atomic<int> unfinished{0};
    for (int round = 1;; ++round) {
        while (unfinished.load() >= 256)
            sched_yield();
        unfinished.fetch_add(1);
        pthread_t thread;
        if (pthread_create(
                &thread, &detached,
                [](void*) -> void* {
                    unfinished.fetch_sub(1);
                    return nullptr;
                },
                nullptr) != 0)
            unfinished.fetch_sub(1);
        g_progress.store(round);
    }
}

void runTrue(bool throughTheWindowsLayer) {
    for (int round = 1;; ++round) {
        if (throughTheWindowsLayer) {
            wchar_t commandLine[] = L"true";
            STARTUPINFOW startup{};
            startup.cb = sizeof startup;
            PROCESS_INFORMATION started{};
            if (CreateProcessW(L"/bin/true", commandLine, nullptr, nullptr, FALSE, 0, nullptr,
                               nullptr, &startup, &started)) {
                WaitForSingleObject(started.hProcess, INFINITE);
                CloseHandle(started.hProcess);
                CloseHandle(started.hThread);
            }
        } else {
            char name[] = "true";
            char* argv[] = {name, nullptr};
            pid_t child = 0;
            if (posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ) == 0)
                waitpid(child, nullptr, 0);
        }
        g_progress.store(round);
    }
}

// Works `micros` µs on the clock, calling nothing else of the C library's.
void workMicros(long micros) {
    timespec now, until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_nsec += micros * 1000L;
    until.tv_sec += until.tv_nsec / 1000000000L;
    until.tv_nsec %= 1000000000L;
    do
        clock_gettime(CLOCK_MONOTONIC, &now);
    while (now.tv_sec < until.tv_sec || (now.tv_sec == until.tv_sec && now.tv_nsec < until.tv_nsec));
}

void work(int millis) {
    workMicros(millis * 1000L);
}

void blockEverySignalAMoment() {
    sigset_t all, before;
    sigfillset(&all);
    for (int round = 1;; ++round) {
        pthread_sigmask(SIG_BLOCK, &all, &before);
        work(3);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        g_progress.store(round);
    }
}

void handleASignal() {
    struct sigaction action = {};
    action.sa_handler = [](int) { work(3); };
    sigfillset(&action.sa_mask);
    sigaction(SIGUSR1, &action, nullptr);
    for (int round = 1;; ++round) {
        pthread_kill(pthread_self(), SIGUSR1);
        g_progress.store(round);
    }
}

void createEvents() {
    for (int round = 1;; ++round) {
        CloseHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        g_progress.store(round);
    }
}

void createNamedMutexes() {
    for (int round = 1;; ++round) {
        CloseHandle(CreateMutexW(nullptr, FALSE, L"CoreEndTestMutex"));
        g_progress.store(round);
    }
}

void readLines(std::FILE* stream) {
    char line[256];
    g_progress.store(kProgressBeforeTheEnd); // it waits from here on
    while (std::fgets(line, sizeof line, stream))
        g_progress.fetch_add(1);
}

// The thread whose system call the end waits for: a write that blocks, or a
// wait for a stream's lock.
std::atomic<pid_t> g_writer{0};

// Whether the end's signal has found `tid`: its mask holds SIGUSR1 (the
// handler runs with every signal blocked, and a thread told to stop as a
// call returns takes none of the program's signals from then on).
bool foundByTheEnd(pid_t tid) {
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("SigBlk:"))
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGUSR1 - 1)) & 1;
    return false;
}

// Holds standard input's lock, inside an unstoppable region, where the end's
// signal waits for it, while a reader's fgets waits for that lock; lets it
// go once the signal has found the reader there, inside a call it must
// finish: the reader is told to stop as fgets returns, and goes on into its
// read of a pipe nobody writes to.
void holdTheInputForAReader() {
    flockfile(stdin);
    CompatWin32_EnterUnstoppableRegion();
    std::thread([] {
        g_writer.store(pid_t(syscall(SYS_gettid)));
        readLines(stdin);
    }).detach();
    for (int waited = 0; waited < 30000; ++waited) {
        const pid_t reader = g_writer.load();
        if (reader != 0 && g_progress.load() >= kProgressBeforeTheEnd && foundByTheEnd(reader))
            break;
        Sleep(1);
    }
    funlockfile(stdin);
    CompatWin32_LeaveUnstoppableRegion();
    for (;;)
        Sleep(1);
}

void writeAFullPipe() {
    g_writer.store(pid_t(syscall(SYS_gettid)));
    for (int line = 1;; ++line) {
        std::fprintf(stdout, "the other thread's line %d\n", line);
        g_progress.store(line);
    }
}


// Throwing through kThrowDepth frames, each with a local whose destructor
// allocates and prints (to "scratch", a stream of stdio's), caught at the top;
// without pause, or now and then between other work.
constexpr int kThrowDepth = 20;
std::FILE* g_scratch = nullptr;

struct PrintsAsItGoes {
    int depth;
    ~PrintsAsItGoes() {
        void* block = std::malloc(size_t(64 + depth * 24));
        std::fprintf(g_scratch, "left frame %d of a throw (%p)\n", depth, block);
        std::free(block);
    }
};

__attribute__((noinline)) void throwFrom(int depth) {
    PrintsAsItGoes local{depth};
    if (depth == 0)
        throw std::runtime_error("through the frames");
    throwFrom(depth - 1);
    asm volatile("" ::: "memory"); // no tail call: each frame stays
}

void throwThrough(bool withoutPause) {
    Names names;
    for (int round = 1;; ++round) {
        try {
            throwFrom(kThrowDepth - 1);
        } catch (const std::runtime_error&) {
        }
        if (!withoutPause) {
            for (int i = 0; i < 200; ++i)
                names["contact " + std::to_string(i % 50)].push_back(std::string(64, 'x'));
            names.clear();
        }
        g_progress.fetch_add(1);
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
struct LetsTheSignalsThrough {
    ~LetsTheSignalsThrough() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_UNBLOCK, &all, nullptr);
    }
};

// Waits in the runtime with every signal blocked; lets them through inside a
// throw, where it takes the stop when it is sent it again; then throws
// without pause.
void waitInTheRuntime() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    g_writer.store(pid_t(syscall(SYS_gettid)));
    g_progress.store(kProgressBeforeTheEnd);
    __sanitizer_print_stack_trace(); // to the full pipe
    try {
        LetsTheSignalsThrough letsThrough;
        throw std::runtime_error("signals let through");
    } catch (const std::runtime_error&) {
    }
    throwThrough(true);
}

// The sanitizer runtime's reports go to a pipe that is full, and that a
// child process drains 200 ms after "ending" is written; it then creates
// "drained".
bool reportToAPipeDrainedLate(const std::string& folder) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
        return false;
    static const char kFill[4096] = {};
    while (write(fds[1], kFill, sizeof kFill) > 0) {
    }
    if (fcntl(fds[1], F_SETFL, 0) != 0 || fcntl(fds[0], F_SETFL, 0) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
    const std::string script = "for i in $(seq 3000); do [ -s \"$1/ending\" ] && break; "
                               "sleep 0.01; done; sleep 0.2; head -c 65536 >/dev/null; "
                               ": >\"$1/drained\"; exec cat >/dev/null";
    const char* args[] = {"sh", "-c", script.c_str(), "sh", folder.c_str(), nullptr};
    pid_t child = 0;
    const bool spawned = posix_spawn(&child, "/bin/sh", &actions, nullptr,
                                     const_cast<char**>(args), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[0]);
    if (!spawned)
        return false;
    __sanitizer_set_report_fd(reinterpret_cast<void*>(uintptr_t(fds[1])));
    return true;
}
#endif

// Sorting with a comparator that leaves qsort, by a throw or a longjmp, after
// a good many comparisons.
constexpr int kSorted = 200; // a buffer of qsort's own on the stack, none allocated
int g_comparisons = 0;
jmp_buf g_outOfTheSort;

int compareThenThrow(const void* a, const void* b) {
    if (++g_comparisons % 1000 == 0)
        throwFrom(1);
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

int compareThenJump(const void* a, const void* b) {
    if (++g_comparisons % 1000 == 0)
        longjmp(g_outOfTheSort, 1);
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

void sortOnce(int* numbers, bool throws) {
    if (throws) {
        try {
            std::qsort(numbers, kSorted, sizeof numbers[0], compareThenThrow);
        } catch (const std::runtime_error&) {
        }
    } else if (setjmp(g_outOfTheSort) == 0) {
        std::qsort(numbers, kSorted, sizeof numbers[0], compareThenJump);
    }
}

void leaveASort(bool throws) {
    int numbers[kSorted];
    for (int round = 1;; ++round) {
        for (int i = 0; i < kSorted; ++i)
            numbers[i] = (i * 7919 + round) % 1000;
        sortOnce(numbers, throws);
        g_progress.store(round);
    }
}

// Sorting with a comparator that throws and catches at every comparison,
// through frames whose destructors do little: the unwinder's own work most
// of the time, inside a call the thread must finish.
struct CountsAsItGoes {
    ~CountsAsItGoes() { g_progress.fetch_add(1, std::memory_order_relaxed); }
};

__attribute__((noinline)) void throwLightlyFrom(int depth) {
    CountsAsItGoes local;
    if (depth == 0)
        throw std::runtime_error("through the frames");
    throwLightlyFrom(depth - 1);
    asm volatile("" ::: "memory"); // no tail call: each frame stays
}

int compareThrowingInside(const void* a, const void* b) {
    try {
        throwLightlyFrom(4);
    } catch (const std::runtime_error&) {
    }
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

int compareSlowly(const void* a, const void* b) {
    work(5);
    g_progress.fetch_add(1);
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

// Sorts numbers with `compare`, one round after another, for good.
void sortForGood(int (*compare)(const void*, const void*)) {
    int numbers[kSorted];
    for (int round = 1;; ++round) {
        for (int i = 0; i < kSorted; ++i)
            numbers[i] = (i * 7919 + round) % 1000;
        std::qsort(numbers, kSorted, sizeof numbers[0], compare);
    }
}

// pthread_once's function, which the thread is in most of the time, leaves
// it by a longjmp (the C library's longjmp lets the once go).
jmp_buf g_outOfTheOnce;

void workThenJump() {
    for (int spin = 0; spin < 2000; ++spin)
        asm volatile("");
    longjmp(g_outOfTheOnce, 1);
}

void jumpOutOfOnces() {
    for (;;) {
        pthread_once_t once = PTHREAD_ONCE_INIT;
        if (setjmp(g_outOfTheOnce) == 0)
            pthread_once(&once, workThenJump);
        g_progress.fetch_add(1);
    }
}

// A timer's handler jumps out of pthread_once, whose function takes longer
// than the timer's 3 ms.
sigjmp_buf g_outOfTheOnceBySignal;
volatile sig_atomic_t g_inTheOnce = 0;

bool jumpOutOfOncesBySignal() {
    struct sigaction action = {};
    action.sa_handler = [](int) {
        if (g_inTheOnce) {
            g_inTheOnce = 0;
            siglongjmp(g_outOfTheOnceBySignal, 1);
        }
    };
    sigaction(SIGUSR2, &action, nullptr);
    sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGUSR2;
    event._sigev_un._tid = pid_t(syscall(SYS_gettid)); // sigev_notify_thread_id
    timer_t timer;
    const itimerspec every3ms{{0, 3'000'000}, {0, 3'000'000}};
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0 ||
        timer_settime(timer, 0, &every3ms, nullptr) != 0)
        return false;
    for (int round = 1;; ++round) {
        pthread_once_t once = PTHREAD_ONCE_INIT;
        if (sigsetjmp(g_outOfTheOnceBySignal, 1) == 0) {
            g_inTheOnce = 1;
            pthread_once(&once, [] { work(5); });
            g_inTheOnce = 0;
        }
        g_progress.store(round);
    }
}

// A sort's comparator sends its thread a signal; the handler, inside the
// comparator's pthread_kill, works until the end's signal has told the
// thread to stop as that call returns (the program's signals are held back
// from then on), or 3 ms at most, and then siglongjmps out of the sort,
// which lets the program's signals through again. The thread is in that
// handler nearly all the time.
sigjmp_buf g_outOfTheSortBySignal;

bool toldToStop() {
    sigset_t mask;
    pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    return sigismember(&mask, SIGUSR1) == 1;
}

int compareThenSignal(const void* a, const void* b) {
    pthread_kill(pthread_self(), SIGUSR2);
    return *static_cast<const int*>(a) - *static_cast<const int*>(b);
}

void jumpOutOfSortsBySignal() {
    struct sigaction action = {};
    action.sa_handler = [](int) {
        for (int waited = 0; waited < 30 && !toldToStop(); ++waited)
            workMicros(100);
        siglongjmp(g_outOfTheSortBySignal, 1);
    };
    sigaction(SIGUSR2, &action, nullptr);
    int numbers[kSorted]; // on qsort's own stack: nothing allocated
    for (int round = 1;; ++round) {
        for (int i = 0; i < kSorted; ++i)
            numbers[i] = (i * 7919 + round) % 1000;
        if (sigsetjmp(g_outOfTheSortBySignal, 1) == 0)
            std::qsort(numbers, kSorted, sizeof numbers[0], compareThenSignal);
        g_progress.store(round);
    }
}

std::atomic<size_t> g_hash{0};

void hashALongString() {
    const std::string text(size_t(8) << 20, 'x');
    for (int round = 1;; ++round) {
        g_hash.store(std::hash<std::string>{}(text), std::memory_order_relaxed);
        g_progress.store(round);
    }
}

void throwFromCallOnce() {
    for (int round = 1;; ++round) {
        std::once_flag once;
        try {
            std::call_once(once, [] {
                work(1);
                throw std::runtime_error("out of call_once");
            });
        } catch (const std::runtime_error&) {
        }
        g_progress.store(round);
    }
}

// Standard input becomes a pipe that this process holds the other end of,
// and never writes to.
bool inputNobodyWrites() {
    int fds[2];
    return pipe2(fds, O_CLOEXEC) == 0 && dup2(fds[0], STDIN_FILENO) == STDIN_FILENO;
}

// Not dumpable, and not root (root may read a process's files whatever
// they say): the process's task files then belong to root alone.
bool becomeNotDumpable() {
    if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return false;
    if (geteuid() != 0)
        return true;
    constexpr uid_t kNobody = 65534;
    return setresgid(kNobody, kNobody, kNobody) == 0 && setresuid(kNobody, kNobody, kNobody) == 0;
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    int argc = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv || argc != 4)
        return 2;
    const std::string what = utf8(argv[1]);
    const std::string folder = utf8(argv[2]);
    const std::string output = utf8(argv[3]);
    LocalFree(argv);
    if (!redirect(folder + "/err", STDERR_FILENO) || !redirect(output, STDOUT_FILENO))
        return 2;
    g_atTheEnd.temporary = folder + "/temporary";
    std::ofstream(g_atTheEnd.temporary) << "removed at the end\n";
    const std::string fini = folder + "/fini";
    std::ofstream(fini) << "removed at the end\n";
    std::snprintf(g_fini, sizeof g_fini, "%s", fini.c_str());
    g_atTheEnd.mark = open((folder + "/mark").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    g_atTheEnd.cleanup = open((folder + "/cleanup").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int ending = open((folder + "/ending").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    g_settings = std::fopen((folder + "/settings").c_str(), "w");
    if (g_atTheEnd.mark < 0 || g_atTheEnd.cleanup < 0 || ending < 0 || !g_settings)
        return 2;

    if (what == "writes standard error") {
        std::thread(writeStandardError).detach();
    } else if (what == "writes standard output") {
        std::thread(writeStandardOutput).detach();
    } else if (what == "writes standard output after its line") {
        std::fputs(kLine, stdout);
        std::thread(writeStandardOutput).detach();
    } else if (what == "opens files") {
        std::thread(openFiles, folder).detach();
    } else if (what == "allocates") {
        std::thread(allocate).detach();
    } else if (what == "builds strings") {
        std::thread(buildStrings).detach();
    } else if (what == "loads a library") {
        const std::filesystem::path module =
            std::filesystem::read_symlink("/proc/self/exe").parent_path() /
            "libcore_end_module.so";
        std::thread(loadALibrary, module.string()).detach();
    } else if (what == "waits for an event" || what == "waits for an event, not dumpable" ||
               what == "sleeps for good" || what == "waits for events from a thread it started" ||
               what == "waits 200 ms for a thread it started") {
        if (what == "sleeps for good") {
            g_atTheEnd.sleepsForGood = true;
        } else if (what == "waits for events from a thread it started") {
            g_atTheEnd.rounds = 200;
            g_atTheEnd.pause = 2;
        } else if (what == "waits 200 ms for a thread it started") {
            g_atTheEnd.rounds = 1;
            g_atTheEnd.pause = 200;
        } else {
            g_atTheEnd.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        }
        CloseHandle(CreateThread(
            nullptr, 0,
            [](LPVOID) -> DWORD {
                for (int round = 1;; ++round) { // would set the event one day
                    g_progress.store(round);
                    Sleep(1);
                }
            },
            nullptr, 0, nullptr));
        if (what == "waits for an event, not dumpable") {
            if (!becomeNotDumpable())
                return 4;
            g_atTheEnd.notDumpable = true;
        }
    } else if (what == "blocks every signal") {
        g_atTheEnd.block = new unsigned char[1 << 20];
        std::thread(blockEverySignal).detach();
    } else if (what == "creates threads") {
        std::thread(createThreads).detach();
    } else if (what == "starts processes" || what == "spawns processes") {
        std::thread(runTrue, what == "starts processes").detach();
    } else if (what == "blocks every signal a moment") {
        std::thread(blockEverySignalAMoment).detach();
    } else if (what == "handles a signal") {
        std::thread(handleASignal).detach();
    } else if (what == "creates events") {
        g_atTheEnd.events = true;
        std::thread(createEvents).detach();
    } else if (what == "creates named mutexes") {
        g_atTheEnd.namedMutex = CreateMutexW(nullptr, FALSE, L"CoreEndTestMutexOfTheEnd");
        if (!g_atTheEnd.namedMutex)
            return 2;
        std::thread(createNamedMutexes).detach();
    } else if (what == "reads standard input") {
        if (!inputNobodyWrites())
            return 2;
        std::thread(readLines, stdin).detach();
    } else if (what == "reads standard input after its lock") {
        if (!inputNobodyWrites())
            return 2;
        std::thread(holdTheInputForAReader).detach();
    } else if (what == "reads a pipe stream") {
        std::FILE* stream = inputNobodyWrites() ? popen("exec cat", "r") : nullptr;
        if (!stream)
            return 2;
        std::thread(readLines, stream).detach();
    } else if (what == "writes a full standard output pipe") {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0 || dup2(fds[1], STDOUT_FILENO) != STDOUT_FILENO)
            return 2;
        std::fputs(kLine, stdout);
        std::fflush(stdout);
        std::thread(writeAFullPipe).detach();
    } else if (what == "throws from a comparator" || what == "longjmps from a comparator") {
        g_scratch = std::fopen((folder + "/scratch").c_str(), "w");
        if (!g_scratch)
            return 2;
        std::thread(leaveASort, what == "throws from a comparator").detach();
    } else if (what == "throws without pause" || what == "throws now and then") {
        g_scratch = std::fopen((folder + "/scratch").c_str(), "w");
        if (!g_scratch)
            return 2;
        for (int i = 0; i < (what == "throws without pause" ? 8 : 2); ++i)
            std::thread(throwThrough, what == "throws without pause").detach();
    } else if (what == "sorts slowly") {
        std::thread(sortForGood, compareSlowly).detach();
    } else if (what == "longjmps from pthread_once") {
        std::thread(jumpOutOfOnces).detach();
    } else if (what == "longjmps from a signal handler") {
        std::thread(jumpOutOfOncesBySignal).detach();
    } else if (what == "longjmps from a signal handler in a sort") {
        std::thread(jumpOutOfSortsBySignal).detach();
    } else if (what == "hashes a long string") {
        std::thread(hashALongString).detach();
    } else if (what == "throws inside a sort") {
        for (int i = 0; i < 4; ++i)
            std::thread(sortForGood, compareThrowingInside).detach();
    } else if (what == "throws from call_once") {
        std::thread(throwFromCallOnce).detach();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    } else if (what == "waits inside the sanitizer's runtime") {
        g_scratch = std::fopen((folder + "/scratch").c_str(), "w");
        if (!g_scratch || !reportToAPipeDrainedLate(folder))
            return 2;
        g_atTheEnd.lookAfter = folder + "/drained";
        std::thread(waitInTheRuntime).detach();
#endif
    } else if (what == "cannot be sent the stop" || what.starts_with("has no descriptor left")) {
        g_atTheEnd.block = new unsigned char[1 << 20];
        std::thread(fillTheBlock).detach();
    } else {
        return 2;
    }
    for (int waited = 0; g_progress.load() < kProgressBeforeTheEnd; ++waited) {
        if (waited == 30000)
            return 3;
        Sleep(1);
    }
    // The writer is blocked in its write (to standard output, or the
    // runtime's to its pipe), or the reader in its wait for the stream's
    // lock, before the end starts.
    const bool toTheRuntimesPipe = what == "waits inside the sanitizer's runtime";
    const bool forTheLock = what == "reads standard input after its lock";
    if (what == "writes a full standard output pipe" || toTheRuntimesPipe || forTheLock) {
        const std::string calls = "/proc/self/task/" + std::to_string(g_writer.load()) + "/syscall";
        for (int waited = 0;; ++waited) {
            std::ifstream in(calls);
            std::string number, fd;
            if (in >> number >> fd &&
                (forTheLock ? number == std::to_string(SYS_futex)
                            : number == std::to_string(SYS_write) &&
                                  (fd == "0x1" || toTheRuntimesPipe)))
                break;
            if (waited == 30000)
                return 3;
            Sleep(1);
        }
    }
    if (what != "writes a full standard output pipe" && what != "writes standard output after its line")
        std::fputs(kLine, stdout);
    std::fputs(kSettings, g_settings);
#if defined(__SANITIZE_ADDRESS__)
    __lsan_do_leak_check(); // once per process: the end's own is then none
#endif
    if (what == "cannot be sent the stop") {
        const rlimit none{0, 0};
        if (setrlimit(RLIMIT_SIGPENDING, &none) != 0)
            return 2;
    }
    if (what.starts_with("has no descriptor left")) {
        rlimit files{};
        if (getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_max < 64)
            return 2;
        files.rlim_cur = 64;
        if (what == "has no descriptor left, nor may take more")
            files.rlim_max = 64;
        if (setrlimit(RLIMIT_NOFILE, &files) != 0)
            return 2;
        while (open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
    }
    const std::string now = std::to_string(monotonicNanos());
    [[maybe_unused]] const ssize_t noted = write(ending, now.data(), now.size());
    return 7;
}
