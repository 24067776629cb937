// A test program runs on a private machine of its own and leaves nothing
// outside it: listing its tests (what the build's test discovery does)
// touches no machine, and a run keeps its log and named objects on its
// machine, which goes when the program ends. The program links only what
// every test program gets and, as the product's modules do, a library that
// makes its logger in a static initialiser, which runs before the program's
// own. Runs of this program get a home, a temporary folder and a runtime
// folder of their own, which must stay empty.
#include "static_logger.h"

#include <FennicLogControl.h>
#include <test_machine.h>
#include <windows.h>
#include <win32/control.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A home, a temporary folder and a runtime folder for one run of this
// program, within this test's machine, and nothing of the machine's
// location in the environment, as when a developer runs the program.
class Surroundings {
public:
    explicit Surroundings(const std::string& name) : base_(fs::path(testmachine::root()) / name) {
        for (const fs::path& folder : {base_, home(), temporary(), runtime()})
            mkdir(folder.c_str(), 0700);
    }
    fs::path home() const { return base_ / "home"; }
    fs::path temporary() const { return base_ / "tmp"; }
    fs::path runtime() const { return base_ / "run"; }

    // Runs this program with `arguments`: its exit code, its output in *output.
    int run(const std::string& arguments, std::string* output) const {
        const fs::path file = base_ / "output.txt";
        std::string line = "env -u OSTWICK_MACHINE_ROOT -u XDG_STATE_HOME -u XDG_CONFIG_HOME "
                           "-u XDG_CACHE_HOME";
        line += " HOME='" + home().string() + "'";
        line += " TMPDIR='" + temporary().string() + "'";
        line += " XDG_RUNTIME_DIR='" + runtime().string() + "'";
        line += " '" + fs::read_symlink("/proc/self/exe").string() + "' " + arguments;
        line += " > '" + file.string() + "' 2>&1";
        const int status = std::system(line.c_str());
        *output = readFile(file);
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    }

    // What stands in the three folders.
    std::vector<std::string> left() const {
        std::vector<std::string> found;
        for (const fs::path& folder : {home(), temporary(), runtime()}) {
            if (!fs::exists(folder))
                continue;
            for (const auto& entry : fs::recursive_directory_iterator(folder))
                found.push_back(entry.path().string());
        }
        return found;
    }

private:
    fs::path base_;
};

// A listing needs no machine: it works without a temporary folder.
TEST(TestMachine, ListingTheTestsTouchesNoMachine) {
    Surroundings around("listing");
    fs::remove(around.temporary());
    std::string output;
    EXPECT_EQ(around.run("--gtest_list_tests", &output), 0) << output;
    EXPECT_NE(output.find("ListingTheTestsTouchesNoMachine"), std::string::npos) << output;
    EXPECT_FALSE(fs::exists(around.temporary()));
    EXPECT_EQ(around.left(), std::vector<std::string>());
}

// What a run does on its machine, and where that stays; also run as it
// stands.
TEST(TestMachine, ItsLogAndNamedObjectsStayOnItsMachine) {
    const std::string root = testmachine::root();
    ASSERT_FALSE(root.empty());
    EXPECT_EQ(CompatWin32_MachineRoot(), root);
    EXPECT_STREQ(std::getenv("TMPDIR"), (root + "/tmp").c_str());
    logThroughStaticLogger("a line of the test machine");
    const fs::path log = fenniclogger::logFilePath();
    EXPECT_EQ(log.parent_path(), fs::path(root) / "logs");
    EXPECT_NE(readFile(log).find("a line of the test machine"), std::string::npos) << log;

    HANDLE mutex = CreateMutexW(nullptr, FALSE, L"Local\\test-machine");
    ASSERT_NE(mutex, nullptr);
    const std::string runtime = CompatWin32_RuntimeDirectory();
    EXPECT_EQ(runtime.rfind(root + "/", 0), 0u) << runtime;
    EXPECT_TRUE(fs::is_directory(runtime)) << runtime;
    CloseHandle(mutex);
}

TEST(TestMachine, ARunLeavesNothingOutsideItsMachine) {
    Surroundings around("run");
    std::string output;
    EXPECT_EQ(
        around.run("--gtest_filter=TestMachine.ItsLogAndNamedObjectsStayOnItsMachine", &output), 0)
        << output;
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
    EXPECT_EQ(around.left(), std::vector<std::string>());
}

} // namespace
