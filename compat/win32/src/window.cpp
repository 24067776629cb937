// Window classes and windows of this process: creation, destruction, lookup
// (also of other processes' windows), text and simulated visual state.
#include "messaging_internal.h"

#include <win32/control.h>

#include "internal/names.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>

namespace win32msg {
namespace {

struct WindowClass {
    std::wstring name;
    ATOM atom = 0;
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
};

struct WindowTable {
    std::mutex mutex;
    // Ordered by handle, which is creation order within the process.
    std::map<HWND, std::shared_ptr<Window>> windows;
    std::map<std::wstring, WindowClass> classes; // by lower-cased name
    ATOM nextAtom = 0xC000;
    UINT failCreations = 0;
    DWORD failError = 0;
    HWND focus = nullptr;
};

WindowTable& table() {
    static WindowTable* t = new WindowTable;
    return *t;
}

bool sameText(const std::wstring& a, const wchar_t* b) {
    return win32::sameName(a, b);
}

// Call with the table locked.
const WindowClass* findClass(WindowTable& t, LPCWSTR name) {
    if (!name)
        return nullptr;
    if (IS_INTRESOURCE(name)) {
        ATOM atom = static_cast<ATOM>(reinterpret_cast<ULONG_PTR>(name));
        for (auto& [key, c] : t.classes)
            if (c.atom == atom)
                return &c;
        return nullptr;
    }
    auto it = t.classes.find(win32::nameKey(name));
    return it == t.classes.end() ? nullptr : &it->second;
}

WindowKind kindOf(const Window& w) {
    if (!w.parent)
        return WindowKind::TopLevel;
    if (w.parent == HWND_MESSAGE)
        return WindowKind::MessageOnly;
    return WindowKind::Child;
}

void fillInfo(const Window& w, WindowInfo* info) {
    info->hwnd = w.hwnd;
    info->pid = static_cast<DWORD>(getpid());
    info->tid = w.tid;
    info->kind = kindOf(w);
    info->className = w.className;
    info->title = w.title;
    info->state = w.state;
}

// Removes a window from the table (and its parent's child list); returns it.
std::shared_ptr<Window> unlink(WindowTable& t, HWND hwnd) {
    auto it = t.windows.find(hwnd);
    if (it == t.windows.end())
        return nullptr;
    auto w = it->second;
    t.windows.erase(it);
    if (w->parent && w->parent != HWND_MESSAGE) {
        auto p = t.windows.find(w->parent);
        if (p != t.windows.end())
            std::erase(p->second->children, hwnd);
    }
    if (t.focus == hwnd)
        t.focus = nullptr;
    return w;
}

// Class atoms are local to the process that registered the class.
bool matches(const WindowInfo& info, const std::wstring* cls, bool byAtom, LPCWSTR title) {
    if (cls && (!sameText(info.className, cls->c_str()) || (byAtom && info.pid != DWORD(getpid()))))
        return false;
    return !title || sameText(info.title, title);
}

// Runs `op` on a window's simulated state, here or in its process; 0 when
// there is no such window.
LRESULT stateCall(HWND hwnd, StateOp op, int arg) {
    DWORD error = 0;
    LRESULT r = 0;
    if (isLocalHwnd(hwnd)) {
        r = applyStateOp(hwnd, op, arg, &error);
        if (!error)
            return r;
    } else if (hwnd && remoteStateOp(hwnd, op, arg, &r, &error)) {
        return r;
    }
    setLastError(error ? error : ERROR_INVALID_WINDOW_HANDLE);
    return 0;
}

// What the window table knows of a window, or the window itself when it is
// this process's: never waits for another process.
bool identify(HWND hwnd, WindowInfo* info) {
    if (!hwnd)
        return false;
    if (isLocalHwnd(hwnd))
        return describeLocal(hwnd, info);
    TableQuery q;
    q.hwnd = hwnd;
    auto found = tableFind(q);
    if (found.empty())
        return false;
    *info = std::move(found.front());
    return true;
}

// The same with the texts whole: a text the table keeps cut is asked of the
// window's process.
bool identifyWhole(HWND hwnd, WindowInfo* info) {
    if (!identify(hwnd, info))
        return false;
    return !(info->classCut || info->titleCut) || describeRemote(hwnd, info);
}

// A window with its simulated state, which only its process knows.
bool describe(HWND hwnd, WindowInfo* info) {
    if (!hwnd)
        return false;
    return isLocalHwnd(hwnd) ? describeLocal(hwnd, info) : describeRemote(hwnd, info);
}

} // namespace

bool isLocalHwnd(HWND hwnd) {
    return findWindow(hwnd) != nullptr;
}

std::shared_ptr<Window> findWindow(HWND hwnd) {
    if (!hwnd)
        return nullptr;
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.windows.find(hwnd);
    return it == t.windows.end() ? nullptr : it->second;
}

bool describeLocal(HWND hwnd, WindowInfo* info) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.windows.find(hwnd);
    if (it == t.windows.end())
        return false;
    fillInfo(*it->second, info);
    return true;
}

