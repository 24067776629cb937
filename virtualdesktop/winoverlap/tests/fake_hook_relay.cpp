// A stand-in for a hook program, copied into a test's hook folder under the
// hook programs' names. It appends "<its file name> <pid>" to "starts.log"
// beside it, then ends at once when "<its file name>.mode" beside it says
// "exit"; else it stays until a file "quit" appears beside it or its parent
// ends (at most two minutes).
#include <chrono>
#include <fcntl.h>
#include <fstream>
#include <limits.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

int main() {
    char buffer[PATH_MAX];
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
        return 2;
    const std::string self(buffer, size_t(length));
    const size_t slash = self.rfind('/');
    const std::string folder = self.substr(0, slash), name = self.substr(slash + 1);

    const std::string line = name + " " + std::to_string(getpid()) + "\n";
    int log = open((folder + "/starts.log").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (log < 0 || write(log, line.data(), line.size()) != ssize_t(line.size()))
        return 3;
    close(log);

    std::string mode;
    std::ifstream(folder + "/" + name + ".mode") >> mode;
    if (mode == "exit")
        return 0;
    const pid_t parent = getppid();
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    struct stat info;
    while (stat((folder + "/quit").c_str(), &info) != 0 && getppid() == parent &&
           std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 0;
}
