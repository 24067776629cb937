// dovrelsettings.exe: the settings agent's entry point, start-up and
// shut-down.
//
// Start-up of a normal run: the environment check, logging, the single
// instance, the settings stream "DovrelSettingsQ" and the config store on
// it, the COM thread (which signals once its class object is registered),
// the health watch, the tooltip switch-off and the user-interface thread.
// The main thread then waits for the COM thread, which ends with the
// server's last object and lock, and tears down in order: the health watch,
// the tray's thread (which removes the icon), the config store, the stream.
#include "AgentProgram.h"

#include "AgentLog.h"
#include "ConfigStore.h"
#include "SettingsServer.h"
#include "Tray.h"

#include <DovrelCommunication.h>
#include <HostSense.h>

#include <shlobj.h>
#include <stdio.h>
#include <windows.h>

#include <log4cxx/helpers/exception.h>
#include <log4cxx/helpers/pool.h>
#include <log4cxx/helpers/transcoder.h>
#include <log4cxx/patternlayout.h>
#include <log4cxx/rolling/rollingfileappender.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <string>

using dovrelsettings::agentLogger;

namespace {

constexpr char kLogFileBelowRedirect[] = "Virtualisation\\dovrel_settings.log";
constexpr char kLogFolderBelowProfile[] = "\\Korvane\\Unified Communications\\Virtualisation\\";
constexpr char kLogFileName[] = "dovrel_settings.log";
constexpr char kLoggingKey[] = "Software\\Korvane Systems, Inc.\\Virtualisation";
constexpr wchar_t kInstanceMutexName[] = L"Local\\KorvaneDovrelSettingsProcessRunning";
constexpr DWORD kLevelBufferSize = 64;

// Exit codes of the program.
constexpr int kExitNormal = 0;
constexpr int kExitRefused = 1;
constexpr int kExitNoComServer = 2;
constexpr int kExitNoStream = 3;
constexpr int kExitNoHealthWatch = 11;

// The path "%TEMP%\harnetlog.loc" redirects the log to, or empty when
// there is no such file.
std::string redirectedLogPath() {
    char temp[MAX_PATH + 1] = {};
    const DWORD length = GetEnvironmentVariableA("TEMP", temp, sizeof temp);
    if (length == 0 || length >= sizeof temp)
        return std::string();
    const std::string redirect = std::string(temp) + "\\harnetlog.loc";
    FILE* file = nullptr;
    if (fopen_s(&file, redirect.c_str(), "r") != 0 || !file)
        return std::string();
    // The first line, every byte of it.
    std::string line;
    int c;
    while ((c = fgetc(file)) != EOF && c != '\n')
        line += static_cast<char>(c);
    fclose(file);
    return logPathFromRedirect(line);
}

// The path as the file system of this machine spells it, so that the
// logging library opens the file the Windows path names.
std::string fullPath(const std::string& path) {
    const DWORD size = GetFullPathNameA(path.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return path;
    std::string full(size, '\0');
    const DWORD length = GetFullPathNameA(path.c_str(), size, &full[0], nullptr);
    if (length == 0 || length >= size)
        return path;
    full.resize(length);
    return full;
}

// The agent's rolling log file, from which no failure to write leaves the
// logging call: log4cxx 1.0 throws from the append when a line cannot be
// written (a full disk, say), and a log line in a destructor or on a COM
// worker would end the process. The line is lost instead; the first loss
// of a run of them is reported on the standard error, once.
class AgentLogFile : public log4cxx::rolling::RollingFileAppender {
protected:
    // Called with the appender's own lock held, which guards lost_.
    void subAppend(const log4cxx::spi::LoggingEventPtr& event,
                   log4cxx::helpers::Pool& pool) override {
        try {
            RollingFileAppender::subAppend(event, pool);
            lost_ = false;
        } catch (const std::exception& error) {
            reportLoss(error.what());
        } catch (...) {
            reportLoss("unknown error");
        }
    }

private:
    void reportLoss(const char* what) {
        if (lost_)
            return;
        lost_ = true;
        std::string file;
        log4cxx::helpers::Transcoder::encode(getFile(), file);
        std::fprintf(stderr, "dovrel_settings: cannot write %s: %s\n", file.c_str(), what);
    }

    bool lost_ = false;
};

bool sameText(const wchar_t* a, const wchar_t* b) {
    return _wcsicmp(a, b) == 0;
}

bool isAnyOf(const wchar_t* line, std::initializer_list<const wchar_t*> switches) {
    for (const wchar_t* candidate : switches) {
        if (sameText(line, candidate))
            return true;
    }
    return false;
}

void showUsage() {
    MessageBoxW(nullptr,
                L"Command line:\n"
                L"  /r    - Register COM Server (/rq for quiet mode)\n"
                L"  /u    - Unregister COM Server (/uq for quiet mode)\n",
                L"Empty command line", MB_OK | MB_ICONWARNING);
}

int registerWithBox() {
    const bool done = registerDovrelSettingsCOMServer();
    MessageBoxW(nullptr, done ? L"Successfully registered" : L"Registration failed",
                L"COM Server", MB_OK | (done ? MB_ICONINFORMATION : MB_ICONERROR));
    return done ? kExitNormal : kExitRefused;
}

int unregisterWithBox() {
    const bool done = unregisterDovrelSettingsCOMServer();
    MessageBoxW(nullptr, done ? L"Successfully unregistered" : L"Failed to unregister",
                L"COM Server", MB_OK | (done ? MB_ICONINFORMATION : MB_ICONERROR));
    return done ? kExitNormal : kExitRefused;
}

// The objects a normal run makes, given back in order.
struct AgentRun {
    HANDLE comThread = nullptr;
    HANDLE healthWatch = nullptr;
    HANDLE userInterface = nullptr;

    ~AgentRun() {
        LOG4CXX_DEBUG(agentLogger(), "Exiting application");
        healthWatchRunning().store(false);
        LOG4CXX_DEBUG(agentLogger(),
                      "Waiting for DovrelSettingsClientPreferHeadThreadProc thread to exit");
        if (healthWatch) {
            WaitForSingleObject(healthWatch, INFINITE);
            CloseHandle(healthWatch);
        }
        endUserInterfaceThread(userInterface);
        if (comThread)
            CloseHandle(comThread);
        delete g_dovrelConfigStore;
        g_dovrelConfigStore = nullptr;
        if (g_dovrelSettingsQ)
            ReleaseStream(g_dovrelSettingsQ);
        g_dovrelSettingsQ = nullptr;
    }
};

int runAgent(HINSTANCE instance, int showCommand) {
    if (isAnotherInstanceRunning()) {
        LOG4CXX_WARN(agentLogger(), "Exiting");
        return kExitRefused;
    }
    DovrelCommunication::IStream* stream = nullptr;
    const int opened = CreateStream(&stream, "DovrelSettingsQ", 0, 0, 1);
    if (opened != 0) {
        LOG4CXX_ERROR(agentLogger(),
                      "Couldn't open Dovrel stream. This is a fatal error, code:" << opened);
        return kExitNoStream;
    }
    g_dovrelSettingsQ = stream;
    g_dovrelConfigStore = new ConfigStore(stream);

    // The start-up holds the server from before its class is offered until
    // the health watch has made its own reference. Without this hold a
    // client whose object came and went in between would end the server,
    // and with it the agent, before the watch could see the client's end
    // and tell the thin client that nobody is authenticated any more.
    CoAddRefServerProcess();
    AgentRun run;
    HANDLE serverReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!serverReady) {
        LOG4CXX_ERROR(agentLogger(), "CreateEvent failed");
        return kExitNoComServer;
    }
    run.comThread = CreateThread(nullptr, 0, DovrelSettingsComThreadProc, serverReady, 0, nullptr);
    if (!run.comThread) {
        LOG4CXX_ERROR(agentLogger(), "CreateThread failed");
        CloseHandle(serverReady);
        return kExitNoComServer;
    }
    // A COM thread that could not start its server ends without the event.
    const HANDLE started[] = {serverReady, run.comThread};
    const DWORD first = WaitForMultipleObjects(2, started, FALSE, INFINITE);
    CloseHandle(serverReady);
    if (first != WAIT_OBJECT_0)
        return kExitNoComServer;

    LOG4CXX_DEBUG(agentLogger(), " About to create UCClientHealthStatusThreadProc");
    healthWatchRunning().store(true);
    HANDLE watchHasReference = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    run.healthWatch =
        CreateThread(nullptr, 0, UCClientHealthStatusThreadProc, watchHasReference, 0, nullptr);
    if (!run.healthWatch) {
        LOG4CXX_ERROR(agentLogger(), "CreateThread for UCClientHealthStatusThreadProc failed");
        if (watchHasReference)
            CloseHandle(watchHasReference);
        return kExitNoHealthWatch;
    }
    // The watch's reference, or its failure to make one, ends the hold. A
    // watch without a reference leaves the server to its clients: it ends
    // with the last of them, not with the hold.
    if (watchHasReference) {
        const HANDLE watching[] = {watchHasReference, run.healthWatch};
        WaitForMultipleObjects(2, watching, FALSE, INFINITE);
        CloseHandle(watchHasReference);
    }
    releaseStartUpServerReference();
    if (DisableAnimationAndTransparency() != 0)
        LOG4CXX_ERROR(agentLogger(), "Failed to disable tooltip transparency and animation");

    static UIProcArgs userInterface;
    userInterface = UIProcArgs{instance, showCommand};
    run.userInterface = CreateThread(nullptr, 0, agentUserInterfaceThread, &userInterface, 0, nullptr);

    LOG4CXX_DEBUG(agentLogger(), "Waiting for COM thread to exit");
    WaitForSingleObject(run.comThread, INFINITE);
    return kExitNormal;
}

} // namespace

