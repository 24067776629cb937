#include "ScenarioMachine.h"

#include <cstdlib>
#include <sys/stat.h>

namespace e2e {

std::string openScenarioMachine(const char* program) {
    std::string root;
    const char* given = std::getenv("OSTWICK_MACHINE_ROOT");
    if (given && *given) {
        root = given;
    } else {
        std::string folder = std::string("/tmp/") + program + "-XXXXXX";
        if (!mkdtemp(folder.data()))
            return {};
        root = folder;
        setenv("OSTWICK_MACHINE_ROOT", root.c_str(), 1);
    }
    mkdir(root.c_str(), 0700);
    return root;
}

} // namespace e2e
