// The environment detection: the machine's kind is a setting of the
// simulated machine, "environment = <0|1|2>" in "vdi/hostsense.conf" below
// the machine root, so that every process of the machine (a program COM
// starts included) sees the same answer. Without the file, or with a value
// that is not a number, the machine is a hosted virtual desktop (2): a
// prepared machine runs the agent.
#include <HostSense.h>

#include <vdi/control.h>

#include <compat/keyvalue.h>
#include <compat/machine_root.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

constexpr int kHostedDesktop = 2;

std::string settingPath() {
    const std::string root = compat::machineRootFromEnvironment();
    return root.empty() ? std::string() : root + "/vdi/hostsense.conf";
}

} // namespace

int GetEnvironment(void) {
    const std::string path = settingPath();
    if (path.empty())
        return kHostedDesktop;
    for (const compat::KeyValueLine& line : compat::readKeyValueFile(path)) {
        if (!line.wellFormed || line.key != "environment" || line.value.empty())
            continue;
        char* end = nullptr;
        const long value = std::strtol(line.value.c_str(), &end, 10);
        if (end && *end == '\0')
            return int(value);
    }
    return kHostedDesktop;
}

int CompatVdi_SetHostEnvironment(int environment) {
    const std::string path = settingPath();
    if (path.empty())
        return 0;
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
    const std::string temporary = path + ".new";
    {
        std::ofstream out(temporary, std::ios::trunc);
        out << "environment = " << environment << "\n";
        if (!out.flush())
            return 0;
    }
    std::filesystem::rename(temporary, path, error);
    return error ? 0 : 1;
}