std::string logPathFromRedirect(const std::string& text) {
    // The first line, up to a NUL (where the path's text would end), without
    // its line end and surrounding blanks.
    std::string line = text.substr(0, text.find_first_of(std::string("\n\0", 2)));
    const size_t end = line.find_last_not_of(" \t\r");
    line.erase(end == std::string::npos ? 0 : end + 1);
    line.erase(0, line.find_first_not_of(" \t"));
    // Ending with a separator, so that "D:\Logs" and "D:\Logs\" name the
    // same file.
    if (!line.empty() && line.back() != '\\' && line.back() != '/')
        line += '\\';
    return line + kLogFileBelowRedirect;
}

log4cxx::LevelPtr loggingLevelFrom(const char* value, DWORD size) {
    // The value's own length: a value that fills the buffer has no
    // terminator.
    const std::string text(value, strnlen(value, size));
    return log4cxx::Level::toLevel(text, log4cxx::Level::getTrace());
}

std::string agentLogFilePath() {
    std::string path = redirectedLogPath();
    if (!path.empty())
        return path;
    char folder[MAX_PATH] = {};
    if (FAILED(SHGetFolderPathA(nullptr, CSIDL_LOCAL_APPDATA, nullptr, SHGFP_TYPE_CURRENT, folder)))
        return std::string();
    return std::string(folder) + kLogFolderBelowProfile + kLogFileName;
}

