// Processes: this one, the others of its simulated machine, and children started with
// CreateProcessW.
#include <windows.h>
#include <win32/control.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "internal/files.h"
#include "internal/object.h"
#include "internal/paths.h"
#include "internal/process_end.h"
#include "internal/process_table.h"
#include "internal/text.h"

#if defined(__SANITIZE_ADDRESS__)
#define COMPAT_WIN32_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(leak_sanitizer)
#define COMPAT_WIN32_LEAK_CHECK 1
#endif
#endif
#if COMPAT_WIN32_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace win32 {

bool readProcFile(const char* path, char* text, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    ssize_t length;
    while ((length = read(fd, text, size - 1)) < 0 && errno == EINTR) {
    }
    close(fd);
    if (length <= 0)
        return false;
    text[length] = '\0';
    return true;
}

namespace {

// A process known by a pidfd; a child of ours is reaped here and keeps its
// exit code.
class Process : public Waitable {
public:
    Process(pid_t pid, int pidfd, bool child) : pid_(pid), pidfd_(pidfd), child_(child) {}
    ~Process() override {
        if (child_ && !reaped_ && !reap(false)) {
            pid_t pid = pid_; // still running: reap it when it ends, so no zombie is left
            std::thread([pid] {
                int status;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
            }).detach();
        }
        if (pidfd_ >= 0)
            close(pidfd_);
    }

    pid_t pid() const { return pid_; }

    Taken tryTake() override { return ended(0) ? Taken::Yes : Taken::No; }
    std::atomic<uint32_t>* wakeWord() override { return nullptr; }
    bool polled() const override { return true; }
    Taken waitAlone(const Deadline& deadline) override {
        for (;;) {
            int64_t left = deadline.remaining();
            int milliseconds =
                left < 0 ? -1 : int(std::min<int64_t>((left + 999999) / 1000000, INT_MAX));
            if (ended(milliseconds))
                return Taken::Yes;
            if (deadline.passed())
                return Taken::No;
        }
    }

    DWORD exitCode() {
        if (!ended(0))
            return STILL_ACTIVE;
        if (!child_)
            return 0; // not ours: its code is its parent's to read
        reap(false);
        return code_;
    }

    bool terminate(UINT code) {
        std::lock_guard guard(lock_);
        if (reaped_)
            return true;
        if (syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0) != 0 && errno != ESRCH)
            return false;
        terminatedWith_ = code;
        terminated_ = true;
        return true;
    }

private:
    bool ended(int milliseconds) {
        if (pidfd_ < 0)
            return true;
        pollfd entry{pidfd_, POLLIN, 0};
        int ready;
        while ((ready = poll(&entry, 1, milliseconds)) < 0 && errno == EINTR) {
        }
        return ready > 0;
    }

    bool reap(bool block) {
        std::lock_guard guard(lock_);
        if (reaped_)
            return true;
        int status = 0;
        pid_t result;
        while ((result = waitpid(pid_, &status, block ? 0 : WNOHANG)) < 0 && errno == EINTR) {
        }
        if (result != pid_)
            return false;
        reaped_ = true;
        if (WIFEXITED(status)) {
            code_ = DWORD(WEXITSTATUS(status));
        } else {
            int signal = WTERMSIG(status);
            code_ = terminated_ && signal == SIGKILL ? terminatedWith_ : DWORD(128 + signal);
        }
        return true;
    }

    pid_t pid_;
    int pidfd_;
    bool child_;
    std::mutex lock_;
    bool reaped_ = false;
    bool terminated_ = false;
    DWORD terminatedWith_ = 0;
    DWORD code_ = 0;
};

int openPidfd(pid_t pid) {
    return int(syscall(SYS_pidfd_open, pid, 0));
}

// The image name of a process: its program's file name, ".exe" added.
bool imageName(pid_t pid, std::string& name, std::string* fullPath = nullptr) {
    char buffer[PATH_MAX];
    std::string link = "/proc/" + std::to_string(pid) + "/exe";
    ssize_t length = readlink(link.c_str(), buffer, sizeof buffer - 1);
    if (length <= 0)
        return false;
    std::string path(buffer, size_t(length));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() &&
        path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0) {
        path.resize(path.size() - deleted.size());
    }
    if (fullPath)
        *fullPath = path;
    name = baseName(path);
    if (!endsWithIgnoringCase(name, ".exe"))
        name += ".exe";
    return true;
}

constexpr uintptr_t kMainModule = 0x400000; // the main module of another process