void dropThreadWindows(DWORD tid) {
    std::vector<std::shared_ptr<Window>> gone;
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        std::vector<HWND> mine;
        for (auto& [h, w] : t.windows)
            if (w->tid == tid)
                mine.push_back(h);
        for (HWND h : mine)
            gone.push_back(unlink(t, h));
    }
    for (auto& w : gone)
        tableWithdraw(w->hwnd);
}

LRESULT callProc(const std::shared_ptr<Window>& w, UINT message, WPARAM wParam, LPARAM lParam) {
    return w->proc(w->hwnd, message, wParam, lParam);
}

LRESULT applyStateOp(HWND hwnd, StateOp op, int arg, DWORD* error) {
    auto& t = table();
    std::unique_lock lock(t.mutex);
    auto it = t.windows.find(hwnd);
    if (it == t.windows.end()) {
        *error = ERROR_INVALID_WINDOW_HANDLE;
        return 0;
    }
    COMPAT_WINDOW_STATE& s = it->second->state;
    switch (op) {
    case StateOp::Show: {
        BOOL wasVisible = s.visible;
        switch (arg) {
        case SW_HIDE:
            s.visible = FALSE;
            break;
        case SW_SHOWMINIMIZED:
        case SW_MINIMIZE:
        case SW_SHOWMINNOACTIVE:
        case SW_FORCEMINIMIZE:
            s.visible = TRUE;
            s.iconic = TRUE;
            break;
        case SW_SHOWNORMAL:
        case SW_SHOWMAXIMIZED:
        case SW_RESTORE:
        case SW_SHOWDEFAULT:
            s.visible = TRUE;
            s.iconic = FALSE;
            break;
        default:
            s.visible = TRUE;
            break;
        }
        s.lastShowCommand = arg;
        ++s.showCount;
        return wasVisible;
    }
    case StateOp::SetForeground:
        ++s.foregroundCount;
        lock.unlock();
        setForegroundRecord(hwnd);
        return TRUE;
    case StateOp::BringToTop:
        ++s.bringToTopCount;
        return TRUE;
    case StateOp::SetFocus: {
        ++s.focusCount;
        HWND previous = t.focus;
        t.focus = hwnd;
        return reinterpret_cast<LRESULT>(previous);
    }
    }
    *error = ERROR_INVALID_PARAMETER;
    return 0;
}

} // namespace win32msg

using namespace win32msg;

