// Popup menus of this process, the simulated cursor and the taskbar's
// re-creation. Tracking a menu shows nothing: the test chooses the item, in
// this process or, for a program it does not run itself, through the
// machine (the user at the machine's screen: "desktop/menu-choice.txt" and
// "desktop/last-menu.txt" below the machine root).
#include <windows.h>
#include <shellapi.h>

#include <win32/control.h>

#include "internal/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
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

namespace {

std::string desktopFile(const char* name) {
    const std::string root = CompatWin32_MachineRoot();
    return root.empty() ? std::string() : root + "/desktop/" + name;
}

// The path of a file of the machine's screen to write, its folder made.
std::string writableDesktopFile(const char* name) {
    const std::string path = desktopFile(name);
    if (!path.empty())
        CreateDirectoryW(win32::fromUtf8(desktopFile("")).c_str(), nullptr);
    return path;
}

// The machine's choice of an item by its text, taken: used once.
std::wstring takeMachineMenuChoice() {
    const std::string path = desktopFile("menu-choice.txt");
    if (path.empty())
        return std::wstring();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::wstring();
    std::stringstream text;
    text << in.rdbuf();
    in.close();
    if (std::remove(path.c_str()) != 0)
        return std::wstring(); // another process took it
    return win32::fromUtf8(text.str());
}

// The tracked menu for the machine: "<id> <flags> <text>" per item.
void recordMachineMenu(const std::vector<MenuItem>& items) {
    const std::string path = writableDesktopFile("last-menu.txt");
    if (path.empty())
        return;
    const std::string temporary = path + "." + std::to_string(GetCurrentProcessId());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        if (!out)
            return;
        for (const MenuItem& item : items)
            out << item.id << " " << item.flags << " " << win32::toUtf8(item.text) << "\n";
    }
    std::rename(temporary.c_str(), path.c_str());
}

} // namespace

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
        UINT chosen = table.chosen;
        table.chosen = 0;
        if (!chosen) {
            const std::wstring text = takeMachineMenuChoice();
            for (const MenuItem& candidate : *items) {
                if (!text.empty() && candidate.text == text && !(candidate.flags & MF_SEPARATOR))
                    chosen = candidate.id;
            }
        }
        MenuItem* item = chosen ? findItem(*items, chosen, MF_BYCOMMAND) : nullptr;
        if (item && !(item->flags & (MF_GRAYED | MF_DISABLED)))
            picked = chosen;
        recordMachineMenu(*items);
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

BOOL CompatWin32_ChooseMenuItemOnMachine(LPCWSTR text) {
    const std::string path = writableDesktopFile("menu-choice.txt");
    if (path.empty())
        return FALSE;
    if (!text) {
        std::remove(path.c_str());
        return TRUE;
    }
    const std::string temporary = path + "." + std::to_string(GetCurrentProcessId());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << win32::toUtf8(text);
        if (!out.flush())
            return FALSE;
    }
    return std::rename(temporary.c_str(), path.c_str()) == 0;
}

int CompatWin32_LastMachineMenu(char* buffer, int size) {
    const std::string path = desktopFile("last-menu.txt");
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in)
        return 0;
    std::stringstream text;
    text << in.rdbuf();
    const std::string lines = text.str();
    if (buffer && size > 0) {
        const size_t count = std::min(lines.size(), static_cast<size_t>(size - 1));
        std::memcpy(buffer, lines.data(), count);
        buffer[count] = '\0';
    }
    return static_cast<int>(lines.size());
}
