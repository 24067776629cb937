// AddinHost: the plugin runtime. It reads the plugin configuration, creates
// each plugin through its library's DllGetClassObject and drives it on the
// user-interface thread; it simulates the user's session (sign-in, sign-out,
// shut-down) and takes commands from other processes of the same user through
// its control window.
#pragma once

#include <addinhost/IPellumPluginHost.h>

#include <windows.h>

#include <string>
#include <vector>

// Starts the runtime on the user-interface thread (uiThreadId must be the
// caller's): reads both configuration files, loads, initialises and starts
// every configured plugin and creates the control window. A missing or
// malformed plugin configuration is logged and loads no plugin; the runtime
// still runs. FALSE when the plugin configuration could not be read, when
// called on another thread or a second time.
//
// The plugin configuration:
//   <plugins>
//     <plugin name="Main" library="OstwickPlugin.dll"
//             clsid="{C5D4C3BA-D19E-4F63-81F4-FA63E341B8D0}"/>
//   </plugins>
// The user-interface configuration (optional, every attribute optional):
//   <ui applicationName="Korvane Pellum" languageId="1033"
//       languageResource="QWILRES_EN" version="1.2.3.4"/>
// The language resource is by default "QWILRES_" and the code of the
// language (pellumutils::getLanguageFileName), as plugins name theirs.
// The names come as the client passes them: addresses of wide strings (a
// null address reads as an empty name).
extern "C" BOOL initializeAndStartAddinHost(const std::wstring* pluginConfig,
                                            const std::wstring* uiConfig, DWORD uiThreadId);
typedef BOOL (*InitializeAndStartAddinHostFunction)(const std::wstring*, const std::wstring*,
                                                    DWORD);

namespace addinhost {

// The control window: message-only, class kControlClass, title kControlTitle.
// A command is WM_COPYDATA with dwData kCommandTag and UTF-8 text; the result
// is 1 when the command ran, 0 when it was refused. When wParam is a window
// of the process that sent the command, the answer text goes back to it as
// WM_COPYDATA with dwData kAnswerTag before the command's SendMessage
// returns; a window that does not take it within 5 s (or at once when it
// hangs) goes without, and a window of another process gets nothing.
inline constexpr wchar_t kControlClass[] = L"AddinHostControlWindowClass";
inline constexpr wchar_t kControlTitle[] = L"AddinHostControlWindow";
inline constexpr ULONG_PTR kCommandTag = 0x41480001;
inline constexpr ULONG_PTR kAnswerTag = 0x41480002;

// Commands (words separated by blanks):
//   signin | signout | shutdown | state
//   event <name>                fires a local event
//   press <window title> <id>   a button click (WM_COMMAND) in a window of
//                               the runtime's process; the title may be quoted
//   menu <name> [<jid>...]      loads and opens a shell menu on the selected
//                               contacts
//   command <id>                runs a menu command (on the open menu's
//                               selection); an open menu then closes
//   drop <text>                 drops the text (CF_UNICODETEXT) on the client
//   default-action <address>    the default action on a contact
//   app-state <n>               the application's state changed
//   records                     the services' records
//   host-records                what plugins asked of the host
//   search <text>               the user types the text into the contact
//                               search: "<jid>\t<name>" a line per contact found
//   invite <address>            the user invites one more person to the
//                               meeting in progress
//   lync <command...>           a command of the simulated Lync loaded in the
//                               process (LyncSim_Command in lync/LyncSimulator.h)
//   browser                     the simulated browser's navigations here:
//                               "navigate browser=<n> url=<url>" a line each
// Answers begin with "OK" or "ERROR".
//
// The commands a line each, as the programs that send them print them in
// their help: "  press TITLE ID          click button ID of the window ...".
std::string controlCommandHelp();

// Runs a command on the user-interface thread (sent there from another
// thread) and answers whether it ran; the answer text goes to `answer`.
bool executeCommand(const std::string& command, std::string* answer = nullptr);
// Sends a command to the control window of a runtime of this user (the first
// one found when `window` is null) and waits for its answer.
bool sendControlCommand(const std::string& command, std::string* answer = nullptr,
                        HWND window = nullptr);

bool signIn();
bool signOut();
// Signs out when signed in, then shutdownRequested, destroy and release for
// every plugin, unloads their libraries and ends the user-interface thread's
// message loop (WM_QUIT).
bool shutdown();
bool isSignedIn();
std::size_t pluginCount();
HWND controlWindow();
// The client's main window (class "qwil_manager1"), titled with the
// configured application name whatever product name a plugin sets; gone
// after shutdown.
HWND mainWindow();
// What plugins asked of the host (menus, notifications, requests), a line each.
std::vector<std::string> hostRecords();

// Runs the calling thread's waiting messages, the ones they post included.
void pumpPendingMessages();

} // namespace addinhost
