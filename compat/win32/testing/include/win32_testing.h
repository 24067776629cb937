// Test support for programs that use compat/win32.
//
// A test program that links compat_win32_testing enters its private
// simulated machine (test_machine.h) before main: child processes inherit
// the machine and are in its process table. It also lets a test run parts
// of its own program as child processes:
//
//   WIN32_TEST_CHILD(holdMutex) {          // runs in the child, returns its exit code
//       ... args[0] ...
//   }
//   auto child = win32testing::spawnChild("holdMutex", {"Local\\X"});
//   EXPECT_EQ(0, child.wait());
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

struct _GUID;
struct IUnknown;

namespace win32testing {

// The machine root of this test program.
std::string machineRoot();
// The folder this test program lies in (the build's bin folder).
std::string programFolder();
// How many of a process's threads are running or ready to run now: sampled
// again and again, tells a process that spins from one that waits.
int runningThreads(pid_t pid);
// Polls `done` every 2 ms until it holds, for at most `limit` (generous: a
// sanitizer build on a loaded machine); whether it held.
bool eventually(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(30));
// Waits until the other end has ended every connection of `fds` (what it
// sends before is read and dropped), for at most `limit`; whether it has.
bool endedByPeer(const std::vector<int>& fds,
                 std::chrono::milliseconds limit = std::chrono::seconds(60));

// A child process; killed and reaped when dropped while still running.
class Process {
public:
    Process() = default;
    explicit Process(pid_t pid) : pid_(pid) {}
    Process(Process&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), status_(other.status_) {}
    Process& operator=(Process&& other) noexcept;
    ~Process();

    pid_t pid() const { return pid_; }
    // Waits for the end: the exit code, or 128 + the signal that ended it.
    int wait();
    // Whether it ends within `limit` (then wait() answers at once).
    bool endsWithin(std::chrono::milliseconds limit);
    void kill();

private:
    pid_t pid_ = -1;
    int status_ = -1;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs this program again as a child that runs the WIN32_TEST_CHILD body
// registered under `mode` with `args`, with `environment` added.
Process spawnChild(const std::string& mode, const std::vector<std::string>& args = {},
                   const Environment& environment = {});
// Like spawnChild, but the child runs on a private machine of its own, made
// before its main and removed when it ends: a second computer beside this
// one, which sees none of this machine's processes, windows or objects.
Process spawnChildOnItsOwnMachine(const std::string& mode,
                                  const std::vector<std::string>& args = {},
                                  const Environment& environment = {});
// Runs a program (argv[0] is its path).
Process spawnProgram(const std::string& path, const std::vector<std::string>& args = {},
                     const Environment& environment = {});

// A child that offers a class object to the machine's other processes
// (CLSCTX_LOCAL_SERVER) while the test uses it. The constructor starts the
// child `mode` with two event names added to `args` and waits until the
// child's offerUntilStopped offers the object; stop() tells the child to end
// and gives its exit code.
class OfferingChild {
public:
    explicit OfferingChild(const std::string& mode, std::vector<std::string> args = {});
    ~OfferingChild();
    OfferingChild(const OfferingChild&) = delete;
    OfferingChild& operator=(const OfferingChild&) = delete;
    bool offering() const { return offering_; }
    int stop();

private:
    void* ready_;
    void* stop_;
    Process process_;
    bool offering_ = false;
};
// In the child of an OfferingChild (`args` as the child got them): offers
// `object` as the class object of `clsid`, tells the parent, and waits
// until told to stop; the child's exit code, 0 when all went well.
int offerUntilStopped(const _GUID& clsid, IUnknown* object, const std::vector<std::string>& args);

using ChildMain = int (*)(const std::vector<std::string>& args);
struct ChildRegistration {
    ChildRegistration(const char* mode, ChildMain main);
};

} // namespace win32testing

#define WIN32_TEST_CHILD(mode)                                                                     \
    static int win32TestChild_##mode(const std::vector<std::string>& args);                        \
    static ::win32testing::ChildRegistration win32TestChildRegistration_##mode(                    \
        #mode, win32TestChild_##mode);                                                             \
    static int win32TestChild_##mode([[maybe_unused]] const std::vector<std::string>& args)
