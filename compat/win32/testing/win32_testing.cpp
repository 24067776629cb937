// The test program on its machine, and children that run a mode of it.
#include "win32_testing.h"
#include "test_machine.h"

#include <objbase.h>
#include <windows.h>
#include <win32/control.h>

#include <atomic>
#include <cerrno>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace win32testing {
namespace {

using testmachine::kChildVariable;
using testmachine::kOwnMachineVariable;
using testmachine::kMachineVariable;
constexpr const char* kArgumentsMarker = "--ostwick-child-args";

std::map<std::string, ChildMain>& children() {
    static auto* table = new std::map<std::string, ChildMain>;
    return *table;
}

// Before main the program enters its machine (test_machine.h), whose process
// table lists it from then on; a program that lists its tests has none.
const bool machineEntered = [] {
    if (testmachine::root().empty())
        return false;
    CompatWin32_MachineRoot();
    return true;
}();

std::vector<std::string> childArguments() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> all;
    std::string item;
    while (std::getline(file, item, '\0'))
        all.push_back(item);
    std::vector<std::string> args;
    bool after = false;
    for (const auto& arg : all) {
        if (after)
            args.push_back(arg);
        if (arg == kArgumentsMarker)
            after = true;
    }
    return args;
}

// In a child, runs its mode in place of the tests and ends the process.
class ChildDispatch : public ::testing::Environment {
public:
    void SetUp() override {
        const char* mode = std::getenv(kChildVariable);
        if (!mode)
            return;
        auto found = children().find(mode);
        int code = 99;
        if (found == children().end()) {
            std::fprintf(stderr, "win32_testing: no child mode %s\n", mode);
        } else {
            code = found->second(childArguments());
        }
        std::fflush(stdout);
        std::fflush(stderr);
        testmachine::removeOwnMachine();
        _exit(code);
    }
};

[[maybe_unused]] auto* const dispatch = ::testing::AddGlobalTestEnvironment(new ChildDispatch);

// Starts a program; one that runs on this program's machine (its
// OSTWICK_MACHINE_ROOT is this program's) joins the machine's process table.
Process spawn(const std::string& path, const std::vector<std::string>& argv,
              const Environment& extra) {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        std::string text(*entry);
        size_t equals = text.find('=');
        if (equals != std::string::npos)
            variables[text.substr(0, equals)] = text.substr(equals + 1);
    }
    for (const auto& [name, value] : extra)
        variables[name] = value;
    std::vector<std::string> envText;
    for (const auto& [name, value] : variables)
        envText.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (auto& text : envText)
        envp.push_back(text.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& arg : argvCopy)
        args.push_back(arg.data());
    args.push_back(nullptr);
    pid_t pid;
    int error = posix_spawn(&pid, path.c_str(), nullptr, nullptr, args.data(), envp.data());
    if (error != 0) {
        ADD_FAILURE() << "cannot start " << path << ": " << std::strerror(error);
        return Process();
    }
    std::error_code ignored;
    if (!variables.count(kOwnMachineVariable) &&
        std::filesystem::equivalent(variables[kMachineVariable], machineRoot(), ignored)) {
        CompatWin32_AddProcessToMachine(DWORD(pid));
    }
    return Process(pid);
}

} // namespace

std::string machineRoot() {
    return CompatWin32_MachineRoot();
}

std::string programFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
}

int runningThreads(pid_t pid) {
    int n = 0;
    std::error_code error;
    std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream stat(task.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The state follows the name, which ends with the last ')'.
        auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'R')
            ++n;
    }
    return n;
}

ChildRegistration::ChildRegistration(const char* mode, ChildMain main) {
    children()[mode] = main;
}

Process& Process::operator=(Process&& other) noexcept {
    if (this != &other) {
        this->~Process();
        pid_ = std::exchange(other.pid_, -1);
        status_ = other.status_;
    }
    return *this;
}

Process::~Process() {
    if (pid_ > 0 && status_ < 0) {
        ::kill(pid_, SIGKILL);
        wait();
    }
}

int Process::wait() {
    if (pid_ <= 0)
        return -1;
    if (status_ >= 0)
        return status_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR)
            return -1;
    }
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

