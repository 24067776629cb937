// A program that returns from main while its other threads log: they start
// their first lines as main returns, and go on logging while the process
// exits. Its command line: "configured" (main logs a line first, so the
// library is configured before the exit) or "fresh" (the first line of the
// process is one of the threads'), then the file for its standard error.
#include <FennicLogger.h>

#include <atomic>
#include <cstring>
#include <fcntl.h>
#include <thread>
#include <unistd.h>

namespace {

std::atomic<bool> g_go{false};
std::atomic<int> g_started{0};

void logLines(int thread) {
    FennicLogger* const logger = FennicLogger_getLogger("MainEndProgram");
    ++g_started;
    while (!g_go.load())
        std::this_thread::yield();
    // Text beyond ASCII: the line goes through the file's encoder too.
    for (int line = 1;; ++line)
        FennicLog(logger, FennicLogLevel_Info, __FILE__, __LINE__, "logLines",
                  "thread %d line %d: \xc3\xa9t\xc3\xa9", thread, line);
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return 2;
    const int err = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || dup2(err, STDERR_FILENO) < 0)
        return 2;
    if (std::strcmp(argv[1], "configured") == 0)
        FennicLog(FennicLogger_getLogger("MainEndProgram"), FennicLogLevel_Info, __FILE__, __LINE__,
                  "main", "started");
    constexpr int kThreads = 4;
    for (int i = 0; i < kThreads; ++i)
        std::thread(logLines, i).detach();
    while (g_started.load() < kThreads)
        std::this_thread::yield();
    g_go = true;
    return 5;
}
