// Control of the simulated machine and the test hooks of compat/win32: not
// Windows interfaces. Installers, tools and tests use them; product code
// never does. C and C++; every name starts with CompatWin32_.
//
// All durable state (registry hives, machine.conf) lives under the machine
// root: $OSTWICK_MACHINE_ROOT, else $XDG_STATE_HOME/ostwick, else
// ~/.local/state/ostwick. Named kernel objects live in a per-user runtime
// folder (mode 0700) that belongs to that root. machine.conf holds
// "key = value" lines ('#' starts a comment line):
//   hklm.writable = true       HKEY_LOCAL_MACHINE accepts writes
//   ansi.codepage = <name>     the ANSI code page (ICU name), windows-1252
//   user.langid = 0x0409       GetUserDefaultLangID, else taken from $LANG
//   system.langid = 0x0409     GetSystemDefaultLangID (the system locale), else the user's
//   windows.version = 6.1.7601 what GetVersionExW reports (major.minor[.build])
//   windows.wow64 = false      what IsWow64Process reports (true: 64-bit Windows)
//   user.name = <name>         GetUserNameW, else the account running the process
//   computer.dnsdomain = <dns> the computer's DNS domain, else none
//   screen.width = 1920        the one monitor's size (GetSystemMetrics)
//   screen.height = 1080
#pragma once

#include <win32/types.h>

// --- The machine ------------------------------------------------------------

// The machine root and the runtime folder, fixed at their first use and
// kept for the life of the process (the pointers stay valid). The runtime
// folder is "" when no private folder could be made.
WIN32_API const char* CompatWin32_MachineRoot(void);
WIN32_API const char* CompatWin32_RuntimeDirectory(void);
// A machine.conf setting, or `fallback` when it is absent. The file is read
// once; a setting's text stays valid for the life of the process.
WIN32_API const char* CompatWin32_MachineSetting(const char* key, const char* fallback);
// Sets a setting for this process (null `value` removes it), as if
// machine.conf said so; the file is not written. Settings read only once (the
// ANSI code page) keep the value they were first read with.
WIN32_API void CompatWin32_SetMachineSetting(const char* key, const char* value);

// --- Processes ----------------------------------------------------------------

// The process table (EnumProcesses, OpenProcess) shows the processes of this
// process's machine only: a process is on a machine from its first use of it
// (the machine root above), and the processes CreateProcessW starts run on
// their parent's machine (their OSTWICK_MACHINE_ROOT is the parent's root).
// Adds a process that this process started by other means (a child not yet
// reaped) to this machine's table; FALSE when it has ended or the machine
// has no runtime folder.
WIN32_API BOOL CompatWin32_AddProcessToMachine(DWORD processId);

// ExitProcess stops the process's other threads where they stand, but never
// a thread inside an unstoppable region: one inside when the end comes stops
// as it leaves the outermost (regions nest). A region stands for a lock the
// clean-up may need, as Windows' own locks never stay with a thread it
// ended; the framework's logger keeps a line's turn in one. Keep regions
// short, and wait in one only for another thread inside one.
WIN32_API void CompatWin32_EnterUnstoppableRegion(void);
WIN32_API void CompatWin32_LeaveUnstoppableRegion(void);

// Simulated time runs `scale` times as fast as real time (1 by default, or
// $OSTWICK_TIME_SCALE, which child processes inherit).
WIN32_API void CompatWin32_SetTimeScale(double scale);
WIN32_API double CompatWin32_TimeScale(void);

// --- Modules ----------------------------------------------------------------

// GetProcAddress finds no export `name` in the system modules ("kernel32"
// and its kin) of this process from now on, as on an older Windows that
// lacks it; `hidden` FALSE finds it again.
WIN32_API void CompatWin32_HideSystemExport(LPCSTR name, BOOL hidden);

// --- Registry ---------------------------------------------------------------

// Writes to the key `subKey` of `root` (HKEY_CURRENT_USER or
// HKEY_LOCAL_MACHINE) and to every key below it fail with
// ERROR_ACCESS_DENIED in this process from now on, as under a key whose
// permissions deny the user: opening or creating it with any write access,
// and creating it when missing. Reading is unaffected. FALSE for another root.
WIN32_API BOOL CompatWin32_DenyRegistryWrites(HKEY root, LPCWSTR subKey);
// Lifts every denial made by CompatWin32_DenyRegistryWrites.
WIN32_API void CompatWin32_AllowRegistryWrites(void);

// --- Files ------------------------------------------------------------------

