// The machine root from the environment.
#include <compat/machine_root.h>

#include <pwd.h>
#include <unistd.h>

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

} // namespace compat
