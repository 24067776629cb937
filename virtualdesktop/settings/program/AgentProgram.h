// AgentProgram.h - the settings agent's program: its entry point (wWinMain
// in AgentProgram.cpp) with the command line, the logging set-up, the
// single-instance check, the start of the COM server, the client health
// watch and the user-interface thread, and the ordered shut-down.
//
// Exit codes of the program: 0 normal end (also after the usage box or a
// handled registration), 1 not in a hosted virtual desktop, an invalid
// command line, another instance in the session, or a registration switch
// whose registering or unregistering failed; 2 the COM server could not be
// started; 3 the settings stream could not be opened; 11 the health watch
// could not be started.
#pragma once

#include <windows.h>

#include <log4cxx/level.h>

#include <atomic>
#include <string>

// The log file's path: the folder the first line of "%TEMP%\harnetlog.loc"
// names followed by "Virtualisation\dovrel_settings.log", else the user's
// local application data + "\Korvane\Unified Communications\Virtualisation"
// + "\dovrel_settings.log"; empty when neither can be found.
std::string agentLogFilePath();
// The log file's path that the text of "harnetlog.loc" names: its first
// line (up to the first line feed or NUL, without surrounding blanks and
// carriage returns) as a folder, followed by
// "Virtualisation\dovrel_settings.log".
std::string logPathFromRedirect(const std::string& text);
// The level that the bytes read from "LoggingLevel" name (`size` bytes at
// most, up to a NUL): a log4cxx level name in any case; TRACE for any other.
log4cxx::LevelPtr loggingLevelFrom(const char* value, DWORD size);
// Gives the logger "dovrel_settings" its rolling file and level; problems
// are logged, never thrown. No log line throws either: a line the file
// cannot take (a full disk) is lost, and the first of a run of losses is
// reported once on the standard error.
void configureLogging();
// The level the value "LoggingLevel" names (key "Software\Korvane Systems,
// Inc.\Virtualisation" of the user), TRACE when it is absent, unknown or
// too long.
log4cxx::LevelPtr readLoggingLevel();
// True only in a hosted virtual desktop.
bool CorrectEnvironment();
// Creates the session's single-instance mutex, owned, and keeps it for the
// life of the process; true when another instance holds it (or it cannot be
// made).
bool isAnotherInstanceRunning();
// The COM thread: the class object and the server until its last object
// and lock are gone; 0, or 1 when the server could not be started.
DWORD WINAPI DovrelSettingsComThreadProc(LPVOID);

// The client health watch (HealthWatch.cpp): holds a server reference while
// the client process and the thin client are there; 0 after its watch, 12
// without a server reference. The thread runs watchClientHealth over the
// process's clock; its argument, when not null, is an event set once the
// watch has tried to make its reference (the start-up holds the server
// until then).
DWORD WINAPI UCClientHealthStatusThreadProc(LPVOID referenceMade);
// The health watch's time, handed in so that tests run the watch in virtual
// time: its wait on the client's mutex (as WaitForSingleObject) and its
// pause after each poll.
class HealthWatchClock {
public:
    virtual ~HealthWatchClock() = default;
    virtual DWORD wait(HANDLE mutex, DWORD milliseconds) = 0;
    virtual void sleep(DWORD milliseconds) = 0;
};
// The watch on the calling thread, its waits and pauses taken on `clock`;
// `referenceMade` (when not null) is set once the watch has tried to make
// its server reference.
DWORD watchClientHealth(HealthWatchClock& clock, HANDLE referenceMade = nullptr);
// True while the health watch may keep running: set before it starts,
// cleared at shut-down.
std::atomic<bool>& healthWatchRunning();