// Splits a command line the way Windows programs do.
std::vector<std::wstring> splitCommandLine(std::wstring_view line) {
    std::vector<std::wstring> args;
    size_t i = 0;
    // The program name: up to the closing quote, or the first blank; no escapes.
    std::wstring program;
    if (i < line.size() && line[i] == L'"') {
        size_t close = line.find(L'"', i + 1);
        program =
            line.substr(i + 1, (close == std::wstring_view::npos ? line.size() : close) - i - 1);
        i = close == std::wstring_view::npos ? line.size() : close + 1;
    } else {
        while (i < line.size() && line[i] != L' ' && line[i] != L'\t')
            program += line[i++];
    }
    args.push_back(program);
    for (;;) {
        while (i < line.size() && (line[i] == L' ' || line[i] == L'\t'))
            ++i;
        if (i >= line.size())
            break;
        std::wstring arg;
        bool quoted = false;
        while (i < line.size()) {
            wchar_t c = line[i];
            if (c == L'\\') {
                size_t slashes = 0;
                while (i < line.size() && line[i] == L'\\')
                    ++slashes, ++i;
                if (i < line.size() && line[i] == L'"') {
                    arg.append(slashes / 2, L'\\');
                    if (slashes % 2) {
                        arg += L'"';
                        ++i;
                    }
                } else {
                    arg.append(slashes, L'\\');
                }
                continue;
            }
            if (c == L'"') {
                if (quoted && i + 1 < line.size() && line[i + 1] == L'"') { // "" inside quotes
                    arg += L'"';
                    i += 2;
                    continue;
                }
                quoted = !quoted;
                ++i;
                continue;
            }
            if (!quoted && (c == L' ' || c == L'\t'))
                break;
            arg += c;
            ++i;
        }
        args.push_back(arg);
    }
    return args;
}

// The program a CreateProcessW path names: as given, without ".exe", in
// any letter case; relative paths against the directory given.
std::string locateProgram(const std::string& name, const std::string& directory, bool searchPath) {
    std::string path = nativePath(name);
    auto inFolder = [](const std::string& folder, const std::string& file) {
        std::vector<std::string> candidates{file};
        if (endsWithIgnoringCase(file, ".exe"))
            candidates.push_back(file.substr(0, file.size() - 4));
        return findInFolder(folder, candidates);
    };
    if (path.find('/') == std::string::npos) {
        std::vector<std::string> folders{programFolder(), directory};
        if (searchPath) {
            std::string search = getenv("PATH") ? getenv("PATH") : "";
            for (size_t start = 0; start <= search.size();) {
                size_t colon = search.find(':', start);
                if (colon == std::string::npos)
                    colon = search.size();
                if (colon > start)
                    folders.push_back(search.substr(start, colon - start));
                start = colon + 1;
            }
        } else {
            folders = {directory};
        }
        for (const auto& folder : folders) {
            std::string found = inFolder(folder, path);
            if (!found.empty())
                return found;
        }
        return std::string();
    }
    if (path[0] != '/')
        path = directory + "/" + path;
    size_t slash = path.rfind('/');
    return inFolder(slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1));
}

std::string currentDirectory() {
    char buffer[PATH_MAX];
    return getcwd(buffer, sizeof buffer) ? std::string(buffer) : std::string(".");
}

DWORD errorFromErrno(int error) {
    switch (error) {
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case EACCES:
    case EPERM:
        return ERROR_ACCESS_DENIED;
    case ENOEXEC:
        return ERROR_BAD_EXE_FORMAT;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    default:
        return ERROR_GEN_FAILURE;
    }
}

// --- The machine's process table ---------------------------------------------

// When a process started, in clock ticks since boot (the 22nd field of
// /proc/<pid>/stat); false when there is no such process.
bool startTime(pid_t pid, unsigned long long& start) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    char text[1024];
    if (!readProcFile(path, text, sizeof text))
        return false;
    // The program name (field 2) may hold blanks and parentheses: fields are
    // counted from its closing parenthesis, the last one in the text.
    const char* at = strrchr(text, ')');
    if (!at)
        return false;
    ++at;
    for (int field = 3; field < 22; ++field) {
        while (*at == ' ')
            ++at;
        while (*at && *at != ' ')
            ++at;
    }
    char* end;
    start = strtoull(at, &end, 10);
    return end != at;
}

// The table's folder; empty when the machine has no runtime folder.
std::string tableFolder() {
    std::string runtime = CompatWin32_RuntimeDirectory();
    return runtime.empty() ? runtime : runtime + "/processes";
}

std::string entryName(pid_t pid, unsigned long long start) {
    return std::to_string(pid) + "." + std::to_string(start);
}

