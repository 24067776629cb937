// The C entry point of a Windows program: calls its wWinMain with the
// command-line text after the program name, then ends the process with
// ExitProcess, as the C run time does: the modules' static destructors run
// once the program's other threads (a dispatcher, a notification from Lync)
// have stopped, never beside one of them.
#include <windows.h>
#include <win32/control.h>

namespace {

// The text after the program name: a quoted name ends at its closing quote,
// a bare one at the first blank; blanks after it are skipped.
LPWSTR afterProgramName(LPWSTR line) {
    if (!line)
        return line;
    if (*line == L'"') {
        ++line;
        while (*line && *line != L'"')
            ++line;
        if (*line == L'"')
            ++line;
    } else {
        while (*line && *line != L' ' && *line != L'\t')
            ++line;
    }
    while (*line == L' ' || *line == L'\t')
        ++line;
    return line;
}

} // namespace

int main() {
    CompatWin32_MachineRoot(); // a Windows program is on its machine from its start
    static WCHAR empty[] = L"";
    LPWSTR line = afterProgramName(GetCommandLineW());
    ExitProcess(UINT(
        wWinMain(GetModuleHandleW(nullptr), nullptr, line ? line : empty, SW_SHOWDEFAULT)));
}