// Creating, writing, deleting or moving files and folders below `folder`
// (not the folder itself) fails with ERROR_ACCESS_DENIED in this process from
// now on, as in a folder whose permissions deny the user; a read-only folder
// refuses nothing to root, who runs the tests. Applies to CreateFileW with
// write access or when it would make or truncate the file,
// CreateDirectoryW, DeleteFileW, RemoveDirectoryW and MoveFileExW (either
// name); reading is unaffected. Paths are compared once made absolute, with
// "." and ".." taken out and without following links. FALSE for a null or
// empty folder.
WIN32_API BOOL CompatWin32_DenyFileWrites(LPCWSTR folder);
// Lifts every denial made by CompatWin32_DenyFileWrites.
WIN32_API void CompatWin32_AllowFileWrites(void);

// --- Locale -----------------------------------------------------------------

// Called with each locale SetThreadLocale gives a thread, on that thread;
// null stops it.
typedef void(WINAPI* CompatWin32_ThreadLocaleObserver)(LCID locale);
WIN32_API void WINAPI CompatWin32_ObserveThreadLocale(CompatWin32_ThreadLocaleObserver observer);

// --- timer queues -------------------------------------------------------------

// How many timer queues this process has made with CreateTimerQueue and not
// yet deleted.
WIN32_API UINT CompatWin32_TimerQueueCount(void);

// --- COM --------------------------------------------------------------------

// The next `count` BSTR allocations (SysAllocString, SysAllocStringLen,
// SysReAllocString and the copies that VariantCopy and the SAFEARRAY
// functions make) fail as when memory runs out. 0 cancels what is left.
WIN32_API void CompatWin32_FailNextBstrAllocations(ULONG count);

// Waits (`timeoutMs` at most) until no client's connection to this
// process's class objects is left and no call or release from a client is
// under way in the multithreaded apartment: each connection that ended has
// then been retired, what its client held given back and freed. FALSE on
// time-out. Lets a test that plays the client end its round quiescent.
WIN32_API BOOL CompatWin32_AwaitComServerIdle(DWORD timeoutMs);

// Registers, for the current user, the shared library that holds `code` (any
// function of it) as the in-process server of class `clsid`:
// HKCU\Software\Classes\CLSID\{clsid}\InprocServer32 names the library, with
// the value ThreadingModel unless `threadingModel` is null. What a server's
// DllRegisterServer does. S_OK or SELFREG_E_CLASS.
struct _GUID;
WIN32_API HRESULT CompatWin32_RegisterInprocServer(const struct _GUID* clsid, const void* code,
                                                   LPCWSTR threadingModel);
// Removes the class's key for the current user (S_OK also when it was not
// there), so that creating the class fails with REGDB_E_CLASSNOTREG.
WIN32_API HRESULT CompatWin32_UnregisterInprocServer(const struct _GUID* clsid);

// --- Data protection --------------------------------------------------------

// The next `count` CryptProtectData calls of this process fail with `error`
// before they touch the key (0 cancels what is left).
WIN32_API void CompatWin32_FailNextCryptProtectData(UINT count, DWORD error);
// The path of the current user's data-protection key file (whether or not
// it exists yet). Returns the path's length; the path is cut to fit `size`
// and always terminated.
WIN32_API int CompatWin32_DataProtectionKeyFile(char* buffer, int size);

// --- Windows ----------------------------------------------------------------

typedef struct tagCOMPAT_WINDOW_STATE {
    BOOL visible;
    BOOL iconic;
    int lastShowCommand; // -1 until ShowWindow is called
    UINT showCount;
    UINT foregroundCount;
    UINT bringToTopCount;
    UINT focusCount;
    // As created or last placed by SetWindowPos: screen coordinates for
    // top-level windows, the parent's client coordinates for children.
    RECT rect;
    BOOL topmost; // WS_EX_TOPMOST, or SetWindowPos with HWND_TOPMOST
    UINT setPosCount;
    // Set with WM_SETICON (handles of the window's own process).
    HICON bigIcon;
    HICON smallIcon;
} COMPAT_WINDOW_STATE;

// Where an icon came from: its module (null: the program), its resource
// name (a number in `id`, else `name`) and its size.
typedef struct tagCOMPAT_ICON_INFO {
    HMODULE module;
    WORD id;
    WCHAR name[64];
    int width;
    int height;
    BOOL shared;
} COMPAT_ICON_INFO;
WIN32_API BOOL CompatWin32_GetIconInfo(HICON icon, COMPAT_ICON_INFO* info);

