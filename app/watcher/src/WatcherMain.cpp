// OstwickWatcher's entry: it ignores its command line and watches for good.
#include "Machine.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    static ostwick::watcher::MachineClock clock;
    static ostwick::watcher::MachineProcessTable processes;
    static ostwick::watcher::MachineRegistry registry;
    static ostwick::watcher::MachineLauncher launcher;
    static ostwick::watcher::Watcher watcher(clock, processes, registry, launcher);
    return watcher.watchMainProgram();
}