WIN32_API ATOM RegisterClassExW(const WNDCLASSEXW* wc) {
    // 48 is the structure's size in the 32-bit layout the product was written for.
    if (!wc || (wc->cbSize != sizeof(WNDCLASSEXW) && wc->cbSize != 48) || !wc->lpfnWndProc ||
        !wc->lpszClassName || IS_INTRESOURCE(wc->lpszClassName) || !*wc->lpszClassName) {
        setLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto key = win32::nameKey(wc->lpszClassName);
    if (t.classes.count(key)) {
        setLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    WindowClass c{wc->lpszClassName, t.nextAtom++, wc->lpfnWndProc, wc->hInstance};
    t.classes.emplace(key, c);
    return c.atom;
}

WIN32_API BOOL UnregisterClassW(LPCWSTR lpClassName, HINSTANCE) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    const WindowClass* c = findClass(t, lpClassName);
    if (!c) {
        setLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    for (auto& [h, w] : t.windows) {
        if (w->atom == c->atom) {
            setLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    }
    t.classes.erase(win32::nameKey(c->name));
    return TRUE;
}

WIN32_API HWND CreateWindowExW(DWORD dwExStyle, LPCWSTR lpClassName, LPCWSTR lpWindowName,
                               DWORD dwStyle, int X, int Y, int nWidth, int nHeight,
                               HWND hWndParent, HMENU hMenu, HINSTANCE hInstance, LPVOID lpParam) {
    auto queue = currentQueue();
    auto w = std::make_shared<Window>();
    HWND hwnd = allocateHwnd();
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        if (t.failCreations > 0) {
            --t.failCreations;
            setLastError(t.failError);
            return nullptr;
        }
        const WindowClass* c = findClass(t, lpClassName);
        if (!c) {
            setLastError(ERROR_CANNOT_FIND_WND_CLASS);
            return nullptr;
        }
        std::shared_ptr<Window> parent;
        if (hWndParent && hWndParent != HWND_MESSAGE) {
            auto p = t.windows.find(hWndParent);
            if (p == t.windows.end() || p->second->destroying) {
                setLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            parent = p->second;
        } else if (!hWndParent && (dwStyle & WS_CHILD)) {
            setLastError(ERROR_TLW_WITH_WSCHILD);
            return nullptr;
        }
        w->hwnd = hwnd;
        w->tid = queue->tid;
        w->queue = queue;
        w->proc = c->proc;
        w->className = c->name;
        w->atom = c->atom;
        w->parent = hWndParent;
        w->style = dwStyle;
        w->exStyle = dwExStyle;
        if (dwStyle & WS_CHILD)
            w->id = int(reinterpret_cast<INT_PTR>(hMenu));
        w->title = lpWindowName ? lpWindowName : L"";
        w->state.visible = (dwStyle & WS_VISIBLE) ? TRUE : FALSE;
        w->state.iconic = (dwStyle & WS_MINIMIZE) ? TRUE : FALSE;
        w->state.lastShowCommand = -1;
        w->state.topmost = (dwExStyle & WS_EX_TOPMOST) ? TRUE : FALSE;
        int left = X == CW_USEDEFAULT ? 0 : X, top = X == CW_USEDEFAULT ? 0 : Y;
        int width = nWidth == CW_USEDEFAULT ? 0 : nWidth,
            height = nWidth == CW_USEDEFAULT ? 0 : nHeight;
        w->state.rect = RECT{left, top, left + width, top + height};
        if (parent)
            parent->children.push_back(hwnd);
        t.windows.emplace(w->hwnd, w);
    }
    CREATESTRUCTW cs{lpParam,
                     hInstance,
                     hMenu,
                     hWndParent,
                     nHeight,
                     nWidth,
                     Y,
                     X,
                     static_cast<LONG>(dwStyle),
                     lpWindowName,
                     lpClassName,
                     dwExStyle};
    if (!callProc(w, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs))) {
        callProc(w, WM_NCDESTROY, 0, 0);
        std::lock_guard lock(table().mutex);
        unlink(table(), w->hwnd);
        return nullptr;
    }
    if (callProc(w, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
        DestroyWindow(w->hwnd);
        return nullptr;
    }
    if (!IsWindow(w->hwnd))
        return nullptr; // destroyed while being created
    // Listed for other processes (with its title as it is now) once it can
    // be reached.
    if (kindOf(*w) != WindowKind::Child && startServing()) {
        std::lock_guard lock(table().mutex);
        tablePublish(w->hwnd, w->tid, kindOf(*w), w->className, w->title);
    }
    return w->hwnd;
}

WIN32_API BOOL DestroyWindow(HWND hWnd) {
    auto w = findWindow(hWnd);
    if (!w) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (w->tid != currentThreadId()) {
        setLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    std::vector<HWND> children;
    {
        std::lock_guard lock(table().mutex);
        if (w->destroying)
            return TRUE;
        w->destroying = true;
        children = w->children;
    }
    if (kindOf(*w) != WindowKind::Child)
        tableWithdraw(hWnd);
    callProc(w, WM_DESTROY, 0, 0);
    for (HWND child : children)
        DestroyWindow(child);
    callProc(w, WM_NCDESTROY, 0, 0);
    {
        std::lock_guard lock(table().mutex);
        unlink(table(), hWnd);
    }
    {
        std::lock_guard lock(w->queue->mutex);
        std::erase_if(w->queue->posted, [&](const MSG& m) { return m.hwnd == hWnd; });
    }
    return TRUE;
}

WIN32_API LRESULT DefWindowProcW(HWND hWnd, UINT Msg, WPARAM wParam, LPARAM lParam) {
    switch (Msg) {
    case WM_NCCREATE:
        return TRUE;
    case WM_CLOSE:
        DestroyWindow(hWnd);
        return 0;
    case WM_SETTEXT:
        return SetWindowTextW(hWnd, reinterpret_cast<LPCWSTR>(lParam));
    case WM_GETTEXT:
        return GetWindowTextW(hWnd, reinterpret_cast<LPWSTR>(lParam), static_cast<int>(wParam));
    case WM_GETTEXTLENGTH:
        return GetWindowTextLengthW(hWnd);
    case WM_SETICON:
    case WM_GETICON: {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        auto it = t.windows.find(hWnd);
        if (it == t.windows.end())
            return 0;
        COMPAT_WINDOW_STATE& s = it->second->state;
        HICON& slot = wParam == ICON_BIG ? s.bigIcon : s.smallIcon;
        HICON previous = slot;
        if (Msg == WM_SETICON)
            slot = reinterpret_cast<HICON>(lParam);
        return reinterpret_cast<LRESULT>(previous);
    }
    default:
        return 0;
    }
}

WIN32_API BOOL IsWindow(HWND hWnd) {
    WindowInfo info;
    return identify(hWnd, &info) ? TRUE : FALSE;
}

WIN32_API DWORD GetWindowThreadProcessId(HWND hWnd, LPDWORD lpdwProcessId) {
    WindowInfo info;
    if (!identify(hWnd, &info)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (lpdwProcessId)
        *lpdwProcessId = info.pid;
    return info.tid;
}

WIN32_API HWND GetDesktopWindow(void) {
    // Odd: window handles of the machine are even.
    return reinterpret_cast<HWND>(static_cast<uintptr_t>(0x10001));
}

WIN32_API HWND GetParent(HWND hWnd) {
    auto w = findWindow(hWnd);
    if (!w) {
        if (!IsWindow(hWnd))
            setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return kindOf(*w) == WindowKind::Child ? w->parent : nullptr;
}

WIN32_API BOOL IsChild(HWND hWndParent, HWND hWnd) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    for (;;) {
        auto it = t.windows.find(hWnd);
        if (it == t.windows.end() || kindOf(*it->second) != WindowKind::Child)
            return FALSE;
        hWnd = it->second->parent;
        if (hWnd == hWndParent)
            return TRUE;
    }
}

WIN32_API BOOL SetWindowTextW(HWND hWnd, LPCWSTR lpString) {
    auto w = findWindow(hWnd);
    if (!w) {
        setLastError(IsWindow(hWnd) ? ERROR_ACCESS_DENIED : ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(table().mutex);
    w->title = lpString ? lpString : L"";
    if (kindOf(*w) != WindowKind::Child)
        tableRetitle(hWnd, w->title);
    return TRUE;
}

namespace {
int copyOut(const std::wstring& s, LPWSTR buffer, int size) {
    if (!buffer || size <= 0)
        return 0;
    int n = std::min(static_cast<int>(s.size()), size - 1);
    std::copy_n(s.data(), n, buffer);
    buffer[n] = L'\0';
    return n;
}
} // namespace

// Another process's window text is the one the table keeps, as Windows
// keeps it: its window procedure is not asked.
WIN32_API int GetWindowTextW(HWND hWnd, LPWSTR lpString, int nMaxCount) {
    WindowInfo info;
    if (!identifyWhole(hWnd, &info)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        if (lpString && nMaxCount > 0)
            *lpString = L'\0';
        return 0;
    }
    return copyOut(info.title, lpString, nMaxCount);
}

WIN32_API int GetWindowTextLengthW(HWND hWnd) {
    WindowInfo info;
    if (!identifyWhole(hWnd, &info)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return static_cast<int>(info.title.size());
}

WIN32_API int GetClassNameW(HWND hWnd, LPWSTR lpClassName, int nMaxCount) {
    WindowInfo info;
    if (!identifyWhole(hWnd, &info)) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return copyOut(info.className, lpClassName, nMaxCount);
}

WIN32_API HWND FindWindowW(LPCWSTR lpClassName, LPCWSTR lpWindowName) {
    return FindWindowExW(nullptr, nullptr, lpClassName, lpWindowName);
}

WIN32_API HWND FindWindowExW(HWND hWndParent, HWND hWndChildAfter, LPCWSTR lpszClass,
                             LPCWSTR lpszWindow) {
    WindowKind kind = !hWndParent                  ? WindowKind::TopLevel
                      : hWndParent == HWND_MESSAGE ? WindowKind::MessageOnly
                                                   : WindowKind::Child;
    std::wstring className;
    bool byAtom = lpszClass && IS_INTRESOURCE(lpszClass);
    std::vector<WindowInfo> local;
    {
        auto& t = table();
        std::lock_guard lock(t.mutex);
        if (byAtom) {
            const WindowClass* c = findClass(t, lpszClass);
            if (!c)
                return nullptr;
            className = c->name;
        } else if (lpszClass) {
            className = lpszClass;
        }
        if (kind == WindowKind::Child) {
            auto p = t.windows.find(hWndParent);
            if (p == t.windows.end()) {
                setLastError(ERROR_INVALID_WINDOW_HANDLE);
                return nullptr;
            }
            for (HWND h : p->second->children) {
                auto c = t.windows.find(h);
                if (c != t.windows.end())
                    fillInfo(*c->second, &local.emplace_back());
            }
        } else {
            for (auto& [h, w] : t.windows)
                if (kindOf(*w) == kind && !w->destroying)
                    fillInfo(*w, &local.emplace_back());
        }
    }
    bool skipping = hWndChildAfter != nullptr;
    auto scan = [&](std::vector<WindowInfo>& list) -> HWND {
        for (auto& info : list) {
            if (skipping) {
                skipping = info.hwnd != hWndChildAfter;
                continue;
            }
            // A text the table keeps cut is compared whole, as its process has it.
            if ((info.classCut || info.titleCut) && !describeRemote(info.hwnd, &info))
                continue;
            if (matches(info, lpszClass ? &className : nullptr, byAtom, lpszWindow))
                return info.hwnd;
        }
        return nullptr;
    };
    if (HWND found = scan(local))
        return found;
    if (kind == WindowKind::Child || byAtom)
        return nullptr; // class atoms name classes of this process only
    if (skipping && isLocalHwnd(hWndChildAfter))
        skipping = false; // the local list ended after it
    TableQuery q;
    q.kind = kind;
    q.className = lpszClass ? &className : nullptr;
    q.title = lpszWindow;
    auto remote = tableFind(q);
    return scan(remote);
}

WIN32_API BOOL ShowWindow(HWND hWnd, int nCmdShow) {
    return static_cast<BOOL>(stateCall(hWnd, StateOp::Show, nCmdShow));
}

WIN32_API BOOL IsWindowVisible(HWND hWnd) {
    WindowInfo info;
    return describe(hWnd, &info) && info.state.visible ? TRUE : FALSE;
}

WIN32_API BOOL IsIconic(HWND hWnd) {
    WindowInfo info;
    return describe(hWnd, &info) && info.state.iconic ? TRUE : FALSE;
}

WIN32_API BOOL SetForegroundWindow(HWND hWnd) {
    return static_cast<BOOL>(stateCall(hWnd, StateOp::SetForeground, 0));
}

WIN32_API HWND GetForegroundWindow(void) {
    HWND h = foregroundRecord();
    return h && IsWindow(h) ? h : nullptr;
}

WIN32_API BOOL BringWindowToTop(HWND hWnd) {
    return static_cast<BOOL>(stateCall(hWnd, StateOp::BringToTop, 0));
}

WIN32_API HWND SetFocus(HWND hWnd) {
    if (!hWnd) {
        std::lock_guard lock(table().mutex);
        HWND previous = table().focus;
        table().focus = nullptr;
        return previous;
    }
    return reinterpret_cast<HWND>(stateCall(hWnd, StateOp::SetFocus, 0));
}

WIN32_API HWND GetFocus(void) {
    std::lock_guard lock(table().mutex);
    return table().focus;
}

WIN32_API BOOL AttachThreadInput(DWORD idAttach, DWORD idAttachTo, BOOL) {
    // One simulated input queue for all: attaching only checks the ids.
    if (!idAttach || !idAttachTo || idAttach == idAttachTo) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI CompatWin32_GetWindowState(HWND hWnd, COMPAT_WINDOW_STATE* state) {
    WindowInfo info;
    if (!state || !describe(hWnd, &info))
        return FALSE;
    *state = info.state;
    return TRUE;
}

WIN32_API void CompatWin32_FailNextCreateWindow(UINT count, DWORD error) {
    std::lock_guard lock(table().mutex);
    table().failCreations = count;
    table().failError = error;
}

WIN32_API int CompatWin32_WindowSocketPath(HWND hWnd, char* buffer, int size) {
    std::string path;
    if (auto w = findWindow(hWnd))
        path = kindOf(*w) == WindowKind::Child ? "" : processSocketPath(DWORD(getpid()));
    else if (DWORD tid = 0; hWnd)
        path = processSocketPath(tableRouteOf(hWnd, &tid));
    if (buffer && size > 0) {
        int n = std::min(static_cast<int>(path.size()), size - 1);
        std::copy_n(path.data(), n, buffer);
        buffer[n] = '\0';
    }
    return static_cast<int>(path.size());
}

WIN32_API BOOL SetWindowPos(HWND hWnd, HWND hWndInsertAfter, int X, int Y, int cx, int cy,
                            UINT uFlags) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.windows.find(hWnd);
    if (it == t.windows.end()) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    Window& w = *it->second;
    COMPAT_WINDOW_STATE& s = w.state;
    if (!(uFlags & SWP_NOMOVE)) {
        s.rect.right += X - s.rect.left;
        s.rect.bottom += Y - s.rect.top;
        s.rect.left = X;
        s.rect.top = Y;
    }
    if (!(uFlags & SWP_NOSIZE)) {
        s.rect.right = s.rect.left + (cx < 0 ? 0 : cx);
        s.rect.bottom = s.rect.top + (cy < 0 ? 0 : cy);
    }
    if (!(uFlags & SWP_NOZORDER)) {
        if (hWndInsertAfter == HWND_TOPMOST) {
            s.topmost = TRUE;
            w.exStyle |= WS_EX_TOPMOST;
        } else if (hWndInsertAfter == HWND_NOTOPMOST) {
            s.topmost = FALSE;
            w.exStyle &= ~DWORD(WS_EX_TOPMOST);
        }
    }
    if (uFlags & SWP_SHOWWINDOW)
        s.visible = TRUE;
    else if (uFlags & SWP_HIDEWINDOW)
        s.visible = FALSE;
    ++s.setPosCount;
    return TRUE;
}

WIN32_API BOOL GetWindowRect(HWND hWnd, LPRECT lpRect) {
    if (!lpRect) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (!isLocalHwnd(hWnd)) {
        WindowInfo info;
        if (!describe(hWnd, &info)) {
            setLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        *lpRect = info.state.rect;
        return TRUE;
    }
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.windows.find(hWnd);
    if (it == t.windows.end()) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    RECT rect = it->second->state.rect;
    for (HWND parent = it->second->parent; parent && parent != HWND_MESSAGE;) {
        auto p = t.windows.find(parent);
        if (p == t.windows.end())
            break;
        int dx = p->second->state.rect.left, dy = p->second->state.rect.top;
        rect = RECT{rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
        parent = p->second->parent;
    }
    *lpRect = rect;
    return TRUE;
}

WIN32_API BOOL GetClientRect(HWND hWnd, LPRECT lpRect) {
    WindowInfo info;
    if (!lpRect || !describe(hWnd, &info)) {
        setLastError(lpRect ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *lpRect = RECT{0, 0, info.state.rect.right - info.state.rect.left,
                   info.state.rect.bottom - info.state.rect.top};
    return TRUE;
}

WIN32_API int GetSystemMetrics(int nIndex) {
    auto setting = [](const char* key, int fallback) {
        int value = std::atoi(CompatWin32_MachineSetting(key, ""));
        return value > 0 ? value : fallback;
    };
    switch (nIndex) {
    case SM_CXSCREEN:
    case SM_CXVIRTUALSCREEN:
        return setting("screen.width", 1920);
    case SM_CYSCREEN:
    case SM_CYVIRTUALSCREEN:
        return setting("screen.height", 1080);
    case SM_CXICON:
    case SM_CYICON:
        return 32;
    case SM_CXSMICON:
    case SM_CYSMICON:
        return 16;
    case SM_CMONITORS:
        return 1;
    default:
        return 0;
    }
}

WIN32_API HWND GetDlgItem(HWND hDlg, int nIDDlgItem) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    auto it = t.windows.find(hDlg);
    if (it == t.windows.end()) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    for (HWND child : it->second->children) {
        auto c = t.windows.find(child);
        if (c != t.windows.end() && c->second->id == nIDDlgItem)
            return child;
    }
    setLastError(ERROR_CONTROL_ID_NOT_FOUND);
    return nullptr;
}

WIN32_API int GetDlgCtrlID(HWND hWnd) {
    auto w = findWindow(hWnd);
    if (!w) {
        setLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    return w->id;
}

WIN32_API BOOL EnumWindows(WNDENUMPROC lpEnumFunc, LPARAM lParam) {
    if (!lpEnumFunc) {
        setLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The list is taken first: the callback may create or destroy windows.
    std::vector<HWND> windows;
    for (HWND h = FindWindowExW(nullptr, nullptr, nullptr, nullptr); h;
         h = FindWindowExW(nullptr, h, nullptr, nullptr))
        windows.push_back(h);
    for (HWND h : windows)
        if (!lpEnumFunc(h, lParam))
            return FALSE;
    return TRUE;
}

namespace {

// The style field GWL_STYLE or GWL_EXSTYLE names, of a window of this
// process; null with the error set otherwise. Call with the table locked.
DWORD* windowStyleField(WindowTable& t, HWND hWnd, int nIndex) {
    auto it = t.windows.find(hWnd);
    if (it == t.windows.end()) {
        WindowInfo info;
        setLastError(hWnd && describeRemote(hWnd, &info) ? ERROR_ACCESS_DENIED
                                                          : ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (nIndex != GWL_STYLE && nIndex != GWL_EXSTYLE) {
        setLastError(ERROR_INVALID_INDEX);
        return nullptr;
    }
    return nIndex == GWL_STYLE ? &it->second->style : &it->second->exStyle;
}

} // namespace

WIN32_API LONG GetWindowLongW(HWND hWnd, int nIndex) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    DWORD* field = windowStyleField(t, hWnd, nIndex);
    return field ? static_cast<LONG>(*field) : 0;
}

WIN32_API LONG SetWindowLongW(HWND hWnd, int nIndex, LONG dwNewLong) {
    auto& t = table();
    std::lock_guard lock(t.mutex);
    DWORD* field = windowStyleField(t, hWnd, nIndex);
    if (!field)
        return 0;
    const LONG previous = static_cast<LONG>(*field);
    *field = static_cast<DWORD>(dwNewLong);
    return previous;
}

WIN32_API HDC WINAPI BeginPaint(HWND hWnd, LPPAINTSTRUCT lpPaint) {
    if (!lpPaint || !isLocalHwnd(hWnd)) {
        setLastError(lpPaint ? ERROR_INVALID_WINDOW_HANDLE : ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    *lpPaint = PAINTSTRUCT{};
    GetClientRect(hWnd, &lpPaint->rcPaint);
    // A device context on which nothing is drawn: the window's handle stands for it.
    lpPaint->hdc = reinterpret_cast<HDC>(hWnd);
    return lpPaint->hdc;
}

WIN32_API BOOL WINAPI EndPaint(HWND hWnd, const PAINTSTRUCT* lpPaint) {
    return lpPaint && isLocalHwnd(hWnd) ? TRUE : FALSE;
}