// The simulated state of a window of this or another process.
WIN32_API BOOL CompatWin32_GetWindowState(HWND hWnd, COMPAT_WINDOW_STATE* state);
// Makes the next `count` CreateWindowExW calls of this process fail with
// `error` before any message is sent.
WIN32_API void CompatWin32_FailNextCreateWindow(UINT count, DWORD error);
// Path of the socket through which other processes reach a window: the
// socket of the window's process (empty when the window is not reachable
// from outside). Returns the path length.
WIN32_API int CompatWin32_WindowSocketPath(HWND hWnd, char* buffer, int size);
// The process that sent the message the calling thread's window procedure
// is running: its id while a message sent with SendMessageW (or a variant)
// runs, from this process or another; 0 while none does (a posted message,
// or no message at all). Lets a window answer only its sender's process.
WIN32_API DWORD WINAPI CompatWin32_SendingProcessId(void);

// --- Message boxes ----------------------------------------------------------

// How many message boxes this process has shown, and the text, caption
// (each up to `count` WCHARs, terminated) and style of the one numbered
// `index` (0 first). FALSE when there is no such box.
WIN32_API UINT CompatWin32_MessageBoxCount(void);
WIN32_API BOOL CompatWin32_MessageBoxAt(UINT index, LPWSTR text, LPWSTR caption, int count,
                                        HWND* owner, UINT* type);
WIN32_API void CompatWin32_ClearMessageBoxes(void);

// --- Notification area ------------------------------------------------------

// How many Shell_NotifyIconW calls this process has made, and the one
// numbered `index` (0 first): its message, the data as passed (the fields
// beyond the caller's cbSize zero) and its result. FALSE when there is no
// such call. <shellapi.h> defines NOTIFYICONDATAW.
struct _NOTIFYICONDATAW;
WIN32_API UINT CompatWin32_NotifyIconCallCount(void);
WIN32_API BOOL CompatWin32_NotifyIconCallAt(UINT index, DWORD* message,
                                            struct _NOTIFYICONDATAW* data, BOOL* result);
// Forgets the recorded calls (the icons stay).
WIN32_API void CompatWin32_ClearNotifyIconCalls(void);

// --- Menus, cursor, taskbar ---------------------------------------------------

// The next TrackPopupMenu of this process picks the item with command
// identifier `id` (0: the user dismisses the menu). Used once.
WIN32_API void CompatWin32_ChooseMenuItem(UINT id);
// One item of a menu of this process: its identifier, its flags (MF_GRAYED,
// MF_DISABLED, MF_CHECKED, MF_SEPARATOR) and its text (cut to fit, always
// terminated). FALSE when the menu has no item at `position`.
typedef struct tagCOMPAT_MENU_ITEM {
    UINT id;
    UINT flags;
    WCHAR text[128];
} COMPAT_MENU_ITEM;
WIN32_API BOOL CompatWin32_GetMenuItem(HMENU menu, UINT position, COMPAT_MENU_ITEM* item);
// The last TrackPopupMenu of this process: the menu, its owner window, the
// position and flags it was given, and how many menus were tracked so far.
// FALSE before the first.
typedef struct tagCOMPAT_MENU_TRACK {
    HMENU menu;
    HWND owner;
    int x;
    int y;
    UINT flags;
    UINT count;
} COMPAT_MENU_TRACK;
WIN32_API BOOL CompatWin32_LastTrackedMenu(COMPAT_MENU_TRACK* track);
// The user at the machine's screen, for programs the test does not run
// itself: the next TrackPopupMenu of any process of the machine that has no
// choice of its own (CompatWin32_ChooseMenuItem) picks the enabled item
// whose text is `text`, or none when the menu has no such item; used once.
// Null forgets a choice not yet used. FALSE when it cannot be stored.
WIN32_API BOOL CompatWin32_ChooseMenuItemOnMachine(LPCWSTR text);
// The items of the machine's last tracked menu, one line each: "<id>
// <flags> <text>" in UTF-8. Returns the text's length, 0 before the first;
// the text is cut to fit `size` and always terminated.
WIN32_API int CompatWin32_LastMachineMenu(char* buffer, int size);
// Where GetCursorPos says the cursor is, for this process.
WIN32_API void CompatWin32_SetCursorPos(int x, int y);
// What the shell does when the taskbar is re-created: the notification
// area forgets this process's icons, and the registered message
// "TaskbarCreated" is posted to every top-level window of the machine.
// Returns how many windows it was posted to.
WIN32_API UINT CompatWin32_TaskbarCreated(void);
