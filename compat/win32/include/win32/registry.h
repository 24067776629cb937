// The registry: HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE and HKEY_CLASSES_ROOT,
// durable and shared by every process of the machine.
//
// Key and value names compare without regard to case. Text values are kept
// as UTF-16LE, as on Windows; the W functions take and give WCHARs and count
// their sizes in bytes of the caller's WCHARs: sizeof(WCHAR), 4 bytes here,
// per character (one WCHAR holds a whole character), terminator included
// when the data has one. The A functions count bytes of ANSI text.
// HKEY_LOCAL_MACHINE refuses writes (ERROR_ACCESS_DENIED) unless the machine
// says it is writable (machine.conf's "hklm.writable": the caller may write
// there, as an administrator may on Windows).
//
// HKEY_CLASSES_ROOT shows HKCU\Software\Classes over HKLM\Software\Classes.
// Written through it, as on Windows: an existing key is written where it
// exists (the user's key when both have it; a key only the machine has
// refuses write access when the machine is not writable), and a new key goes
// to HKLM\Software\Classes when the machine is writable, to the user's
// classes otherwise. A key deleted through it is deleted where it is found
// first, the user's first.
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)((LONG)0x80000000))
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)((LONG)0x80000001))
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)((LONG)0x80000002))

typedef DWORD REGSAM;
typedef LONG LSTATUS;

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_NOTIFY 0x0010
#define KEY_CREATE_LINK 0x0020
#define KEY_WOW64_64KEY 0x0100
#define KEY_WOW64_32KEY 0x0200
#define KEY_READ 0x20019
#define KEY_EXECUTE KEY_READ
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0x00000000
#define REG_OPTION_VOLATILE 0x00000001
#define REG_CREATED_NEW_KEY 0x00000001
#define REG_OPENED_EXISTING_KEY 0x00000002

#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_DWORD_LITTLE_ENDIAN 4
#define REG_DWORD_BIG_ENDIAN 5
#define REG_LINK 6
#define REG_MULTI_SZ 7
#define REG_QWORD 11

WIN32_API LSTATUS WINAPI RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD options, REGSAM access,
                                       PHKEY result);
WIN32_API LSTATUS WINAPI RegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, REGSAM access,
                                       PHKEY result);
WIN32_API LSTATUS WINAPI RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD reserved, LPWSTR className,
                                         DWORD options, REGSAM access,
                                         LPSECURITY_ATTRIBUTES attributes, PHKEY result,
                                         LPDWORD disposition);
WIN32_API LSTATUS WINAPI RegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR className,
                                         DWORD options, REGSAM access,
                                         LPSECURITY_ATTRIBUTES attributes, PHKEY result,
                                         LPDWORD disposition);
WIN32_API LSTATUS WINAPI RegCloseKey(HKEY key);

// With a null data pointer the size is reported; with a buffer too small the
// result is ERROR_MORE_DATA and *dataSize the size needed.
WIN32_API LSTATUS WINAPI RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD reserved,
                                          LPDWORD type, LPBYTE data, LPDWORD dataSize);
WIN32_API LSTATUS WINAPI RegQueryValueExA(HKEY key, LPCSTR valueName, LPDWORD reserved,
                                          LPDWORD type, LPBYTE data, LPDWORD dataSize);
WIN32_API LSTATUS WINAPI RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD reserved, DWORD type,
                                        const BYTE* data, DWORD dataSize);
WIN32_API LSTATUS WINAPI RegSetValueExA(HKEY key, LPCSTR valueName, DWORD reserved, DWORD type,
                                        const BYTE* data, DWORD dataSize);
WIN32_API LSTATUS WINAPI RegDeleteValueW(HKEY key, LPCWSTR valueName);

// Sub-keys come in order of their names (without regard to case), values
// in the order they were first written.
WIN32_API LSTATUS WINAPI RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength,
                                       LPDWORD reserved, LPWSTR className, LPDWORD classLength,
                                       LPFILETIME lastWriteTime);
// Names in the ANSI code page; *nameLength is in bytes.
WIN32_API LSTATUS WINAPI RegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLength,
                                       LPDWORD reserved, LPSTR className, LPDWORD classLength,
                                       LPFILETIME lastWriteTime);
WIN32_API LSTATUS WINAPI RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName,
                                       LPDWORD valueNameLength, LPDWORD reserved, LPDWORD type,
                                       LPBYTE data, LPDWORD dataSize);
WIN32_API LSTATUS WINAPI RegQueryInfoKeyW(HKEY key, LPWSTR className, LPDWORD classLength,
                                          LPDWORD reserved, LPDWORD subKeys,
                                          LPDWORD maxSubKeyLength, LPDWORD maxClassLength,
                                          LPDWORD values, LPDWORD maxValueNameLength,
                                          LPDWORD maxValueLength, LPDWORD securityDescriptor,
                                          LPFILETIME lastWriteTime);

// Deletes a key without sub-keys (ERROR_ACCESS_DENIED otherwise).
WIN32_API LSTATUS WINAPI RegDeleteKeyW(HKEY key, LPCWSTR subKey);
WIN32_API LSTATUS WINAPI RegDeleteKeyA(HKEY key, LPCSTR subKey);
// Deletes a key and everything below it; with no sub-key named, empties the key.
WIN32_API LSTATUS WINAPI RegDeleteTreeW(HKEY key, LPCWSTR subKey);
// Maps a predefined key (HKEY_CLASSES_ROOT, HKEY_CURRENT_USER,
// HKEY_LOCAL_MACHINE) to an open key for the whole process: what the process
// does through the predefined key goes to `newKey` (which may be closed
// afterwards) until the mapping is removed with a null `newKey`.
WIN32_API LSTATUS WINAPI RegOverridePredefKey(HKEY key, HKEY newKey);
