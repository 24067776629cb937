// Where the simulated machine keeps its state, and its machine.conf settings.
#include <windows.h>
#include <win32/control.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <pwd.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string homeDirectory() {
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    if (passwd* entry = getpwuid(getuid()))
        return entry->pw_dir;
    return "/tmp";
}

// mkdir -p with the given mode for the folders it creates.
void makeDirectories(const std::string& path, mode_t mode) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        std::string part = path.substr(0, slash);
        if (!part.empty())
            mkdir(part.c_str(), mode);
        if (slash == std::string::npos)
            break;
    }
}

// A folder only this user may use: created 0700, refused when it is a link,
// someone else's, or open to others.
bool privateDirectory(const std::string& path) {
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return false;
    struct stat info;
    if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid())
        return false;
    if ((info.st_mode & 0077) != 0 && chmod(path.c_str(), 0700) != 0)
        return false;
    return true;
}

struct Settings {
    std::once_flag loaded;
    std::map<std::string, std::string> values;
};

Settings& settings() {
    static Settings* instance = new Settings;
    return *instance;
}

std::string trim(const std::string& text) {
    size_t begin = text.find_first_not_of(" \t\r");
    if (begin == std::string::npos)
        return "";
    size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

} // namespace

// The paths are kept for the life of the process (never destroyed), so that
// exit handlers may still ask for them.
const char* WINAPI CompatWin32_MachineRoot(void) {
    static const std::string* path = new std::string([] {
        std::string chosen;
        if (const char* configured = std::getenv("OSTWICK_MACHINE_ROOT");
            configured && *configured) {
            chosen = configured;
        } else if (const char* state = std::getenv("XDG_STATE_HOME");
                   state && *state && state[0] == '/') {
            chosen = std::string(state) + "/ostwick";
        } else {
            chosen = homeDirectory() + "/.local/state/ostwick";
        }
        while (chosen.size() > 1 && chosen.back() == '/')
            chosen.pop_back();
        makeDirectories(chosen, 0700);
        if (char* real = realpath(chosen.c_str(), nullptr)) {
            chosen = real;
            std::free(real);
        }
        return chosen;
    }());
    return path->c_str();
}

const char* WINAPI CompatWin32_RuntimeDirectory(void) {
    static const std::string* path = new std::string([] {
        // Named objects must be private to the user and to the machine root,
        // so that test machines side by side do not meet.
        std::string base;
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime && *runtime == '/' && access(runtime, W_OK) == 0) {
            base = std::string(runtime) + "/ostwick";
        } else {
            base = "/tmp/ostwick-" + std::to_string(getuid());
        }
        if (!privateDirectory(base))
            return std::string();
        uint64_t hash = 1469598103934665603ull; // FNV-1a of the machine root
        for (unsigned char c : std::string_view(CompatWin32_MachineRoot()))
            hash = (hash ^ c) * 1099511628211ull;
        char name[32];
        snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(hash));
        std::string folder = base + name;
        if (!privateDirectory(folder))
            return std::string();
        return folder;
    }());
    return path->c_str();
}

const char* WINAPI CompatWin32_MachineSetting(const char* key, const char* fallback) {
    Settings& s = settings();
    std::call_once(s.loaded, [&] {
        std::ifstream file(std::string(CompatWin32_MachineRoot()) + "/machine.conf");
        std::string line;
        while (std::getline(file, line)) {
            line = trim(line);
            if (line.empty() || line[0] == '#')
                continue;
            size_t equals = line.find('=');
            if (equals == std::string::npos)
                continue;
            s.values[trim(line.substr(0, equals))] = trim(line.substr(equals + 1));
        }
    });
    auto found = key ? s.values.find(key) : s.values.end();
    return found == s.values.end() ? fallback : found->second.c_str();
}
