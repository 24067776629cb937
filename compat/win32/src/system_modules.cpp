// The system modules and what only they answer: this library stands for
// kernel32, user32, advapi32, ole32, oleaut32 and shell32, and tests may
// hide an export of theirs, as on an older Windows that lacks it.
#include <windows.h>
#include <win32/control.h>

#include <dlfcn.h>
#include <mutex>
#include <set>
#include <string>

#include "internal/names.h"
#include "internal/paths.h"
#include "internal/system_modules.h"

namespace win32 {
namespace {

const char* const kSystemModules[] = {"kernel32", "user32", "advapi32",
                                      "ole32",    "oleaut32", "shell32"};

// This library's file, from the address of one of its functions.
const std::string& ownFile() {
    static const std::string* file = new std::string([] {
        Dl_info info;
        return dladdr(reinterpret_cast<void*>(&GetProcAddress), &info) && info.dli_fname
                   ? std::string(info.dli_fname)
                   : std::string();
    }());
    return *file;
}

struct HiddenExports {
    std::mutex lock;
    std::set<std::string> names;
};

HiddenExports& hiddenExports() {
    static HiddenExports* instance = new HiddenExports;
    return *instance;
}

} // namespace

std::string systemModuleFile(const std::string& file) {
    std::string stem = endsWithIgnoringCase(file, ".dll") ? file.substr(0, file.size() - 4) : file;
    for (const char* name : kSystemModules) {
        if (sameName(std::string_view(stem), std::string_view(name)))
            return ownFile();
    }
    return std::string();
}

bool systemExportHidden(const char* name) {
    std::lock_guard guard(hiddenExports().lock);
    return hiddenExports().names.count(name) != 0;
}

bool isSystemModule(void* module) {
    // The library stays loaded while its code runs: its handle is fixed.
    static void* const self = [] {
        void* handle = ownFile().empty() ? nullptr
                                         : dlopen(ownFile().c_str(), RTLD_NOW | RTLD_NOLOAD);
        if (handle)
            dlclose(handle);
        return handle;
    }();
    return module && module == self;
}

} // namespace win32

void WINAPI CompatWin32_HideSystemExport(LPCSTR name, BOOL hidden) {
    if (!name)
        return;
    auto& exports = win32::hiddenExports();
    std::lock_guard guard(exports.lock);
    if (hidden) {
        exports.names.insert(name);
    } else {
        exports.names.erase(name);
    }
}

BOOL WINAPI IsWow64Process(HANDLE process, PBOOL wow64Process) {
    if (!wow64Process) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process != GetCurrentProcess() && GetProcessId(process) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // Every process of the machine is a 32-bit one: under WOW64 exactly when
    // the machine's Windows is 64-bit.
    std::string flag = CompatWin32_MachineSetting("windows.wow64", "false");
    *wow64Process = flag == "true" || flag == "1" || flag == "yes";
    return TRUE;
}
