// A Windows program that ends as the system's programs end (through the
// entry: wWinMain's result, 7, goes to ExitProcess) while two other threads
// of it log, line after line. A static destructor that runs before the
// library closes (made after the library's first line) logs a line of its
// own and removes a file. Its command line: the folder of its files, "err"
// (its standard error), "mark" (what the static destructor found: whether
// the other threads still logged; empty when it did not run) and
// "temporary" (removed by the static destructor).
#include <FennicLogger.h>

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

FennicLogger* logger() {
    static FennicLogger* const instance = FennicLogger_getLogger("EndProgram");
    return instance;
}

std::atomic<int> g_progress{0};

struct AtTheEnd {
    int mark = -1;
    std::string temporary;
    ~AtTheEnd() {
        if (mark < 0)
            return;
        const int before = g_progress.load();
        Sleep(50);
        const bool stopped = g_progress.load() == before;
        FennicLog(logger(), FennicLogLevel_Info, __FILE__, __LINE__, "AtTheEnd::~AtTheEnd",
                  "the clean-up's own line");
        std::remove(temporary.c_str());
        const std::string found = std::string("destructors ran; the other threads ") +
                                  (stopped ? "stopped" : "logged on");
        [[maybe_unused]] const ssize_t written = write(mark, found.data(), found.size());
    }
};

void logLines(int thread) {
    for (int line = 1;; ++line) {
        FennicLog(logger(), FennicLogLevel_Info, __FILE__, __LINE__, "logLines",
                  "thread %d line %d", thread, line);
        g_progress.fetch_add(1);
    }
}

} // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR commandLine, int) {
    const int length = WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, nullptr, 0, nullptr, nullptr);
    std::string folder(length > 0 ? length - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, commandLine, -1, folder.data(), length, nullptr, nullptr);
    const int err = open((folder + "/err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, STDERR_FILENO) < 0)
        return 2;
    FennicLog(logger(), FennicLogLevel_Info, __FILE__, __LINE__, "wWinMain", "started");
    static AtTheEnd atTheEnd;
    atTheEnd.temporary = folder + "/temporary";
    std::ofstream(atTheEnd.temporary) << "removed at the end\n";
    atTheEnd.mark = open((folder + "/mark").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (atTheEnd.mark < 0)
        return 2;
    std::thread(logLines, 1).detach();
    std::thread(logLines, 2).detach();
    for (int waited = 0; g_progress.load() < 100; ++waited) {
        if (waited == 30000)
            return 3;
        Sleep(1);
    }
    return 7;
}