void configureLogging() {
    std::string problem;
    try {
        auto layout = std::make_shared<log4cxx::PatternLayout>(
            LOG4CXX_STR("[%d{ISO8601}] [%-5p] [%t] [%F:%L] - %m%n"));
        const std::string path = agentLogFilePath();
        log4cxx::LogString file;
        log4cxx::helpers::Transcoder::decode(path.empty() ? path : fullPath(path), file);
        auto appender = std::make_shared<AgentLogFile>();
        appender->setLayout(layout);
        appender->setFile(file);
        appender->setAppend(true);
        appender->setMaxFileSize(LOG4CXX_STR("5MB"));
        appender->setMaxBackupIndex(9);
        log4cxx::helpers::Pool pool;
        appender->activateOptions(pool);
        agentLogger()->addAppender(appender);
        // The appender lives as long as the process: lines logged while the
        // process ends still reach the file, and the fixed-window rolling
        // policy of log4cxx 1.0, whose destructor frees its state with the
        // wrong size, is never destroyed.
        static auto* kept = new log4cxx::AppenderPtr();
        *kept = appender;
    } catch (const std::exception& error) {
        problem = error.what();
    }
    if (!problem.empty())
        LOG4CXX_ERROR(agentLogger(), "problem while configuring logging" << problem);
    const log4cxx::LevelPtr level = readLoggingLevel();
    LOG4CXX_INFO(agentLogger(), "*---------------------------------------------------------*");
    std::string name;
    log4cxx::helpers::Transcoder::encode(level->toString(), name);
    LOG4CXX_INFO(agentLogger(), "Logging Started. (" << name << ")");
    agentLogger()->setLevel(level);
}

