// A module's version block (its RT_VERSION resource, VS_VERSION_INFO): the
// fixed part (VS_FIXEDFILEINFO) and the texts of its string tables, read
// from the module's file without running its code.
//
// GetFileVersionInfoW copies the block into the caller's buffer, sized by
// GetFileVersionInfoSizeW; VerQueryValueW finds a value in that copy:
//   "\"                                   the VS_FIXEDFILEINFO
//   "\StringFileInfo\<lang><codepage>\<name>"  a text, its length in WCHARs
//                                         with the terminator
//   "\VarFileInfo\Translation"            the (language, code page) pairs
// The pointers it gives point into the caller's buffer.
#pragma once

#include <win32/types.h>

#define VS_FFI_SIGNATURE 0xFEEF04BDL
#define VS_FFI_STRUCVERSION 0x00010000L
#define VS_FFI_FILEFLAGSMASK 0x0000003FL
#define VOS_NT_WINDOWS32 0x00040004L
#define VFT_UNKNOWN 0x00000000L
#define VFT_APP 0x00000001L
#define VFT_DLL 0x00000002L

typedef struct tagVS_FIXEDFILEINFO {
    DWORD dwSignature;
    DWORD dwStrucVersion;
    DWORD dwFileVersionMS;
    DWORD dwFileVersionLS;
    DWORD dwProductVersionMS;
    DWORD dwProductVersionLS;
    DWORD dwFileFlagsMask;
    DWORD dwFileFlags;
    DWORD dwFileOS;
    DWORD dwFileType;
    DWORD dwFileSubtype;
    DWORD dwFileDateMS;
    DWORD dwFileDateLS;
} VS_FIXEDFILEINFO;

// The bytes GetFileVersionInfoW needs for the file's block; 0 with
// ERROR_RESOURCE_TYPE_NOT_FOUND when the module has none,
// ERROR_FILE_NOT_FOUND when there is no such file (ERROR_PATH_NOT_FOUND when
// a folder of its path is missing), or the error that kept the file from
// being read. `handle` (may be null) is set to 0.
WIN32_API DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR fileName, LPDWORD handle);
// Copies the block into `data` (`size` bytes; ERROR_INSUFFICIENT_BUFFER when
// fewer than GetFileVersionInfoSizeW's). `handle` is ignored.
WIN32_API BOOL WINAPI GetFileVersionInfoW(LPCWSTR fileName, DWORD handle, DWORD size,
                                          LPVOID data);
// FALSE when the block has no such value.
WIN32_API BOOL WINAPI VerQueryValueW(LPCVOID block, LPCWSTR subBlock, LPVOID* value,
                                     PUINT length);
