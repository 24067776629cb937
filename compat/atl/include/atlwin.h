// The window class library's window handle wrapper, ATL::CWindow: a window
// handle with the window calls as members. It owns nothing: destroying the
// wrapper leaves the window alone.
#pragma once

#include <windows.h>

#include <string>

namespace ATL {

class CWindow {
public:
    HWND m_hWnd = nullptr;

    CWindow(HWND hWnd = nullptr) noexcept : m_hWnd(hWnd) {}
    CWindow& operator=(HWND hWnd) noexcept {
        m_hWnd = hWnd;
        return *this;
    }
    operator HWND() const noexcept { return m_hWnd; }

    void Attach(HWND hWndNew) noexcept { m_hWnd = hWndNew; }
    HWND Detach() noexcept {
        HWND hWnd = m_hWnd;
        m_hWnd = nullptr;
        return hWnd;
    }

    BOOL IsWindow() const noexcept { return ::IsWindow(m_hWnd); }
    BOOL DestroyWindow() noexcept {
        if (!::DestroyWindow(m_hWnd))
            return FALSE;
        m_hWnd = nullptr;
        return TRUE;
    }

    LRESULT SendMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::SendMessageW(m_hWnd, message, wParam, lParam);
    }
    BOOL PostMessage(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const {
        return ::PostMessageW(m_hWnd, message, wParam, lParam);
    }

    BOOL SetWindowText(LPCWSTR text) noexcept { return ::SetWindowTextW(m_hWnd, text); }
    int GetWindowText(LPWSTR text, int maxCount) const noexcept {
        return ::GetWindowTextW(m_hWnd, text, maxCount);
    }
    int GetWindowTextLength() const noexcept { return ::GetWindowTextLengthW(m_hWnd); }

    BOOL ShowWindow(int cmdShow) noexcept { return ::ShowWindow(m_hWnd, cmdShow); }
    BOOL IsWindowVisible() const noexcept { return ::IsWindowVisible(m_hWnd); }
    BOOL IsIconic() const noexcept { return ::IsIconic(m_hWnd); }
    BOOL SetForegroundWindow() noexcept { return ::SetForegroundWindow(m_hWnd); }
    BOOL BringWindowToTop() noexcept { return ::BringWindowToTop(m_hWnd); }
    HWND SetFocus() noexcept { return ::SetFocus(m_hWnd); }

    BOOL SetWindowPos(HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT flags) noexcept {
        return ::SetWindowPos(m_hWnd, hWndInsertAfter, x, y, cx, cy, flags);
    }
    BOOL SetWindowPos(HWND hWndInsertAfter, LPCRECT rect, UINT flags) noexcept {
        return ::SetWindowPos(m_hWnd, hWndInsertAfter, rect->left, rect->top,
                              rect->right - rect->left, rect->bottom - rect->top, flags);
    }
    // Centres the window on `hWndCenter`, else on its parent, else on the
    // screen; a top-level window is kept on the screen. Size and z-order
    // stay.
    BOOL CenterWindow(HWND hWndCenter = nullptr) noexcept {
        RECT self;
        if (!::GetWindowRect(m_hWnd, &self))
            return FALSE;
        HWND parent = ::GetParent(m_hWnd);
        int screenWidth = ::GetSystemMetrics(SM_CXSCREEN);
        int screenHeight = ::GetSystemMetrics(SM_CYSCREEN);
        RECT area{0, 0, screenWidth, screenHeight};
        if ((hWndCenter && !::GetWindowRect(hWndCenter, &area)) ||
            (!hWndCenter && parent && !::GetWindowRect(parent, &area)))
            return FALSE;
        int width = self.right - self.left, height = self.bottom - self.top;
        int x = area.left + (area.right - area.left - width) / 2;
        int y = area.top + (area.bottom - area.top - height) / 2;
        if (!parent) {
            x = x + width > screenWidth ? screenWidth - width : x;
            y = y + height > screenHeight ? screenHeight - height : y;
            x = x < 0 ? 0 : x;
            y = y < 0 ? 0 : y;
        } else {
            RECT origin; // a child is placed in its parent's coordinates
            if (!::GetWindowRect(parent, &origin))
                return FALSE;
            x -= origin.left;
            y -= origin.top;
        }
        return ::SetWindowPos(m_hWnd, nullptr, x, y, 0, 0,
                              SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
    }
    BOOL GetWindowRect(LPRECT rect) const noexcept { return ::GetWindowRect(m_hWnd, rect); }
    BOOL GetClientRect(LPRECT rect) const noexcept { return ::GetClientRect(m_hWnd, rect); }

    HWND GetParent() const noexcept { return ::GetParent(m_hWnd); }
    HWND GetDlgItem(int id) const noexcept { return ::GetDlgItem(m_hWnd, id); }
    int GetDlgCtrlID() const noexcept { return ::GetDlgCtrlID(m_hWnd); }
};

} // namespace ATL
