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

struct IconTable {
    std::mutex lock;
    std::map<HICON, IconRecord> icons;
    // Shared icons by module, name and size.
    std::map<std::tuple<HMODULE, std::wstring, int, int>, HICON> shared;
    uintptr_t next = 0x2C000;
};

IconTable& iconTable() {
    static IconTable* table = new IconTable;
    return *table;
}

std::wstring iconKey(LPCWSTR name) {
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

namespace {

// A record for `module`'s icon `name` at this size; with `shared`, the one
// made before for the same icon. `system` marks the system's own icons,
// which no module holds.
HICON recordIcon(HMODULE module, LPCWSTR name, int width, int height, bool shared, bool system) {
    auto& t = iconTable();
    std::lock_guard guard(t.lock);
    auto key = std::make_tuple(module, (system ? L"system " : L"") + iconKey(name), width, height);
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

} // namespace

WIN32_API HANDLE WINAPI LoadImageW(HINSTANCE module, LPCWSTR name, UINT type, int cx, int cy,
                                   UINT flags) {
    if (type != IMAGE_ICON || !name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    // FindResourceW sets the error that tells what is missing.
    if (!FindResourceW(module, name, RT_GROUP_ICON))
        return nullptr;
    return recordIcon(module, name, cx > 0 ? cx : GetSystemMetrics(SM_CXICON),
                      cy > 0 ? cy : GetSystemMetrics(SM_CYICON), (flags & LR_SHARED) != 0, false);
}

WIN32_API HICON WINAPI LoadIconW(HINSTANCE module, LPCWSTR name) {
    if (!module && name == IDI_APPLICATION)
        return recordIcon(nullptr, name, GetSystemMetrics(SM_CXICON), GetSystemMetrics(SM_CYICON),
                          true, true);
    return static_cast<HICON>(LoadImageW(module, name, IMAGE_ICON, 0, 0, LR_SHARED));
}

WIN32_API HCURSOR WINAPI LoadCursorW(HINSTANCE module, LPCWSTR name) {
    static struct HCURSOR__ arrow;
    if (module || name != IDC_ARROW) {
        SetLastError(ERROR_RESOURCE_NAME_NOT_FOUND);
        return nullptr;
    }
    return &arrow;
}

WIN32_API BOOL WINAPI DestroyIcon(HICON icon) {
    auto& t = iconTable();
    std::lock_guard guard(t.lock);
    auto found = t.icons.find(icon);
    if (found == t.icons.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (!found->second.info.shared)
        t.icons.erase(found);
    return TRUE;
}

WIN32_API BOOL CompatWin32_GetIconInfo(HICON icon, COMPAT_ICON_INFO* info) {
    auto& t = iconTable();
    std::lock_guard guard(t.lock);
    auto found = t.icons.find(icon);
    if (!info || found == t.icons.end())
        return FALSE;
    *info = found->second.info;
    return TRUE;
}