log4cxx::LevelPtr readLoggingLevel() {
    log4cxx::LevelPtr level = log4cxx::Level::getTrace();
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, kLoggingKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return level;
    char buffer[kLevelBufferSize] = {};
    DWORD size = sizeof buffer;
    DWORD type = 0;
    if (RegQueryValueExA(key, "LoggingLevel", nullptr, &type, reinterpret_cast<BYTE*>(buffer),
                         &size) == ERROR_SUCCESS)
        level = loggingLevelFrom(buffer, size);
    RegCloseKey(key);
    return level;
}

bool CorrectEnvironment() {
    LOG4CXX_DEBUG(agentLogger(), "Detecting environment...");
    switch (GetEnvironment()) {
    case 0:
        LOG4CXX_DEBUG(agentLogger(), "Unknown environment detected.");
        return false;
    case 1:
        LOG4CXX_DEBUG(agentLogger(), "Workstation environment detected.");
        return false;
    case 2:
        LOG4CXX_DEBUG(agentLogger(), "Virtual environment detected.");
        return true;
    default:
        LOG4CXX_DEBUG(agentLogger(), "Unknown value returned from getEnvironment().");
        return false;
    }
}

bool isAnotherInstanceRunning() {
    // Kept for the life of the process, whatever the answer.
    static HANDLE instanceMutex = nullptr;
    instanceMutex = CreateMutexW(nullptr, TRUE, kInstanceMutexName);
    if (!instanceMutex) {
        LOG4CXX_ERROR(agentLogger(),
                      "Can't create singleton mutex. Assuming another instance is running!");
        return true;
    }
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
        LOG4CXX_WARN(agentLogger(), "Another instance is running.");
        return true;
    }
    LOG4CXX_DEBUG(agentLogger(), "isAnotherInstanceRunning = false");
    return false;
}

DWORD WINAPI DovrelSettingsComThreadProc(LPVOID serverReady) {
    LOG4CXX_DEBUG(agentLogger(), "DovrelSettingsComThreadProc starting");
    if (!initDovrelSettingsCOMServer()) {
        LOG4CXX_ERROR(agentLogger(), "Unable to initialize COM server");
        return 1;
    }
    SetEvent(static_cast<HANDLE>(serverReady));
    runDovrelSettingsCOMServer();
    return 0;
}

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR commandLine, int showCommand) {
    const wchar_t* line = commandLine ? commandLine : L"";
    // The quiet switches act before anything is set up and show nothing.
    if (isAnyOf(line, {L"/RegServer", L"-RegServer", L"/rq"}))
        return registerDovrelSettingsCOMServer() ? kExitNormal : kExitRefused;
    if (isAnyOf(line, {L"/UnregServer", L"-UnregServer", L"-uq", L"/uq"}))
        return unregisterDovrelSettingsCOMServer() ? kExitNormal : kExitRefused;

    if (!CorrectEnvironment())
        return kExitRefused;
    configureLogging();
    if (sameText(line, L"/?")) {
        showUsage();
        return kExitNormal;
    }
    if (sameText(line, L"/r"))
        return registerWithBox();
    if (sameText(line, L"/u"))
        return unregisterWithBox();
    if (!isAnyOf(line, {L"-Embedding", L"/Embedding", L""})) {
        MessageBoxW(nullptr, L"Invalid command line", L"Dovrel Settings", MB_OK | MB_ICONERROR);
        LOG4CXX_ERROR(agentLogger(), "Invalid command line");
        return kExitRefused;
    }
    return runAgent(instance, showCommand);
}