// Whether a process (this one or another) runs on this machine.
bool onThisMachine(pid_t pid) {
    if (pid == getpid())
        return true;
    unsigned long long start;
    std::string folder = tableFolder();
    return !folder.empty() && startTime(pid, start) &&
           access((folder + "/" + entryName(pid, start)).c_str(), F_OK) == 0;
}

// Calls `visit` with this process, then with every other process of the
// machine that still runs (or has not been reaped); the entries of ended
// processes are removed. `visit` returns false to stop.
template <class Visit> void forEachMachineProcess(Visit visit) {
    const pid_t self = getpid();
    if (!visit(self))
        return;
    std::string folder = tableFolder();
    DIR* table = folder.empty() ? nullptr : opendir(folder.c_str());
    if (!table)
        return;
    while (dirent* entry = readdir(table)) {
        char* dot;
        long pid = strtol(entry->d_name, &dot, 10);
        if (pid <= 0 || *dot != '.' || pid == self)
            continue;
        char* end;
        unsigned long long recorded = strtoull(dot + 1, &end, 10);
        if (end == dot + 1 || *end != '\0')
            continue;
        unsigned long long start;
        if (startTime(pid_t(pid), start) && start == recorded) {
            if (!visit(pid_t(pid)))
                break;
        } else {
            unlinkat(dirfd(table), entry->d_name, 0);
        }
    }
    closedir(table);
}

} // namespace

bool processStartTime(pid_t pid, unsigned long long& start) {
    return startTime(pid, start);
}

bool addMachineProcess(pid_t pid) {
    unsigned long long start;
    std::string folder = tableFolder();
    if (folder.empty() || !startTime(pid, start))
        return false;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    std::string path = folder + "/" + entryName(pid, start);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

void enterMachine() {
    static std::atomic<bool> entered{false};
    if (!entered.load(std::memory_order_acquire) && !entered.exchange(true))
        addMachineProcess(getpid());
}

std::shared_ptr<Object> currentProcessObject() {
    static auto* self = new std::shared_ptr<Object>(
        std::make_shared<Process>(getpid(), openPidfd(getpid()), false));
    return *self;
}

} // namespace win32

using namespace win32;

DWORD WINAPI GetCurrentProcessId(void) {
    return DWORD(getpid());
}

