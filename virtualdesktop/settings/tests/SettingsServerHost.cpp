// dovrelsettings_host.exe: the settings agent's COM local server with its
// tray, as the tests start it. Its log (debug level and above, one message
// per line) goes to "dovrelsettings-host.log" under the machine root.
//   register     registers the server for the user (the program's own
//                path as LocalServer32, the type library), exit code 0 or 1
//   -Embedding   started by COM: the tray's thread, then the server until
//                its last object and lock are gone; at the end it logs
//                "tracked <menus the tray opened>" and "locale <language>"
// Anything else ends with exit code 3.
#include "LocalizedStrings.h"
#include "SettingsServer.h"
#include "Tray.h"

#include <windows.h>
#include <win32/control.h>

#include <log4cxx/fileappender.h>
#include <log4cxx/logger.h>
#include <log4cxx/patternlayout.h>

#include <cstring>
#include <memory>
#include <string>

namespace {

DWORD WINAPI trayThread(LPVOID args) {
    const DWORD code = UIProc(args);
    releaseTray();
    return code;
}

void logToMachineFile() {
    const std::string path = std::string(CompatWin32_MachineRoot()) + "/dovrelsettings-host.log";
    auto layout = std::make_shared<log4cxx::PatternLayout>(LOG4CXX_STR("%m%n"));
    auto appender = std::make_shared<log4cxx::FileAppender>(layout, path, true);
    log4cxx::LoggerPtr root = log4cxx::Logger::getRootLogger();
    root->addAppender(appender);
    root->setLevel(log4cxx::Level::getDebug());
}

} // namespace

int main(int argc, char** argv) {
    bool embedding = false, registration = false;
    for (int i = 1; i < argc; ++i) {
        embedding = embedding || std::strcmp(argv[i], "-Embedding") == 0;
        registration = registration || std::strcmp(argv[i], "register") == 0;
    }
    logToMachineFile();
    if (registration)
        return registerDovrelSettingsCOMServer() ? 0 : 1;
    if (!embedding)
        return 3;
    const log4cxx::LoggerPtr logger = log4cxx::Logger::getLogger("dovrel_settings");
    UIProcArgs args{GetModuleHandleW(nullptr), SW_HIDE};
    HANDLE ui = CreateThread(nullptr, 0, trayThread, &args, 0, nullptr);
    // The tray's window exists before any request can reach it.
    for (int k = 0; k < 30000 && !trayWindow(); ++k)
        Sleep(1);
    if (!trayWindow() || !initDovrelSettingsCOMServer())
        return 2;
    runDovrelSettingsCOMServer();
    PostMessageW(trayWindow(), WM_COMMAND, IDM_EXIT, 0);
    WaitForSingleObject(ui, 30000);
    CloseHandle(ui);
    COMPAT_MENU_TRACK track{};
    const UINT tracked = CompatWin32_LastTrackedMenu(&track) ? track.count : 0;
    LOG4CXX_INFO(logger, "tracked " << tracked);
    LOG4CXX_INFO(logger, "locale " << localizedStringLanguage());
    return 0;
}
