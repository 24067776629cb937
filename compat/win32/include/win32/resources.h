// Resources: data embedded in a module at build time (ostwick_add_resources
// in cmake/OstwickResources.cmake), found by type, name and language, also
// in a module loaded with LOAD_LIBRARY_AS_DATAFILE, whose code never runs.
//
// Types and names are numbers (MAKEINTRESOURCEW) or names, the latter
// compared without regard to case; "#123" stands for the number 123. A
// resource's data stays valid while its module is loaded and is read-only.
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

typedef struct CompatWin32_Resource* HRSRC;

#define IS_INTRESOURCE(r) ((((ULONG_PTR)(r)) >> 16) == 0)
#define MAKEINTRESOURCEW(i) ((LPWSTR)((ULONG_PTR)((WORD)(i))))
#define MAKEINTRESOURCE MAKEINTRESOURCEW

#define RT_CURSOR MAKEINTRESOURCEW(1)
#define RT_BITMAP MAKEINTRESOURCEW(2)
#define RT_ICON MAKEINTRESOURCEW(3)
#define RT_MENU MAKEINTRESOURCEW(4)
#define RT_DIALOG MAKEINTRESOURCEW(5)
#define RT_STRING MAKEINTRESOURCEW(6)
#define RT_RCDATA MAKEINTRESOURCEW(10)
#define RT_GROUP_ICON MAKEINTRESOURCEW(14)
#define RT_VERSION MAKEINTRESOURCEW(16)
#define RT_HTML MAKEINTRESOURCEW(23)
#define RT_MANIFEST MAKEINTRESOURCEW(24)

// The language chosen: the thread's UI language (GetUserDefaultLangID), then
// neutral, then US English, then the first the module has.
WIN32_API HRSRC WINAPI FindResourceW(HMODULE module, LPCWSTR name, LPCWSTR type);
// Exactly the language given (note the order: type before name).
WIN32_API HRSRC WINAPI FindResourceExW(HMODULE module, LPCWSTR type, LPCWSTR name, WORD language);
WIN32_API HGLOBAL WINAPI LoadResource(HMODULE module, HRSRC resource);
WIN32_API LPVOID WINAPI LockResource(HGLOBAL data);
WIN32_API DWORD WINAPI SizeofResource(HMODULE module, HRSRC resource);
// String `id` of the module's string tables. With size 0, *buffer receives
// a read-only pointer to the string (not zero-terminated) and its length is
// returned. Otherwise at most size - 1 characters are copied and
// terminated. 0 when there is no such string.
WIN32_API int WINAPI LoadStringW(HINSTANCE module, UINT id, LPWSTR buffer, int size);
