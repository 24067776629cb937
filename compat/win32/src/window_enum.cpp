// EnumChildWindows over the public look-ups: the descendants are listed
// first (each child, then its own children), then visited.
#include <windows.h>

#include <vector>

namespace {

// Lists in depth-first order, each child followed by its own descendants before its next sibling:
// a parent with children A (which has child A1) and B yields A, A1, B.
void listDescendants(HWND parent, std::vector<HWND>& out) {
    for (HWND child = FindWindowExW(parent, nullptr, nullptr, nullptr); child;
         child = FindWindowExW(parent, child, nullptr, nullptr)) {
        out.push_back(child);
        listDescendants(child, out);
    }
}

} // namespace

WIN32_API BOOL EnumChildWindows(HWND hWndParent, WNDENUMPROC lpEnumFunc, LPARAM lParam) {
    DWORD process = 0;
    if (!hWndParent || !IsWindow(hWndParent) ||
        (GetWindowThreadProcessId(hWndParent, &process), process != GetCurrentProcessId())) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return FALSE;
    }
    if (!lpEnumFunc) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The list is complete before the first callback, so windows the callback creates are not
    // visited, and ones it destroys are skipped by IsWindow.
    std::vector<HWND> windows;
    listDescendants(hWndParent, windows);
    for (HWND window : windows)
        if (IsWindow(window) && !lpEnumFunc(window, lParam))
            break;
    // TRUE whether the callback stopped early or not.
    return TRUE;
}
