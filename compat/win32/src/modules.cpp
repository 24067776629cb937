// Modules: Windows DLL names mapped to shared libraries, found beside the
// program or in the simulated system folder; data-file mappings.
#include <windows.h>
#include <win32/control.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <map>
#include <mutex>
#include <sys/mman.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/files.h"
#include "internal/modules.h"
#include "internal/names.h"
#include "internal/paths.h"
#include "internal/system_modules.h"
#include "internal/text.h"

namespace win32 {

std::string programPath() {
    char buffer[PATH_MAX];
    // readlink writes no terminating NUL, so the returned length builds the string. Any failure
    // gives an empty string.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string(buffer, size_t(length)) : std::string();
}

std::string programFolder() {
    std::string path = programPath();
    size_t slash = path.rfind('/');
    // For "/prog" the slash is at 0 and the folder is "/". When there is no slash at all,
    // including an empty path after a failed readlink, the folder is ".".
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

std::string slashed(std::string path) {
    for (char& c : path) {
        if (c == '\\')
            c = '/';
    }
    return path;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWithIgnoringCase(const std::string& text, const std::string& suffix) {
    // The size test comes first, so substr never starts beyond the end of `text`. The comparison
    // itself is left to sameName.
    return text.size() >= suffix.size() &&
           sameName(std::string_view(text).substr(text.size() - suffix.size()), suffix);
}

std::string findInFolder(const std::string& folder, const std::vector<std::string>& candidates) {
    struct stat info;
    // First pass: each candidate is tried by exact name, in candidate order, and only regular
    // files count.
    for (const auto& name : candidates) {
        std::string path = folder + "/" + name;
        if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            return path;
    }
    // Second pass, only if no exact name matched: the folder's entries are compared with sameName.
    // Here directory order decides which entry wins. The result is empty if the folder cannot be
    // opened or nothing matches.
    DIR* directory = opendir(folder.c_str());
    if (!directory)
        return std::string();
    std::string found;
    while (dirent* entry = readdir(directory)) {
        for (const auto& name : candidates) {
            if (sameName(std::string_view(entry->d_name), name)) {
                found = folder + "/" + entry->d_name;
                break;
            }
        }
        if (!found.empty())
            break;
    }
    closedir(directory);
    return found;
}

namespace {

// These are the LoadLibraryExW flags that choose folders. searchFolders does not count
// LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR as a choice, so that flag alone still gives the default
// folders.
constexpr DWORD kSearchFlags = LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                               LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR |
                               LOAD_LIBRARY_SEARCH_USER_DIRS;
// Any one of these turns a load into a read-only mapping of the file instead of a dlopen.
constexpr DWORD kDataFlags =
    LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE | LOAD_LIBRARY_AS_IMAGE_RESOURCE;

std::string systemFolder() {
    // The folder is computed once, thread-safely, on the first call, and the string is never
    // freed, so it stays valid during exit. mkdir failures, such as a folder that already exists,
    // are ignored.
    static const std::string* folder = new std::string([] {
        std::string root = CompatWin32_MachineRoot();
        mkdir((root + "/windows").c_str(), 0755);
        std::string path = root + "/windows/system32";
        mkdir(path.c_str(), 0755);
        return path;
    }());
    return *folder;
}

// The folder SetDllDirectoryW named, as given (empty: none).
struct DllDirectory {
    std::mutex lock;
    std::wstring folder;
};

DllDirectory& dllDirectory() {
    // The instance is never deleted, so SetDllDirectoryW and the loads stay usable while static
    // objects are destroyed.
    static DllDirectory* instance = new DllDirectory;
    return *instance;
}

// The DLL directory as a folder of this file system; a relative one is
// taken from the current directory, as it is at the time of the load.
std::string dllDirectoryFolder() {
    std::string folder;
    {
        std::lock_guard guard(dllDirectory().lock);
        folder = nativePath(toUtf8(dllDirectory().folder));
    }
    // An empty result means no DLL directory is set. For a relative "libs" with current directory
    // "/work", the result is "/work/libs". If getcwd fails, the result is empty and the folder is
    // skipped.
    if (folder.empty() || folder[0] == '/')
        return folder;
    char current[PATH_MAX];
    return getcwd(current, sizeof current) ? std::string(current) + "/" + folder : std::string();
}

// The folders a bare or relative name is looked for in, in order.
std::vector<std::string> searchFolders(DWORD flags) {
    DWORD search = flags & kSearchFlags;
    bool any = search & (LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                         LOAD_LIBRARY_SEARCH_DEFAULT_DIRS | LOAD_LIBRARY_SEARCH_USER_DIRS);
    // With flags 0, all three folders are searched in order: the program's folder, the DLL
    // directory, then the system folder. With only LOAD_LIBRARY_SEARCH_SYSTEM32, the system folder
    // alone is searched.
    bool defaults = !any || (search & LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
    std::vector<std::string> folders;
    if (defaults || (search & LOAD_LIBRARY_SEARCH_APPLICATION_DIR))
        folders.push_back(programFolder());
    if (defaults || (search & LOAD_LIBRARY_SEARCH_USER_DIRS)) {
        std::string folder = dllDirectoryFolder();
        if (!folder.empty())
            folders.push_back(folder);
    }
    if (defaults || (search & LOAD_LIBRARY_SEARCH_SYSTEM32))
        folders.push_back(systemFolder());
    return folders;
}

// The file names "Name.dll" may have here.
std::vector<std::string> candidatesFor(const std::string& file) {
    // "Foo.dll" gives libFoo.so, Foo.so and Foo.dll, in that order. "Foo" gives libFoo.so, Foo.so
    // and Foo. A name with another extension, such as "foo.ocx", is looked for only as given.
    if (endsWithIgnoringCase(file, ".dll")) {
        std::string stem = file.substr(0, file.size() - 4);
        return {"lib" + stem + ".so", stem + ".so", file};
    }
    if (file.find('.') == std::string::npos)
        return {"lib" + file + ".so", file + ".so", file};
    return {file};
}

// Where a module name leads with the given LoadLibraryExW flags: the file
// to load, or empty.
std::string locateModule(const std::string& name, DWORD flags = 0) {
    std::string path = nativePath(name);
    size_t slash = path.rfind('/');
    std::string file = slash == std::string::npos ? path : path.substr(slash + 1);
    // Names that end in a slash, or are "." or "..", name no file.
    if (file.empty() || file == "." || file == "..")
        return std::string();
    if (slash == std::string::npos) { // "kernel32.dll" and its kin are this library
        std::string system = systemModuleFile(file);
        if (!system.empty())
            return system;
    }
    // An absolute path searches only its own folder; "/Foo.dll" searches "/".
    if (!path.empty() && path[0] == '/')
        return findInFolder(slash == 0 ? "/" : path.substr(0, slash), candidatesFor(file));
    // A relative name with folders, such as "sub/Foo.dll", is looked for under "<folder>/sub" in
    // each search folder.
    std::string relative = slash == std::string::npos ? std::string() : "/" + path.substr(0, slash);
    for (const std::string& folder : searchFolders(flags)) {
        std::string found = findInFolder(folder + relative, candidatesFor(file));
        if (!found.empty())
            return found;
    }
    return std::string();
}

// Modules loaded as data files: read-only mappings, told apart from loaded
// libraries by the low bit of their handle.
struct DataFiles {
    std::mutex lock;
    std::map<uintptr_t, size_t> sizes; // by mapping address
};

DataFiles& dataFiles() {
    static DataFiles* instance = new DataFiles;
    return *instance;
}

bool isDataFile(HMODULE module) {
    // An mmap address is page-aligned, so its bit 0 is clear before mapDataFile sets it as the
    // tag.
    return reinterpret_cast<uintptr_t>(module) & 1;
}

HMODULE mapDataFile(const std::string& path) {
    // Every open failure is reported as ERROR_ACCESS_DENIED, whatever errno says.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    struct stat info;
    void* base = MAP_FAILED;
    size_t size = 0;
    // An empty file is never mapped and ends as ERROR_BAD_EXE_FORMAT, as do fstat and mmap
    // failures. The descriptor is closed right after mmap, because the mapping does not need it.
    if (fstat(fd, &info) == 0 && info.st_size > 0) {
        size = size_t(info.st_size);
        base = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    }
    close(fd);
    if (base == MAP_FAILED) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    std::lock_guard guard(dataFiles().lock);
    // The size is kept by untagged address for munmap and dataFileBytes.
    dataFiles().sizes[reinterpret_cast<uintptr_t>(base)] = size;
    return reinterpret_cast<HMODULE>(reinterpret_cast<uintptr_t>(base) | 1);
}

bool unmapDataFile(HMODULE module) {
    // The tag bit is cleared to recover the address. The entry is removed under the lock, and
    // munmap runs after the lock is released. An unknown handle gives false.
    uintptr_t base = reinterpret_cast<uintptr_t>(module) & ~uintptr_t(1);
    size_t size;
    {
        std::lock_guard guard(dataFiles().lock);
        auto found = dataFiles().sizes.find(base);
        if (found == dataFiles().sizes.end())
            return false;
        size = found->second;
        dataFiles().sizes.erase(found);
    }
    munmap(reinterpret_cast<void*>(base), size);
    return true;
}

HMODULE programModule() {
    // The main program's handle is opened once and never closed; FreeLibrary returns TRUE for it
    // without closing anything.
    static void* self = dlopen(nullptr, RTLD_NOW);
    return static_cast<HMODULE>(self);
}

// Loads made through LoadLibrary, per module: how many are open, and whether
// the module was told of its attach (so it is told of its detach).
struct ModuleLoads {
    // The number of LoadLibrary calls and counted GetModuleHandleExW references not yet matched by
    // FreeLibrary.
    int count = 0;
    bool notified = false;
    bool pinned = false; // stays loaded, and is not told of a detach, until the process ends
};

// Held while modules are loaded or freed and while their DllMain runs, like
// the loader lock; recursive, since a DllMain may load another module.
std::recursive_mutex& loaderLock() {
    static std::recursive_mutex lock;
    return lock;
}

std::map<void*, ModuleLoads>& moduleLoads() {
    // Keyed by dlopen handle and used only under loaderLock. The map is never freed.
    static auto* loads = new std::map<void*, ModuleLoads>;
    return *loads;
}

// The module's own exported DllMain; a dependency's one does not count.
PDLL_MAIN dllMainOf(void* module) {
    // dlsym on a handle also searches the module's dependencies. dladdr names the file that
    // defines the symbol, and the symbol counts only if that file is the module's own link-map
    // entry.
    void* symbol = dlsym(module, "DllMain");
    link_map* map = nullptr;
    Dl_info info;
    if (!symbol || dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map || !dladdr(symbol, &info) ||
        !info.dli_fname || !map->l_name || std::strcmp(info.dli_fname, map->l_name) != 0)
        return nullptr;
    return reinterpret_cast<PDLL_MAIN>(symbol);
}

} // namespace

bool dataFileBytes(HMODULE module, const unsigned char** base, size_t* size) {
    // On failure *base and *size are left untouched.
    if (!module || !isDataFile(module))
        return false;
    uintptr_t address = reinterpret_cast<uintptr_t>(module) & ~uintptr_t(1);
    std::lock_guard guard(dataFiles().lock);
    auto found = dataFiles().sizes.find(address);
    if (found == dataFiles().sizes.end())
        return false;
    *base = reinterpret_cast<const unsigned char*>(address);
    *size = found->second;
    return true;
}

bool loadedModuleImage(HMODULE module, std::string* path, uintptr_t* bias) {
    // A null module means the program. The program's link-map name is empty, so its path comes
    // from programPath. `bias` is l_addr, the link map's load bias.
    if (!module)
        module = programModule();
    if (isDataFile(module))
        return false;
    link_map* map = nullptr;
    if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map)
        return false;
    *path = map->l_name && *map->l_name ? std::string(map->l_name) : programPath();
    *bias = map->l_addr;
    return true;
}

} // namespace win32

using namespace win32;

HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE, DWORD flags) {
    if (!fileName || !*fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string path = locateModule(toUtf8(fileName), flags);
    if (path.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // Data-file loads are mapped without the loader lock and are never counted in moduleLoads.
    if (flags & kDataFlags)
        return mapDataFile(path);
    std::lock_guard lock(loaderLock());
    bool resident = false;
    // This probe tells whether the module was already in the process before this call, for example
    // as a dependency or loaded by other means. The probe's own reference is released at once. A
    // resident module is never sent DLL_PROCESS_ATTACH from here.
    if (void* mapped = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
        resident = true;
        dlclose(mapped);
    }
    // Every successful call takes one dlopen reference, which the matching FreeLibrary drops.
    void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        SetLastError(ERROR_BAD_EXE_FORMAT);
        return nullptr;
    }
    // operator[] creates the entry with count 0 on a module's first counted load.
    ModuleLoads& loads = moduleLoads()[module];
    if (loads.count++ == 0 && !resident) {
        if (PDLL_MAIN dllMain = dllMainOf(module)) {
            loads.notified = true;
            // On a refused attach, the module is told of its detach and its entry is removed, so a
            // later load starts from count 0. The reference just taken is closed and the load
            // fails.
            if (!dllMain(static_cast<HINSTANCE>(module), DLL_PROCESS_ATTACH, nullptr)) {
                dllMain(static_cast<HINSTANCE>(module), DLL_PROCESS_DETACH, nullptr);
                moduleLoads().erase(module);
                dlclose(module);
                SetLastError(ERROR_DLL_INIT_FAILED);
                return nullptr;
            }
        }
    }
    return static_cast<HMODULE>(module);
}

HMODULE WINAPI LoadLibraryW(LPCWSTR fileName) {
    return LoadLibraryExW(fileName, nullptr, 0);
}

HMODULE WINAPI LoadLibraryA(LPCSTR fileName) {
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    return LoadLibraryExW(ansiToWide(fileName).c_str(), nullptr, 0);
}

BOOL WINAPI FreeLibrary(HMODULE module) {
    if (!module) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The program module is never closed, so FreeLibrary on it always succeeds.
    if (module == programModule())
        return TRUE;
    if (isDataFile(module)) {
        if (unmapDataFile(module))
            return TRUE;
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(loaderLock());
    auto loads = moduleLoads().find(module);
    // A pinned module keeps every reference: it is neither closed nor told of a detach.
    if (loads != moduleLoads().end() && loads->second.pinned)
        return TRUE;
    // When the count reaches 0, the entry is removed first and DllMain is then told of the detach.
    // This happens before dlclose, while its code is still mapped. Handles that were never
    // counted, such as those from GetModuleHandleExW for a module not loaded through LoadLibrary,
    // skip this and are only closed.
    if (loads != moduleLoads().end() && --loads->second.count == 0) {
        bool notified = loads->second.notified;
        moduleLoads().erase(loads);
        if (notified) {
            if (PDLL_MAIN dllMain = dllMainOf(module))
                dllMain(static_cast<HINSTANCE>(module), DLL_PROCESS_DETACH, nullptr);
        }
    }
    if (dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
    // Values below 0x10000 are taken as ordinals and refused.
    if (!module || reinterpret_cast<uintptr_t>(procName) < 0x10000) { // ordinals are not kept here
        SetLastError(module ? ERROR_PROC_NOT_FOUND : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    if (isDataFile(module)) { // no code of a data file is reachable
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // A system module may hide some of its exports, and those are reported as not found.
    void* symbol = isSystemModule(module) && systemExportHidden(procName)
                       ? nullptr
                       : dlsym(module, procName);
    if (!symbol) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

namespace {

// The name is the program's own file: its full path, or its file name
// (letter case forgiven), as Windows finds the program's module by them.
bool namesProgram(const std::string& name) {
    const std::string program = programPath();
    // An exact match on the full path is accepted first.
    if (name == program)
        return true;
    const size_t slash = program.find_last_of('/');
    const std::string base = slash == std::string::npos ? program : program.substr(slash + 1);
    // A bare name matches only if it has the same length and matches ignoring ASCII case. For a
    // program "/opt/x/App", "app" matches, while "app2" and "bin/App" do not.
    return name.find_first_of("/\\") == std::string::npos && name.size() == base.size() &&
           strncasecmp(name.c_str(), base.c_str(), base.size()) == 0;
}

} // namespace

HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName) {
    if (!moduleName || namesProgram(toUtf8(moduleName)))
        return programModule();
    // Only a module that is already loaded is found; RTLD_NOLOAD never loads one.
    std::string path = locateModule(toUtf8(moduleName));
    void* module = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!module) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    dlclose(module); // no reference is taken
    return static_cast<HMODULE>(module);
}

BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module) {
    // Pinning and leaving the count unchanged cannot be combined, so that pair is refused before
    // *module is touched beyond clearing it.
    if (!module || ((flags & GET_MODULE_HANDLE_EX_FLAG_PIN) &&
                    (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT))) {
        SetLastError(ERROR_INVALID_PARAMETER);
        if (module)
            *module = nullptr;
        return FALSE;
    }
    *module = nullptr;
    // The module's file, or empty for the program itself.
    std::string path;
    if (flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) {
        Dl_info info;
        // With GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, moduleName is taken as an address and
        // dladdr names the file that holds it. An address inside the program, or in an unnamed
        // object, leaves `path` empty.
        if (!dladdr(moduleName, &info) || !info.dli_fname) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        if (info.dli_fname[0] != '\0' && programPath() != info.dli_fname)
            path = info.dli_fname;
    } else if (moduleName) {
        path = locateModule(toUtf8(moduleName));
        if (path.empty()) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
    }
    std::lock_guard lock(loaderLock());
    // Takes a reference, as LoadLibrary does.
    void* handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) {
        // A named module that is not loaded fails. A null name, or an address that led to no
        // handle, yields the program module.
        if (!(flags & GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS) && moduleName) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        // The program's own addresses belong to the program's module.
        *module = programModule();
        return TRUE;
    }
    auto loads = moduleLoads().find(handle);
    if (flags & GET_MODULE_HANDLE_EX_FLAG_PIN) {
        // The loader never unmaps it now, whatever closes follow; the
        // reference just taken is kept for good.
        if (void* pinned = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE))
            dlclose(pinned);
        // operator[] adds an entry if the module was not counted, so FreeLibrary will recognise it
        // as pinned.
        moduleLoads()[handle].pinned = true;
    } else if (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) {
        // The reference taken by the probe is dropped, so the caller's handle holds no reference.
        dlclose(handle);
    } else if (loads != moduleLoads().end()) {
        // Only modules counted by LoadLibrary have their count raised. For others, the dlopen
        // reference alone is what FreeLibrary will close.
        ++loads->second.count; // one more FreeLibrary before its detach
    }
    *module = static_cast<HMODULE>(handle);
    return TRUE;
}

// The file mapped at `address`, as /proc/self/maps names it (a full path);
// empty when no file is mapped there.
static std::string fileMappedAt(const void* address) {
    // Each line is read as start-end followed by permissions, offset, device and inode. %n records
    // where the path begins; it adds nothing to the return value, so the < 2 test covers only the
    // two addresses. Lines with no path, or with one not starting with '/' such as "[heap]", are
    // skipped.
    FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps)
        return std::string();
    const auto where = reinterpret_cast<uintptr_t>(address);
    std::string found;
    char line[4096 + 128];
    while (found.empty() && std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        int pathAt = 0;
        if (std::sscanf(line, "%lx-%lx %*s %*s %*s %*s %n", &start, &end, &pathAt) < 2 ||
            pathAt == 0 || where < start || where >= end || line[pathAt] != '/')
            continue;
        found = line + pathAt;
        while (!found.empty() && found.back() == '\n')
            found.pop_back();
    }
    std::fclose(maps);
    return found;
}

DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size) {
    std::string path;
    if (!module || module == programModule()) {
        path = programPath();
    } else if (isDataFile(module)) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    } else {
        link_map* map = nullptr;
        if (dlinfo(module, RTLD_DI_LINKMAP, &map) != 0 || !map) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        path = map->l_name && *map->l_name ? map->l_name : programPath();
        // Windows always names the module's full path. A module that another
        // loader opened by a relative name (a script's dlopen, say) has that
        // name in the link map, which the current directory no longer
        // resolves once it changes: ask the kernel which file is mapped.
        if (path[0] != '/') {
            // l_ld is the address of the module's dynamic section, which lies inside one of the
            // module's own mappings.
            std::string mapped = fileMappedAt(map->l_ld);
            if (!mapped.empty())
                path = mapped;
        }
    }
    std::wstring wide = fromUtf8(path);
    // The path is resolved before the buffer is checked, so a bad handle reports
    // ERROR_MOD_NOT_FOUND first.
    if (!fileName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // When the buffer is too small, the name is cut to size-1 characters plus NUL and `size` is
    // returned. A 10-character path with size 5 gives 4 characters and returns 5.
    if (wide.size() + 1 > size) {
        std::wmemcpy(fileName, wide.c_str(), size - 1);
        fileName[size - 1] = L'\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::wmemcpy(fileName, wide.c_str(), wide.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return DWORD(wide.size());
}

HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName) {
    return moduleName ? GetModuleHandleW(ansiToWide(moduleName).c_str()) : GetModuleHandleW(nullptr);
}

DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size) {
    // Converting through a large wide buffer means the ANSI result obeys the same truncation rule,
    // counted in bytes.
    std::wstring wide(32768, L'\0');
    const DWORD length = GetModuleFileNameW(module, wide.data(), DWORD(wide.size()));
    if (length == 0)
        return 0;
    const std::string ansi = wideToAnsi(std::wstring_view(wide.data(), length));
    if (!fileName || size == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (ansi.size() + 1 > size) {
        std::memcpy(fileName, ansi.data(), size - 1);
        fileName[size - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    std::memcpy(fileName, ansi.c_str(), ansi.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return DWORD(ansi.size());
}

BOOL WINAPI SetDllDirectoryW(LPCWSTR pathName) {
    std::lock_guard guard(dllDirectory().lock);
    // A null name clears the setting. The name is stored as given and resolved at each load.
    dllDirectory().folder = pathName ? pathName : L"";
    return TRUE;
}

DWORD WINAPI GetDllDirectoryW(DWORD size, LPWSTR buffer) {
    std::wstring folder;
    {
        std::lock_guard guard(dllDirectory().lock);
        folder = dllDirectory().folder;
    }
    // With no buffer, or one too small, the function returns the size needed including the NUL and
    // clears the first character if it can. For "libs" and size 4 it returns 5.
    if (!buffer || folder.size() + 1 > size) {
        if (buffer && size > 0)
            buffer[0] = L'\0';
        return DWORD(folder.size() + 1);
    }
    std::wmemcpy(buffer, folder.c_str(), folder.size() + 1);
    SetLastError(ERROR_SUCCESS);
    return DWORD(folder.size());
}

UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size) {
    // The first call creates the folder. A short or missing buffer returns the size needed
    // including the NUL, and the last error is not set either way.
    std::wstring wide = fromUtf8(systemFolder());
    if (!buffer || wide.size() + 1 > size)
        return UINT(wide.size() + 1);
    std::wmemcpy(buffer, wide.c_str(), wide.size() + 1);
    return UINT(wide.size());
}
