// The process's environment as Windows programs read it: single variables
// and the expansion of "%NAME%" references.
//
// Names are matched without regard to case, as on Windows (an exact match
// first). Where the environment lacks them, the profile's variables answer
// with the simulated user's folders (<win32/profiles.h>): APPDATA,
// LOCALAPPDATA and USERPROFILE; TEMP and TMP answer with GetTempPathW's
// folder without its trailing separator. A variable the environment sets
// always wins. Paths are the machine's native paths, which the file calls
// take together with '\' separators. C and C++.
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

// The value's length without the terminator; when it does not fit in `size`
// characters, the size needed with the terminator (nothing is written). 0
// for a variable that is not set (ERROR_ENVVAR_NOT_FOUND) or is empty
// (ERROR_SUCCESS). The A form counts bytes of the ANSI code page.
WIN32_API DWORD WINAPI GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size);
WIN32_API DWORD WINAPI GetEnvironmentVariableA(LPCSTR name, LPSTR buffer, DWORD size);

// Replaces each "%NAME%" of a set variable with its value; an unknown or
// empty name stays as written ("%X%" gives "%X%"), and so does a '%' without
// a closing one. Returns the expanded text's size with the terminator, also
// when it does not fit in `size` characters (then nothing is written); 0 on
// failure (ERROR_INVALID_PARAMETER for a null source). The A form works in
// bytes of the ANSI code page and follows the same size rules.
WIN32_API DWORD WINAPI ExpandEnvironmentStringsW(LPCWSTR source, LPWSTR destination, DWORD size);
WIN32_API DWORD WINAPI ExpandEnvironmentStringsA(LPCSTR source, LPSTR destination, DWORD size);
