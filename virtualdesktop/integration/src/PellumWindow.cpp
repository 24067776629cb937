// PellumWindow.cpp - the window steps of a call request.
#include "PellumWindow.h"

#include "IntegrationLog.h"

#include <windows.h>

namespace dovrel {

namespace {

const wchar_t kPellumClass[] = L"qwil_manager1";
const wchar_t kPellumTitle[] = L"Korvane Pellum";
const wchar_t kSearchTitle[] = L"Pellum Search Window";

// Attaches the calling thread's input to `thread`'s for the life of the
// object; detached again on every path.
class BorrowedInput {
public:
    explicit BorrowedInput(DWORD thread)
        : self_(GetCurrentThreadId()), thread_(thread),
          attached_(AttachThreadInput(self_, thread_, TRUE) != FALSE) {}
    ~BorrowedInput() {
        if (attached_)
            AttachThreadInput(self_, thread_, FALSE);
    }
    BorrowedInput(const BorrowedInput&) = delete;
    BorrowedInput& operator=(const BorrowedInput&) = delete;

    bool attached() const { return attached_; }

private:
    DWORD self_;
    DWORD thread_;
    bool attached_;
};

// For each descendant of the main window: its child that is the search
// field, if any, gets the keyboard focus. Every match gets it in turn.
BOOL CALLBACK focusSearchWindow(HWND child, LPARAM foregroundThread) {
    HWND search = FindWindowExW(child, nullptr, kPellumClass, kSearchTitle);
    if (search) {
        BorrowedInput input(static_cast<DWORD>(foregroundThread));
        SetFocus(search);
    }
    return TRUE;
}

} // namespace

void raisePellumWindow() {
    HWND pellum = FindWindowW(kPellumClass, kPellumTitle);
    if (!pellum)
        return;
    LOG4CXX_INFO(integrationLogger(), "Found Pellum Window, bring Pellum Window to the Fore");
    const DWORD foregroundThread = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    if (foregroundThread == 0) {
        LOG4CXX_ERROR(integrationLogger(), "Failed to Handle to the Window Thread Process ID");
        return;
    }
    {
        BorrowedInput input(foregroundThread);
        if (!input.attached()) {
            LOG4CXX_ERROR(integrationLogger(), "Failed to AttachThreadInput: " << GetLastError());
        } else if (IsIconic(pellum)) {
            ShowWindow(pellum, SW_RESTORE);
            SetForegroundWindow(pellum);
            BringWindowToTop(pellum);
        } else {
            SetForegroundWindow(pellum);
            BringWindowToTop(pellum);
            ShowWindow(pellum, SW_SHOW);
        }
    }
    EnumChildWindows(pellum, focusSearchWindow, static_cast<LPARAM>(foregroundThread));
}

} // namespace dovrel
