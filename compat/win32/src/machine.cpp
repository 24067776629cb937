// Where the simulated machine keeps its state, and its machine.conf settings.
#include <windows.h>
#include <win32/control.h>
#include <win32/profiles.h>

#include <compat/keyvalue.h>
#include <compat/machine_root.h>

#include "internal/process_table.h"

#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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

// The paths are kept for the life of the process (never destroyed), so that
// exit handlers may still ask for them.
const std::string& machineRoot() {
    static const std::string* path = new std::string([] {
        std::string chosen = compat::machineRootFromEnvironment();
        if (chosen.empty()) {
            // No home: a folder of the system's temporary one, which any
            // user could have made before this one. Refused unless it is
            // this user's own: nothing this process does could be trusted.
            std::string problem;
            chosen = compat::fallbackMachineRoot(P_tmpdir, &problem);
            if (chosen.empty()) {
                std::string text = "compat_win32: " + problem +
                                   "; this process cannot run without a machine of its user's "
                                   "own (set OSTWICK_MACHINE_ROOT or HOME)\n";
                OutputDebugStringA(text.c_str());
                _exit(1);
            }
        }
        makeDirectories(chosen, 0700);
        if (char* real = realpath(chosen.c_str(), nullptr)) {
            chosen = real;
            std::free(real);
        }
        // The shell's folders exist on every Windows machine: made here,
        // as CreateDirectoryW makes folders, once per process.
        for (const char* below : compat::win32::kShellFoldersBelowRoot)
            makeDirectories(chosen + below, 0777);
        return chosen;
    }());
    return *path;
}

} // namespace

// A process is on its machine from its first use of it: it enters the
// machine's process table then.
const char* WINAPI CompatWin32_MachineRoot(void) {
    const char* root = machineRoot().c_str();
    win32::enterMachine();
    return root;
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
        for (unsigned char c : std::string_view(machineRoot()))
            hash = (hash ^ c) * 1099511628211ull;
        char name[32];
        snprintf(name, sizeof name, "/%016llx", static_cast<unsigned long long>(hash));
        std::string folder = base + name;
        for (const std::string& each : {base, folder}) {
            if (const char* why = compat::privateFolderProblem(each)) {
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
    win32::enterMachine();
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
