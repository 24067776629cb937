// Where the simulated machine keeps its state, and its machine.conf settings.
#include <windows.h>
#include <win32/control.h>

#include <compat/keyvalue.h>
#include <compat/machine_root.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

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

// A folder only this user may use: created 0700; refused when it is not a
// folder (a link, say), is someone else's, or others may write in it (what
// it holds cannot be trusted then). One others may only read is closed to
// them. Null when usable, else why not.
const char* privateDirectory(const std::string& path) {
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

// Texts are never freed: a setting's text stays valid for the life of the
// process even when a later set replaces it.
struct Settings {
    std::once_flag loaded;
    std::mutex lock;
    std::deque<std::string> texts; // every value ever held
    std::map<std::string, const std::string*> values;

    const std::string* keep(const std::string& text) {
        texts.push_back(text);
        return &texts.back();
    }
};

void loadSettings(Settings& s) {
    std::call_once(s.loaded, [&] {
        std::lock_guard guard(s.lock);
        for (const auto& line :
             compat::readKeyValueFile(std::string(CompatWin32_MachineRoot()) + "/machine.conf")) {
            if (line.wellFormed)
                s.values[line.key] = s.keep(line.value);
        }
    });
}

Settings& settings() {
    static Settings* instance = new Settings;
    return *instance;
}

} // namespace

// The paths are kept for the life of the process (never destroyed), so that
// exit handlers may still ask for them.
const char* WINAPI CompatWin32_MachineRoot(void) {
    static const std::string* path = new std::string([] {
        std::string chosen = compat::machineRootFromEnvironment();
        if (chosen.empty()) // no home: a folder of the system's temporary one
            chosen = std::string(P_tmpdir) + "/ostwick-state-" + std::to_string(getuid());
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
        uint64_t hash = 1469598103934665603ull; // FNV-1a of the machine root
        for (unsigned char c : std::string_view(CompatWin32_MachineRoot()))
            hash = (hash ^ c) * 1099511628211ull;
        char name[32];
        snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(hash));
        std::string folder = base + name;
        for (const std::string& each : {base, folder}) {
            if (const char* why = privateDirectory(each)) {
                // Said once, where the program's own output goes: nothing
                // that needs the folder works in this process.
                std::string text = "compat_win32: the runtime folder " + each + " " + why +
                                   "; named objects, windows of other processes and COM "
                                   "servers are unavailable to this process\n";
                OutputDebugStringA(text.c_str());
                return std::string();
            }
        }
        return folder;
    }());
    return path->c_str();
}

const char* WINAPI CompatWin32_MachineSetting(const char* key, const char* fallback) {
    Settings& s = settings();
    loadSettings(s);
    std::lock_guard guard(s.lock);
    auto found = key ? s.values.find(key) : s.values.end();
    return found == s.values.end() ? fallback : found->second->c_str();
}

void WINAPI CompatWin32_SetMachineSetting(const char* key, const char* value) {
    if (!key)
        return;
    Settings& s = settings();
    loadSettings(s);
    std::lock_guard guard(s.lock);
    if (value)
        s.values[key] = s.keep(value);
    else
        s.values.erase(key);
}