bool Process::endsWithin(std::chrono::milliseconds limit) {
    if (pid_ <= 0 || status_ >= 0)
        return true;
    return eventually(
        [&] {
            siginfo_t info{};
            return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) ==
                       0 &&
                   info.si_pid == pid_;
        },
        limit);
}

void Process::kill() {
    if (pid_ > 0 && status_ < 0)
        ::kill(pid_, SIGKILL);
}

Process spawnChild(const std::string& mode, const std::vector<std::string>& args,
                   const Environment& environment) {
    std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string filter = test ? std::string(test->test_suite_name()) + "." + test->name() : "*";
    std::vector<std::string> argv{self, "--gtest_filter=" + filter, "--gtest_brief=1",
                                  kArgumentsMarker};
    argv.insert(argv.end(), args.begin(), args.end());
    Environment variables = environment;
    variables.emplace_back(kChildVariable, mode);
    return spawn(self, argv, variables);
}

Process spawnChildOnItsOwnMachine(const std::string& mode, const std::vector<std::string>& args,
                                  const Environment& environment) {
    Environment variables = environment;
    variables.emplace_back(kOwnMachineVariable, "1");
    return spawnChild(mode, args, variables);
}

Process spawnProgram(const std::string& path, const std::vector<std::string>& args,
                     const Environment& environment) {
    std::vector<std::string> argv{path};
    argv.insert(argv.end(), args.begin(), args.end());
    return spawn(path, argv, environment);
}

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

bool endedByPeer(const std::vector<int>& fds, std::chrono::milliseconds limit) {
    std::vector<bool> ended(fds.size(), false);
    size_t count = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (count < fds.size() && std::chrono::steady_clock::now() < until) {
        std::vector<pollfd> p;
        for (int fd : fds)
            p.push_back(pollfd{fd, POLLIN, 0});
        poll(p.data(), p.size(), 100);
        for (size_t i = 0; i < fds.size(); ++i) {
            if (ended[i] || !p[i].revents)
                continue;
            char bytes[256];
            ssize_t n = recv(fds[i], bytes, sizeof bytes, MSG_DONTWAIT);
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                ended[i] = true;
                ++count;
            }
        }
    }
    return count == fds.size();
}

// --- Children that offer a class object ------------------------------------

OfferingChild::OfferingChild(const std::string& mode, std::vector<std::string> args) {
    static std::atomic<int> counter{0};
    const std::string name =
        "Local\\offering-" + std::to_string(getpid()) + "-" + std::to_string(++counter);
    const std::wstring ready(name.begin(), name.end());
    ready_ = CreateEventW(nullptr, TRUE, FALSE, (ready + L"-ready").c_str());
    stop_ = CreateEventW(nullptr, TRUE, FALSE, (ready + L"-stop").c_str());
    args.push_back(name + "-ready");
    args.push_back(name + "-stop");
    process_ = spawnChild(mode, args);
    // Generous: the child may be a sanitizer build on a loaded machine.
    offering_ = ready_ && stop_ && WaitForSingleObject(ready_, 60000) == WAIT_OBJECT_0;
}

OfferingChild::~OfferingChild() {
    stop();
    if (ready_)
        CloseHandle(ready_);
    if (stop_)
        CloseHandle(stop_);
}

int OfferingChild::stop() {
    if (stop_)
        SetEvent(stop_);
    return process_.wait();
}

int offerUntilStopped(const GUID& clsid, IUnknown* object, const std::vector<std::string>& args) {
    if (args.size() < 2)
        return 95;
    const std::string& readyName = args[args.size() - 2];
    const std::string& stopName = args.back();
    DWORD cookie = 0;
    if (FAILED(CoRegisterClassObject(clsid, object, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE,
                                     &cookie)))
        return 98;
    HANDLE ready = OpenEventW(EVENT_MODIFY_STATE, FALSE,
                              std::wstring(readyName.begin(), readyName.end()).c_str());
    HANDLE stop =
        OpenEventW(SYNCHRONIZE, FALSE, std::wstring(stopName.begin(), stopName.end()).c_str());
    DWORD waited = WAIT_FAILED;
    if (ready && stop && SetEvent(ready))
        waited = WaitForSingleObject(stop, 120000);
    if (ready)
        CloseHandle(ready);
    if (stop)
        CloseHandle(stop);
    CoRevokeClassObject(cookie);
    return waited == WAIT_OBJECT_0 ? 0 : 97;
}

} // namespace win32testing
