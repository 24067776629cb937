// Modules: loading shared libraries by their Windows names, their exports,
// and the files they came from.
//
// "Name.dll" is the library "libName.so" (or "Name.so", or the name as
// given). An absolute path is taken as it is. A bare or relative name is
// looked for where the LOAD_LIBRARY_SEARCH_ flags say: the program's own
// folder with APPLICATION_DIR, the folder SetDllDirectoryW named with
// USER_DIRS, the system folder (GetSystemDirectoryW) with SYSTEM32, all in
// that order with DEFAULT_DIRS or without any of them. Never in the current
// directory (unless the DLL directory is relative: it is taken from there).
// Letter case of the file name is forgiven.
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

// Of the one function type that converts to any other without a warning.
typedef void(WINAPI* FARPROC)(void);

#define DONT_RESOLVE_DLL_REFERENCES 0x00000001
#define LOAD_LIBRARY_AS_DATAFILE 0x00000002
#define LOAD_WITH_ALTERED_SEARCH_PATH 0x00000008
#define LOAD_LIBRARY_AS_IMAGE_RESOURCE 0x00000020
#define LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE 0x00000040
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#define LOAD_LIBRARY_SEARCH_APPLICATION_DIR 0x00000200
#define LOAD_LIBRARY_SEARCH_USER_DIRS 0x00000400
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#define LOAD_LIBRARY_SEARCH_DEFAULT_DIRS 0x00001000

// DllMain's reasons. LoadLibrary calls a module's exported DllMain with
// DLL_PROCESS_ATTACH when it maps the module, FreeLibrary with
// DLL_PROCESS_DETACH before it unmaps it; thread notifications are not sent.
#define DLL_PROCESS_DETACH 0
#define DLL_PROCESS_ATTACH 1
#define DLL_THREAD_ATTACH 2
#define DLL_THREAD_DETACH 3

typedef BOOL(WINAPI* PDLL_MAIN)(HINSTANCE module, DWORD reason, LPVOID reserved);

#define GET_MODULE_HANDLE_EX_FLAG_PIN 0x00000001
#define GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT 0x00000002
#define GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS 0x00000004

// A module whose DllMain answers FALSE to DLL_PROCESS_ATTACH is unloaded
// again (after DLL_PROCESS_DETACH) and the load fails with
// ERROR_DLL_INIT_FAILED. Modules already mapped when first loaded here (linked
// by the program) get no notifications.
WIN32_API HMODULE WINAPI LoadLibraryW(LPCWSTR fileName);
// With LOAD_LIBRARY_AS_DATAFILE (or _EXCLUSIVE, or AS_IMAGE_RESOURCE) the
// file is mapped read-only and none of its code runs: the handle serves
// FreeLibrary only (GetProcAddress and GetModuleFileNameW refuse it).
WIN32_API HMODULE WINAPI LoadLibraryExW(LPCWSTR fileName, HANDLE reserved, DWORD flags);
WIN32_API HMODULE WINAPI LoadLibraryA(LPCSTR fileName);
WIN32_API BOOL WINAPI FreeLibrary(HMODULE module);
WIN32_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName);
// Null: the program itself. A name finds a module already loaded. The
// system modules (kernel32, user32, advapi32, ole32, oleaut32, shell32, with
// or without ".dll") are compat/win32's own library, loaded in every process.
// The program's own file name (or full path) names the program.
WIN32_API HMODULE WINAPI GetModuleHandleW(LPCWSTR moduleName);
WIN32_API HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName);
// With FROM_ADDRESS, moduleName is an address inside the module wanted.
WIN32_API BOOL WINAPI GetModuleHandleExW(DWORD flags, LPCWSTR moduleName, HMODULE* module);
// The module's full path (the program's for null); a path that does not fit
// is cut, zero-terminated, and the result is `size` with
// ERROR_INSUFFICIENT_BUFFER.
WIN32_API DWORD WINAPI GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
// The same in the ANSI code page; `size` in bytes.
WIN32_API DWORD WINAPI GetModuleFileNameA(HMODULE module, LPSTR fileName, DWORD size);
// The process's DLL directory, searched after the program's folder; null
// or an empty text removes it. GetDllDirectoryW answers its length (0 when
// there is none), or the size needed with the terminator when it does not
// fit in `size` WCHARs.
WIN32_API BOOL WINAPI SetDllDirectoryW(LPCWSTR pathName);
WIN32_API DWORD WINAPI GetDllDirectoryW(DWORD size, LPWSTR buffer);
// The simulated system folder, "<machine root>/windows/system32" (made at
// its first use). Returns its length, or the size needed with the
// terminator when it does not fit in `size` WCHARs.
WIN32_API UINT WINAPI GetSystemDirectoryW(LPWSTR buffer, UINT size);
