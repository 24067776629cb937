// Popup menus of this process, the simulated cursor and the taskbar's
// re-creation. Tracking a menu shows nothing: the test chooses the item.
#include <windows.h>
#include <shellapi.h>

#include <win32/control.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct MenuItem {
    UINT id = 0;
    UINT flags = 0; // MF_GRAYED, MF_DISABLED, MF_CHECKED, MF_SEPARATOR
    std::wstring text;
};

struct MenuTable {
    std::mutex lock;
    std::map<HMENU, std::vector<MenuItem>> menus;
    uintptr_t next = 0x10000;
    UINT chosen = 0;
    COMPAT_MENU_TRACK lastTrack{};
    POINT cursor{0, 0};
};

MenuTable& menuTable() {
    static MenuTable* table = new MenuTable;
    return *table;
}

constexpr UINT kItemStateFlags = MF_GRAYED | MF_DISABLED | MF_CHECKED | MF_SEPARATOR;

// The menu's items, or null (error set). Call with the table locked.
std::vector<MenuItem>* menuItems(MenuTable& table, HMENU menu) {
    auto found = table.menus.find(menu);
    if (found == table.menus.end()) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return nullptr;
    }
    return &found->second;
}

MenuItem* findItem(std::vector<MenuItem>& items, UINT which, UINT flags) {
    if (flags & MF_BYPOSITION)
        return which < items.size() ? &items[which] : nullptr;
    auto found = std::find_if(items.begin(), items.end(), [which](const MenuItem& item) {
        return !(item.flags & MF_SEPARATOR) && item.id == which;
    });
    return found == items.end() ? nullptr : &*found;
}

// Runs `use` on the item of a menu (by command or position) with the table
// locked; `missing` when there is no such menu or item.
template <typename Result, typename Use>
Result withMenuItem(HMENU menu, UINT which, UINT flags, Result missing, Use use) {
    MenuTable& table = menuTable();
    std::lock_guard<std::mutex> guard(table.lock);
    std::vector<MenuItem>* items = menuItems(table, menu);
    MenuItem* item = items ? findItem(*items, which, flags) : nullptr;
    return item ? use(*item) : missing;
}

} // namespace

HMENU WINAPI CreatePopupMenu(void) {
    MenuTable& table = menuTable();
    std::lock_guard<std::mutex> guard(table.lock);
    HMENU menu = reinterpret_cast<HMENU>(table.next);
    table.next += 4;
    table.menus[menu];
    return menu;
}

BOOL WINAPI DestroyMenu(HMENU hMenu) {
    MenuTable& table = menuTable();
    std::lock_guard<std::mutex> guard(table.lock);
    if (!table.menus.erase(hMenu)) {
        SetLastError(ERROR_INVALID_MENU_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI AppendMenuW(HMENU hMenu, UINT uFlags, UINT_PTR uIDNewItem, LPCWSTR lpNewItem) {
    MenuTable& table = menuTable();
    std::lock_guard<std::mutex> guard(table.lock);
    std::vector<MenuItem>* items = menuItems(table, hMenu);
    if (!items)
        return FALSE;
    MenuItem item;
    item.flags = uFlags & kItemStateFlags;
    if (!(uFlags & MF_SEPARATOR)) {
        item.id = static_cast<UINT>(uIDNewItem);
        if (lpNewItem)
            item.text = lpNewItem;
    }
    items->push_back(std::move(item));
    return TRUE;
}

DWORD WINAPI CheckMenuItem(HMENU hMenu, UINT uIDCheckItem, UINT uCheck) {
    return withMenuItem(hMenu, uIDCheckItem, uCheck, static_cast<DWORD>(-1),
                        [uCheck](MenuItem& item) -> DWORD {
                            const DWORD previous = item.flags & MF_CHECKED;
                            item.flags = (item.flags & ~UINT(MF_CHECKED)) | (uCheck & MF_CHECKED);
                            return previous;
                        });
}

UINT WINAPI GetMenuState(HMENU hMenu, UINT uId, UINT uFlags) {
    return withMenuItem(hMenu, uId, uFlags, static_cast<UINT>(-1),
                        [](MenuItem& item) { return item.flags; });
}

int WINAPI GetMenuItemCount(HMENU hMenu) {
    MenuTable& table = menuTable();
    std::lock_guard<std::mutex> guard(table.lock);
    std::vector<MenuItem>* items = menuItems(table, hMenu);
    return items ? static_cast<int>(items->size()) : -1;
}

BOOL WINAPI TrackPopupMenu(HMENU hMenu, UINT uFlags, int x, int y, int, HWND hWnd, const RECT*) {
    UINT picked = 0;
    {
        MenuTable& table = menuTable();
        std::lock_guard<std::mutex> guard(table.lock);
        std::vector<MenuItem>* items = menuItems(table, hMenu);
        if (!items)
            return FALSE;
        if (!IsWindow(hWnd)) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        const UINT chosen = table.chosen;
        table.chosen = 0;
        MenuItem* item = chosen ? findItem(*items, chosen, MF_BYCOMMAND) : nullptr;
        if (item && !(item->flags & (MF_GRAYED | MF_DISABLED)))
            picked = chosen;
        const UINT count = table.lastTrack.count + 1;
        table.lastTrack = {hMenu, hWnd, x, y, uFlags, count};
    }
    if (uFlags & TPM_RETURNCMD)
        return static_cast<BOOL>(picked);
    if (picked)
        PostMessageW(hWnd, WM_COMMAND, MAKEWPARAM(picked, 0), 0);
    return TRUE;
}

BOOL WINAPI GetCursorPos(LPPOINT lpPoint) {
    if (!lpPoint) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    MenuTable& table = menuTable();
    std::lock_guard<std::mutex> guard(table.lock);
    *lpPoint = table.cursor;
    return TRUE;
}

void CompatWin32_ChooseMenuItem(UINT id) {
    MenuTable& table = menuTable();
    std::lock_guard<std::mutex> guard(table.lock);
    table.chosen = id;
}

BOOL CompatWin32_GetMenuItem(HMENU menu, UINT position, COMPAT_MENU_ITEM* item) {
    MenuTable& table = menuTable();
    std::lock_guard<std::mutex> guard(table.lock);
    std::vector<MenuItem>* items = menuItems(table, menu);
    if (!items || position >= items->size() || !item)
        return FALSE;
    const MenuItem& found = (*items)[position];
    item->id = found.id;
    item->flags = found.flags;
    const size_t length = std::min(found.text.size(), sizeof item->text / sizeof item->text[0] - 1);
    std::copy_n(found.text.begin(), length, item->text);
    item->text[length] = L'\0';
    return TRUE;
}

BOOL CompatWin32_LastTrackedMenu(COMPAT_MENU_TRACK* track) {
    MenuTable& table = menuTable();
    std::lock_guard<std::mutex> guard(table.lock);
    if (!track || table.lastTrack.count == 0)
        return FALSE;
    *track = table.lastTrack;
    return TRUE;
}

void CompatWin32_SetCursorPos(int x, int y) {
    MenuTable& table = menuTable();
    std::lock_guard<std::mutex> guard(table.lock);
    table.cursor = {x, y};
}
