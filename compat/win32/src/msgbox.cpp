// Message boxes that answer at once and are recorded for tests.
#include <win32/control.h>
#include <win32/msgbox.h>

#include <mutex>
#include <string>
#include <vector>

namespace {

struct ShownBox {
    std::wstring text, caption;
    HWND owner;
    UINT type;
};

std::mutex& shownBoxesLock() {
    static std::mutex m;
    return m;
}
std::vector<ShownBox>& shownBoxes() {
    static std::vector<ShownBox> v;
    return v;
}

void copyBoxText(const std::wstring& s, LPWSTR out, int count) {
    if (!out || count <= 0)
        return;
    std::size_t n = std::min<std::size_t>(s.size(), static_cast<std::size_t>(count - 1));
    s.copy(out, n);
    out[n] = 0;
}

} // namespace

int WINAPI MessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
    {
        std::lock_guard<std::mutex> lock(shownBoxesLock());
        shownBoxes().push_back({text ? text : L"", caption ? caption : L"", owner, type});
    }
    switch (type & 0xF) {
    case MB_OK:
    case MB_OKCANCEL:
        return IDOK;
    case MB_YESNO:
        return IDYES;
    default:
        return 0;
    }
}

UINT CompatWin32_MessageBoxCount(void) {
    std::lock_guard<std::mutex> lock(shownBoxesLock());
    return static_cast<UINT>(shownBoxes().size());
}

BOOL CompatWin32_MessageBoxAt(UINT index, LPWSTR text, LPWSTR caption, int count, HWND* owner,
                              UINT* type) {
    std::lock_guard<std::mutex> lock(shownBoxesLock());
    if (index >= shownBoxes().size())
        return FALSE;
    const ShownBox& box = shownBoxes()[index];
    copyBoxText(box.text, text, count);
    copyBoxText(box.caption, caption, count);
    if (owner)
        *owner = box.owner;
    if (type)
        *type = box.type;
    return TRUE;
}

void CompatWin32_ClearMessageBoxes(void) {
    std::lock_guard<std::mutex> lock(shownBoxesLock());
    shownBoxes().clear();
}
