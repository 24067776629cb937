// A private simulated machine per test program, made before main.
#include "test_machine.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace testmachine {
namespace {

struct Arguments {
    bool listing = false;        // the tests are listed, not run
    bool deathTestChild = false; // a death test's child, run again by its test
};

// What the command line asks. The tests are listed as Google Test reads its
// flag: the last --gtest_list_tests[=value] on the command line, else
// GTEST_LIST_TESTS; a value is true unless it starts with 0, f or F.
Arguments arguments() {
    Arguments a;
    if (const char* value = std::getenv("GTEST_LIST_TESTS"))
        a.listing = std::strcmp(value, "0") != 0;
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string flag = "--gtest_list_tests";
    for (std::string arg; std::getline(file, arg, '\0');) {
        if (arg == flag) {
            a.listing = true;
        } else if (arg.rfind(flag + "=", 0) == 0) {
            const char first = arg[flag.size() + 1]; // '\0' for an empty value
            a.listing = first != '0' && first != 'f' && first != 'F';
        } else if (arg.rfind("--gtest_internal_run_death_test", 0) == 0) {
            a.deathTestChild = true;
        }
    }
    return a;
}

struct Machine {
    bool listing = false;
    pid_t owner = 0; // the process that made it, which removes it; 0: none
    std::string root;
};

Machine make() {
    Machine m;
    const Arguments a = arguments();
    m.listing = a.listing;
    if (m.listing)
        return m;
    // A death test's child dies on its test's machine, as a child process.
    if ((std::getenv(kChildVariable) || a.deathTestChild) && !std::getenv(kOwnMachineVariable)) {
        if (const char* parent = std::getenv(kMachineVariable))
            m.root = parent;
        return m;
    }
    unsetenv(kOwnMachineVariable); // this child's children share its machine
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary && *temporary == '/' ? temporary : "/tmp") + "/ostwick-test-XXXXXX";
    char* made = mkdtemp(pattern.data());
    char* real = made ? realpath(made, nullptr) : nullptr;
    if (!real) {
        std::perror(("test machine: " + pattern).c_str());
        std::abort();
    }
    m.root = real;
    std::free(real);
    m.owner = getpid();
    std::ofstream(m.root + "/machine.conf") << "# a test machine\nhklm.writable = true\n";
    setenv(kMachineVariable, m.root.c_str(), 1);
    // The runtime folders of the machines its processes run on (this one's
    // and any a test makes for a child) and their temporary files are within
    // the root, and go with it.
    const std::string runtime = m.root + "/runtime", temporaryFiles = m.root + "/tmp";
    mkdir(runtime.c_str(), 0700);
    mkdir(temporaryFiles.c_str(), 0700);
    setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    setenv("TMPDIR", temporaryFiles.c_str(), 1);
    return m;
}

Machine& machine() {
    static Machine* instance = [] {
        auto* m = new Machine(make());
        if (m->owner)
            std::atexit(removeOwnMachine);
        return m;
    }();
    return *instance;
}

[[maybe_unused]] const bool madeBeforeMain = (machine(), true);

} // namespace

bool listingTests() {
    return machine().listing;
}

const std::string& root() {
    return machine().root;
}

void removeOwnMachine() {
    Machine& m = machine();
    // Not in a copy of the process that made it (a death test's fork).
    if (m.owner != getpid())
        return;
    m.owner = 0;
    // A process of the machine that is still ending (a COM server the test
    // used, say) may write in it meanwhile: removed again until it is gone.
    std::error_code ignored;
    for (int attempt = 0; attempt < 10 && std::filesystem::exists(m.root, ignored); ++attempt)
        std::filesystem::remove_all(m.root, ignored);
}

} // namespace testmachine
