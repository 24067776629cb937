// The machine root from the environment.
#include <compat/machine_root.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace compat {

std::string machineRootFromEnvironment() {
    std::string chosen;
    if (const char* configured = std::getenv("OSTWICK_MACHINE_ROOT"); configured && *configured) {
        chosen = configured;
    } else if (const char* state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') {
        chosen = std::string(state) + "/ostwick";
    } else {
        std::string home;
        if (const char* value = std::getenv("HOME"); value && *value)
            home = value;
        else if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir)
            home = entry->pw_dir;
        if (home.empty())
            return std::string();
        chosen = home + "/.local/state/ostwick";
    }
    while (chosen.size() > 1 && chosen.back() == '/')
        chosen.pop_back();
    return chosen;
}

const char* privateFolderProblem(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return "cannot be created";
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return "is not a folder";
    struct stat info;
    const char* why = nullptr;
    if (fstat(fd, &info) != 0 || !S_ISDIR(info.st_mode))
        why = "is not a folder";
    else if (info.st_uid != geteuid())
        why = "belongs to another user";
    else if ((info.st_mode & 0022) != 0)
        why = "is open to other users";
    else if ((info.st_mode & 0077) != 0 && fchmod(fd, 0700) != 0)
        why = "cannot be closed to other users";
    close(fd);
    return why;
}

std::string fallbackMachineRoot(const std::string& temporary, std::string* problem) {
    std::string folder = temporary;
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();
    folder += "/ostwick-state-" + std::to_string(getuid());
    if (const char* why = privateFolderProblem(folder)) {
        if (problem)
            *problem = "the machine root " + folder + " " + why;
        return std::string();
    }
    return folder;
}

} // namespace compat
