// The Data Protection API for the user scope: CryptProtectData seals bytes
// with a key only the same user holds, CryptUnprotectData opens them again.
//
// Each user (the name GetUserNameW reports) has a random 256-bit key of its
// own in "<machine root>/dpapi/<user>.key" (mode 0600, in a folder of mode
// 0700), made on the first protection and never built in. A blob is
// AES-256-GCM: a version, the key's identifier, the description, the nonce,
// the sealed bytes and the tag; the version, the identifier, the
// description and the optional entropy are authenticated with them. So a
// blob of another user, a damaged one and a cut one all fail to open, with
// the thread's last error:
//   ERROR_INVALID_DATA (13)        shorter than a blob's fixed parts, or
//                                  than the description it announces
//   NTE_BAD_VER (0x80090007)       a version this code does not know
//   NTE_BAD_KEY_STATE (0x8009000B) sealed with a key the user does not hold
//                                  (another user's, or a key file made anew)
//   NTE_BAD_DATA (0x80090005)      the tag does not match: damaged bytes or
//                                  other entropy
//   NTE_BAD_KEYSET (0x80090016)    the user's key file is not a private
//                                  regular file of this account, or damaged
// The output goes into a LocalAlloc block (LocalFree releases it). Flags:
// CRYPTPROTECT_UI_FORBIDDEN and CRYPTPROTECT_AUDIT are accepted (there is no
// user interface, nothing is audited); the machine scope is not served
// (NTE_BAD_FLAGS). The description CryptProtectData is given stays in the
// blob (readable without the key, as on Windows) and CryptUnprotectData
// hands it out where asked (empty when there was none; blobs made before
// descriptions were kept open with an empty one). The prompt structure is
// not used.
#pragma once

#include <win32/crypt.h>
#include <win32/types.h>
#include <win32/winerror.h>

typedef struct _CRYPTOAPI_BLOB DATA_BLOB, *PDATA_BLOB;

typedef struct _CRYPTPROTECT_PROMPTSTRUCT {
    DWORD cbSize;
    DWORD dwPromptFlags;
    HWND hwndApp;
    LPCWSTR szPrompt;
} CRYPTPROTECT_PROMPTSTRUCT, *PCRYPTPROTECT_PROMPTSTRUCT;

#define CRYPTPROTECT_UI_FORBIDDEN 0x1
#define CRYPTPROTECT_LOCAL_MACHINE 0x4
#define CRYPTPROTECT_AUDIT 0x10

#define NTE_BAD_DATA _HRESULT_TYPEDEF_(0x80090005L)
#define NTE_BAD_VER _HRESULT_TYPEDEF_(0x80090007L)
#define NTE_BAD_KEY_STATE _HRESULT_TYPEDEF_(0x8009000BL)
#define NTE_FAIL _HRESULT_TYPEDEF_(0x80090020L)

WIN32_API BOOL WINAPI CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description,
                                       DATA_BLOB* optionalEntropy, PVOID reserved,
                                       CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags,
                                       DATA_BLOB* dataOut);
WIN32_API BOOL WINAPI CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description,
                                         DATA_BLOB* optionalEntropy, PVOID reserved,
                                         CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags,
                                         DATA_BLOB* dataOut);
