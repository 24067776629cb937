// Test hook folders. The fakes record themselves asynchronously; a start is
// complete once no fake runs that has not recorded itself.
#include "HookPrograms.h"

#include <win32_testing.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <limits.h>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace overlaptest {
namespace {

// Upper bound on each wait in this file. When it runs out, starts() reports a failure and returns
// what was logged, while startsOnce() and quit() just stop waiting.
const auto kSettleTime = std::chrono::seconds(60);

// One record of starts.log: the file name a fake ran as, and its process id.
struct Start {
    std::string file;
    pid_t pid;
};

// Reads "file pid" pairs separated by whitespace. A missing log gives an empty list.
std::vector<Start> readStarts(const std::string& folder) {
    std::vector<Start> starts;
    std::ifstream log(folder + "/starts.log");
    std::string file;
    pid_t pid;
    // Stops at the end of the log or at the first pair that does not parse, so a half-written last
    // line is left for a later read.
    while (log >> file >> pid)
        starts.push_back({file, pid});
    return starts;
}

// Processes of this user whose program lies in `folder`.
std::set<pid_t> runningFrom(const std::string& folder) {
    std::set<pid_t> found;
    DIR* proc = opendir("/proc");
    if (!proc)
        return found;
    while (dirent* entry = readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        // Only all-digit names in /proc are processes. Names such as "self" leave `end` on a
        // non-digit and are skipped.
        if (pid <= 0 || *end)
            continue;
        char target[PATH_MAX];
        // readlink writes no terminating zero, so the program path is built from the returned
        // length.
        ssize_t length = readlink(("/proc/" + std::string(entry->d_name) + "/exe").c_str(), target,
                                  sizeof target - 1);
        if (length <= 0)
            continue; // not ours to read, or a process that has ended
        std::string program(target, size_t(length));
        // Matching against folder + "/" keeps a sibling from matching. A program in ".../hooks12/"
        // does not count for folder ".../hooks1".
        if (program.compare(0, folder.size() + 1, folder + "/") == 0)
            found.insert(pid_t(pid));
    }
    closedir(proc);
    return found;
}

std::vector<std::string> filesOf(const std::vector<Start>& starts) {
    std::vector<std::string> files;
    for (const Start& start : starts)
        files.push_back(start.file);
    // Sorted because fakes started together may log themselves in any order.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

HookFolder::HookFolder() {
    // The counter gives each folder made by this process its own name: hooks1, hooks2, and so on.
    static std::atomic<int> counter{0};
    path_ = win32testing::machineRoot() + "/hooks" + std::to_string(++counter);
    std::filesystem::create_directories(path_);
}

HookFolder::~HookFolder() {
    // Waits, within the bound, until no fake runs from this folder, so fakes do not outlive the
    // folder object.
    quit();
}

void HookFolder::install(const std::string& file, bool exits) {
    std::filesystem::copy_file(win32testing::programFolder() + "/fake_hook_relay",
                               path_ + "/" + file,
                               std::filesystem::copy_options::overwrite_existing);
    // The mode is written to a file beside the copy, named after it, as "exit" or "stay".
    std::ofstream(path_ + "/" + file + ".mode") << (exits ? "exit" : "stay");
}

std::vector<std::string> HookFolder::starts() const {
    const auto deadline = std::chrono::steady_clock::now() + kSettleTime;
    for (;;) {
        std::vector<Start> starts = readStarts(path_);
        std::set<pid_t> recorded;
        for (const Start& start : starts)
            recorded.insert(start.pid);
        bool settled = true;
        // Settled means every process running from the folder has its pid in the log. A fake that
        // runs but has not written its line keeps the loop waiting, and fakes that have ended do
        // not hold it up.
        for (pid_t pid : runningFrom(path_))
            settled = settled && recorded.count(pid);
        if (settled || std::chrono::steady_clock::now() > deadline) {
            // On timeout the failure is reported, but the partial list is still returned so the
            // caller's own comparison runs too.
            EXPECT_TRUE(settled) << "a fake hook program never recorded its start";
            return filesOf(starts);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::vector<std::string> HookFolder::startsOnce(size_t count) const {
    const auto deadline = std::chrono::steady_clock::now() + kSettleTime;
    // Counts logged lines only. starts() then also waits until every running fake is logged; for
    // example, startsOnce(4) with two lines logged waits for two more lines.
    while (readStarts(path_).size() < count && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return starts();
}

void HookFolder::quit() {
    // The request to end is a file named quit in the folder. Success is judged only by no process
    // running from the folder.
    std::ofstream(path_ + "/quit") << "quit";
    const auto deadline = std::chrono::steady_clock::now() + kSettleTime;
    while (!runningFrom(path_).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

} // namespace overlaptest