HANDLE WINAPI OpenProcess(DWORD, BOOL, DWORD processId) {
    if (processId == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    int pidfd = openPidfd(pid_t(processId));
    if (pidfd < 0) {
        SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // Checked after the pidfd is open: a process of this machine that still
    // runs now is the one the pidfd refers to. Other machines' processes are
    // not there, as for an id no process has.
    if (!onThisMachine(pid_t(processId))) {
        close(pidfd);
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return insertHandle(std::make_shared<Process>(pid_t(processId), pidfd, false));
}

DWORD WINAPI GetProcessId(HANDLE handle) {
    auto process = objectFromHandleAs<Process>(handle);
    return process ? DWORD(process->pid()) : 0;
}

BOOL WINAPI GetExitCodeProcess(HANDLE handle, LPDWORD exitCode) {
    auto process = objectFromHandleAs<Process>(handle);
    if (!process)
        return FALSE;
    if (!exitCode) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *exitCode = process->exitCode();
    return TRUE;
}

BOOL WINAPI TerminateProcess(HANDLE handle, UINT exitCode) {
    auto process = objectFromHandleAs<Process>(handle);
    if (!process)
        return FALSE;
    if (!process->terminate(exitCode)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    return TRUE;
}

// Windows' order: the process's other threads end where they stand, then the
// modules detach, each running its clean-up (the C run time's exit handlers
// and static destructors), then the process ends. Here stdio's buffers are
// written out first, while the other threads run, so none of them holds a
// stream for good; then they are stopped (process_end.cpp), none inside the
// C library's allocator, stdio or loader, nor in a lock of this library's;
// waits on their handles return, as for ended threads; then exit() runs the
// exit handlers and the static destructors of the program and of every
// library. A watch bounds the end: a clean-up that waits for a lock a stopped
// thread holds ends the process at once, as Windows ends it then, and any
// clean-up ends it after kEndNanos. When a thread cannot be stopped, nothing
// of the clean-up may run beside it: the process ends as _exit ends it.
// LeakSanitizer's check runs first, while every thread runs.
void WINAPI ExitProcess(UINT exitCode) {
    constexpr long long kStopNanos = 5'000'000'000LL;
    constexpr long long kEndNanos = 10'000'000'000LL;
    constexpr long long kFlushWaitNanos = 10'000'000;
    static std::atomic<pid_t> endingThread{0};
    const pid_t self = pid_t(syscall(SYS_gettid));
    pid_t ending = 0;
    if (!endingThread.compare_exchange_strong(ending, self)) {
        if (ending == self) // asked again by the clean-up: the rest is skipped
            _exit(int(exitCode));
        for (;;) // another thread is ending the process, and stops this one
            pause();
    }
#if COMPAT_WIN32_LEAK_CHECK
    __lsan_do_leak_check();
#endif
    const pid_t watch = watchTheEnd(self, exitCode, kEndNanos);
    flushStreams(kFlushWaitNanos);
    const char* notStopped = watch == 0 ? "ExitProcess: the end cannot be watched; the process "
                                          "ends without its clean-up\n"
                                        : stopOtherThreads(watch, kStopNanos);
    if (notStopped) {
        [[maybe_unused]] const ssize_t written =
            write(STDERR_FILENO, notStopped, std::strlen(notStopped));
        _exit(int(exitCode));
    }
    endStoppedThreads(exitCode);
    watchTheCleanUp();
    std::exit(int(exitCode));
}

BOOL WINAPI CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine, LPSECURITY_ATTRIBUTES,
                           LPSECURITY_ATTRIBUTES, BOOL, DWORD flags, LPVOID environment,
                           LPCWSTR directory, LPSTARTUPINFOW, LPPROCESS_INFORMATION information) {
    if ((!applicationName || !*applicationName) && (!commandLine || !*commandLine)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::vector<std::wstring> args = splitCommandLine(commandLine ? commandLine : applicationName);
    std::string workingDirectory =
        directory && *directory ? nativePath(directory) : currentDirectory();
    std::string program = applicationName && *applicationName
                              ? locateProgram(toUtf8(applicationName), workingDirectory, false)
                              : locateProgram(toUtf8(args[0]), workingDirectory, true);
    if (program.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    std::vector<std::string> argText;
    for (const auto& arg : args)
        argText.push_back(toUtf8(arg));
    std::vector<char*> argv;
    for (auto& arg : argText)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // An environment block: "name=value" strings, each zero-terminated, then a
    // zero; without one, this process's environment. Either way the child
    // runs on this process's machine.
    std::vector<std::string> envText;
    if (!environment) {
        for (char** entry = environ; *entry; ++entry)
            envText.emplace_back(*entry);
    } else if (flags & CREATE_UNICODE_ENVIRONMENT) {
        for (auto* entry = static_cast<const wchar_t*>(environment); *entry;
             entry += wcslen(entry) + 1) {
            envText.push_back(toUtf8(entry));
        }
    } else {
        for (auto* entry = static_cast<const char*>(environment); *entry;
             entry += strlen(entry) + 1) {
            envText.push_back(toUtf8(ansiToWide(entry)));
        }
    }
    // The machine is its root and the runtime folder that the base of
    // runtime folders ($XDG_RUNTIME_DIR, when set) holds.
    const char* runtimeBase = getenv("XDG_RUNTIME_DIR");
    std::erase_if(envText, [](const std::string& entry) {
        return entry.starts_with("OSTWICK_MACHINE_ROOT=") || entry.starts_with("XDG_RUNTIME_DIR=");
    });
    envText.push_back(std::string("OSTWICK_MACHINE_ROOT=") + CompatWin32_MachineRoot());
    if (runtimeBase)
        envText.push_back(std::string("XDG_RUNTIME_DIR=") + runtimeBase);
    std::vector<char*> envp;
    for (auto& entry : envText)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (directory && *directory)
        posix_spawn_file_actions_addchdir_np(&actions, workingDirectory.c_str());
    pid_t pid;
    int error = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        SetLastError(errorFromErrno(error));
        return FALSE;
    }
    int pidfd = openPidfd(pid); // a child not yet reaped: its pid cannot have been reused
    addMachineProcess(pid);
    auto process = std::make_shared<Process>(pid, pidfd, true);
    if (information) {
        information->hProcess = insertHandle(process);
        information->hThread = insertHandle(process); // the first thread ends with the process
        information->dwProcessId = DWORD(pid);
        information->dwThreadId = DWORD(pid); // the first thread's id is the process id
    }
    return TRUE;
}

BOOL WINAPI EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned) {
    if (!processIds || !bytesReturned) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD capacity = bytes / sizeof(DWORD), count = 0;
    forEachMachineProcess([&](pid_t pid) {
        if (count == capacity)
            return false;
        processIds[count++] = DWORD(pid);
        return true;
    });
    *bytesReturned = count * sizeof(DWORD);
    return TRUE;
}

BOOL WINAPI CompatWin32_AddProcessToMachine(DWORD processId) {
    return processId != 0 && addMachineProcess(pid_t(processId));
}

BOOL WINAPI EnumProcessModules(HANDLE handle, HMODULE* modules, DWORD bytes, LPDWORD bytesNeeded) {
    auto process = objectFromHandleAs<Process>(handle);
    if (!process)
        return FALSE;
    if (!bytesNeeded) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::string name;
    if (!imageName(process->pid(), name)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *bytesNeeded = sizeof(HMODULE);
    if (modules && bytes >= sizeof(HMODULE)) {
        modules[0] = process->pid() == getpid() ? GetModuleHandleW(nullptr)
                                                : reinterpret_cast<HMODULE>(kMainModule);
    }
    return TRUE;
}

static DWORD copyText(const std::string& utf8, LPWSTR buffer, DWORD size) {
    if (!buffer || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::wstring text = fromUtf8(utf8);
    size_t length = std::min<size_t>(text.size(), size - 1);
    std::wmemcpy(buffer, text.data(), length);
    buffer[length] = L'\0';
    return DWORD(length);
}

// The main module (null or the one EnumProcessModules gave) or, in this
// process, any loaded module.
static bool modulePath(HANDLE handle, HMODULE module, std::string& name, std::string& path) {
    auto process = objectFromHandleAs<Process>(handle);
    if (!process)
        return false;
    if (module && process->pid() == getpid() && module != GetModuleHandleW(nullptr)) {
        wchar_t buffer[PATH_MAX];
        if (!GetModuleFileNameW(module, buffer, PATH_MAX))
            return false;
        path = toUtf8(buffer);
        name = baseName(path);
        return true;
    }
    if (!imageName(process->pid(), name, &path)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    return true;
}

DWORD WINAPI GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR baseName, DWORD size) {
    std::string name, path;
    if (!modulePath(process, module, name, path))
        return 0;
    return copyText(name, baseName, size);
}

DWORD WINAPI GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName, DWORD size) {
    std::string name, path;
    if (!modulePath(process, module, name, path))
        return 0;
    return copyText(path, fileName, size);
}

LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR commandLine, int* count) {
    if (!count) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::vector<std::wstring> args;
    if (!commandLine || !*commandLine) {
        args.push_back(fromUtf8(programPath()));
    } else {
        args = splitCommandLine(commandLine);
    }
    // One block: the pointers, then the strings, freed with one LocalFree.
    size_t characters = 0;
    for (const auto& arg : args)
        characters += arg.size() + 1;
    size_t pointers = (args.size() + 1) * sizeof(LPWSTR);
    auto* block =
        static_cast<char*>(LocalAlloc(LMEM_ZEROINIT, pointers + characters * sizeof(wchar_t)));
    if (!block)
        return nullptr;
    auto** argv = reinterpret_cast<LPWSTR*>(block);
    auto* text = reinterpret_cast<wchar_t*>(block + pointers);
    for (size_t i = 0; i < args.size(); ++i) {
        argv[i] = text;
        std::wmemcpy(text, args[i].c_str(), args[i].size() + 1);
        text += args[i].size() + 1;
    }
    *count = int(args.size());
    return argv;
}

LPWSTR WINAPI GetCommandLineW(void) {
    // The arguments joined back, quoted where they need it, as Windows passes them.
    static std::wstring* line = [] {
        auto* joined = new std::wstring;
        std::ifstream file("/proc/self/cmdline", std::ios::binary);
        std::string arg;
        bool first = true;
        while (std::getline(file, arg, '\0')) {
            std::wstring wide = fromUtf8(arg);
            if (!first)
                *joined += L' ';
            if (!first && !wide.empty() && wide.find_first_of(L" \t\"") == std::wstring::npos) {
                *joined += wide;
            } else if (first) {
                *joined += L"\"" + wide + L"\"";
            } else {
                *joined += L'"';
                size_t slashes = 0;
                for (wchar_t c : wide) {
                    if (c == L'\\') {
                        ++slashes;
                    } else if (c == L'"') {
                        joined->append(slashes + 1, L'\\');
                        slashes = 0;
                    } else {
                        slashes = 0;
                    }
                    *joined += c;
                }
                joined->append(slashes, L'\\');
                *joined += L'"';
            }
            first = false;
        }
        return joined;
    }();
    return line->data();
}
