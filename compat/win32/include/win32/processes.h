// Processes: this one, the machine's running processes (looked up by image
// name) and programs started with CreateProcessW.
//
// The process table (EnumProcesses, OpenProcess by id) holds the processes
// of the calling process's simulated machine only: another machine's
// processes, and processes of none, are not listed and OpenProcess refuses
// their ids (ERROR_INVALID_PARAMETER, as for an id no process has). A
// program started with CreateProcessW runs on its parent's machine.
//
// A process's image name is the file name of its program with ".exe" added
// when it has none, so a program named "lync" is seen as "lync.exe".
#pragma once

#include <win32/handles.h>
#include <win32/types.h>
#include <win32/winerror.h>

#define PROCESS_TERMINATE 0x0001
#define PROCESS_VM_READ 0x0010
#define PROCESS_QUERY_INFORMATION 0x0400
#define PROCESS_QUERY_LIMITED_INFORMATION 0x1000
#define PROCESS_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0xFFFF)

#define CREATE_DEFAULT_ERROR_MODE 0x04000000
#define CREATE_NEW_CONSOLE 0x00000010
#define CREATE_NO_WINDOW 0x08000000
#define DETACHED_PROCESS 0x00000008
#define CREATE_UNICODE_ENVIRONMENT 0x00000400
#define NORMAL_PRIORITY_CLASS 0x00000020
#define STARTF_USESHOWWINDOW 0x00000001

typedef struct _STARTUPINFOW {
    DWORD cb;
    LPWSTR lpReserved;
    LPWSTR lpDesktop;
    LPWSTR lpTitle;
    DWORD dwX;
    DWORD dwY;
    DWORD dwXSize;
    DWORD dwYSize;
    DWORD dwXCountChars;
    DWORD dwYCountChars;
    DWORD dwFillAttribute;
    DWORD dwFlags;
    WORD wShowWindow;
    WORD cbReserved2;
    LPBYTE lpReserved2;
    HANDLE hStdInput;
    HANDLE hStdOutput;
    HANDLE hStdError;
} STARTUPINFOW, *LPSTARTUPINFOW;

typedef struct _PROCESS_INFORMATION {
    HANDLE hProcess;
    HANDLE hThread;
    DWORD dwProcessId;
    DWORD dwThreadId;
} PROCESS_INFORMATION, *PPROCESS_INFORMATION, *LPPROCESS_INFORMATION;

WIN32_API DWORD WINAPI GetCurrentProcessId(void);
WIN32_API HANDLE WINAPI OpenProcess(DWORD access, BOOL inherit, DWORD processId);
WIN32_API DWORD WINAPI GetProcessId(HANDLE process);
// STILL_ACTIVE while it runs; a child's exit code once it ended (128 + the
// signal for one a signal ended).
WIN32_API BOOL WINAPI GetExitCodeProcess(HANDLE process, LPDWORD exitCode);
WIN32_API BOOL WINAPI TerminateProcess(HANDLE process, UINT exitCode);
// Whether a process runs under WOW64 (a 32-bit process on 64-bit Windows):
// machine.conf's "windows.wow64" says so for every process of the machine.
// Windows without WOW64 may lack the function: look it up in "kernel32".
WIN32_API BOOL WINAPI IsWow64Process(HANDLE process, PBOOL wow64Process);
// Ends the process in Windows' order: its other threads stop where they
// stand (a wait on one this library started returns, with `exitCode`),
// stdio's buffers are written out, then the exit handlers and the static
// destructors of the program and its libraries run, and the process ends.
// A clean-up that waits for a stopped thread or a lock one holds ends the
// process at once; a thread that cannot be stopped leaves no clean-up to run.
WIN32_API DECLSPEC_NORETURN void WINAPI ExitProcess(UINT exitCode);

// Starts a program. The application name is the program's path (a missing
// ".exe" and letter case are forgiven); without it the first word of the
// command line is. The command line is split into arguments by the Windows
// rules (quotes, backslashes before quotes); its first word is argv[0].
WIN32_API BOOL WINAPI CreateProcessW(LPCWSTR applicationName, LPWSTR commandLine,
                                     LPSECURITY_ATTRIBUTES processAttributes,
                                     LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles,
                                     DWORD flags, LPVOID environment, LPCWSTR currentDirectory,
                                     LPSTARTUPINFOW startupInfo,
                                     LPPROCESS_INFORMATION processInformation);

// Process status: the ids of running processes, their modules and names.
WIN32_API BOOL WINAPI EnumProcesses(DWORD* processIds, DWORD bytes, DWORD* bytesReturned);
WIN32_API BOOL WINAPI EnumProcessModules(HANDLE process, HMODULE* modules, DWORD bytes,
                                         LPDWORD bytesNeeded);
WIN32_API DWORD WINAPI GetModuleBaseNameW(HANDLE process, HMODULE module, LPWSTR baseName,
                                          DWORD size);
WIN32_API DWORD WINAPI GetModuleFileNameExW(HANDLE process, HMODULE module, LPWSTR fileName,
                                            DWORD size);

// Splits a command line as CreateProcessW does; free the result with LocalFree.
WIN32_API LPWSTR* WINAPI CommandLineToArgvW(LPCWSTR commandLine, int* count);
WIN32_API LPWSTR WINAPI GetCommandLineW(void);
