// Icons: handles that remember the module, resource and size they were made
// from.
#include <windows.h>

#include <win32/control.h>

#include <cwchar>
#include <cwctype>
#include <map>
#include <mutex>
#include <string>
#include <tuple>

namespace win32 {
namespace {

struct IconRecord {
    COMPAT_ICON_INFO info{};
};

// `icons` holds a record for every handle handed out. `shared` maps a module, name and size to one
// handle, so repeated LR_SHARED loads return the same value.
struct IconTable {
    std::mutex lock;
    std::map<HICON, IconRecord> icons;
    // Shared icons by module, name and size.
    std::map<std::tuple<HMODULE, std::wstring, int, int>, HICON> shared;
    // Handle values count up by 4 and are never reused.
    uintptr_t next = 0x2C000;
};

IconTable& iconTable() {
    static IconTable* table = new IconTable;
    return *table;
}

std::wstring iconKey(LPCWSTR name) {
    // Integer resources become "#" and the number, for example 101 gives "#101". String names are
    // upper-cased, so names that differ only in case share a key.
    if (IS_INTRESOURCE(name))
        return L"#" + std::to_wstring(reinterpret_cast<uintptr_t>(name));
    std::wstring key = name;
    for (wchar_t& c : key)
        c = wchar_t(std::towupper(wint_t(c)));
    return key;
}

} // namespace
} // namespace win32

using namespace win32;

WIN32_API HANDLE WINAPI LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy,
                                   UINT flags) {
    if (type != IMAGE_ICON || !name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // FindResourceW sets the error that tells what is missing.
    if (!FindResourceW(module, name, RT_GROUP_ICON))
        return nullptr;
    // A size of zero or less falls back to the system icon size.
    int width = cx > 0 ? cx : GetSystemMetrics(SM_CXICON);
    int height = cy > 0 ? cy : GetSystemMetrics(SM_CYICON);
    bool shared = (flags & LR_SHARED) != 0;
    auto& t = iconTable();
    std::lock_guard guard(t.lock);
    auto key = std::make_tuple(module, iconKey(name), width, height);
    // A load without LR_SHARED always makes a new handle and never enters the shared map.
    if (shared) {
        auto found = t.shared.find(key);
        if (found != t.shared.end())
            return found->second;
    }
    HICON icon = reinterpret_cast<HICON>(t.next);
    t.next += 4;
    COMPAT_ICON_INFO& info = t.icons[icon].info;
    info.module = module;
    if (IS_INTRESOURCE(name))
        info.id = WORD(reinterpret_cast<uintptr_t>(name));
    else
        std::wcsncpy(info.name, name, sizeof info.name / sizeof info.name[0] - 1);
    info.width = width;
    info.height = height;
    info.shared = shared ? TRUE : FALSE;
    if (shared)
        t.shared[key] = icon;
    return icon;
}

WIN32_API HICON WINAPI LoadIconW(HINSTANCE module, LPCWSTR name) {
    return static_cast<HICON>(LoadImageW(module, name, IMAGE_ICON, 0, 0, LR_SHARED));
}

WIN32_API BOOL WINAPI DestroyIcon(HICON icon) {
    auto& t = iconTable();
    std::lock_guard guard(t.lock);
    auto found = t.icons.find(icon);
    if (found == t.icons.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // A shared icon keeps its record so later shared loads can return it. The call still reports
    // success.
    if (!found->second.info.shared)
        t.icons.erase(found);
    return TRUE;
}

WIN32_API BOOL CompatWin32_GetIconInfo(HICON icon, COMPAT_ICON_INFO* info) {
    auto& t = iconTable();
    std::lock_guard guard(t.lock);
    auto found = t.icons.find(icon);
    // The record is copied out while the table lock is held.
    if (!info || found == t.icons.end())
        return FALSE;
    *info = found->second.info;
    return TRUE;
}
