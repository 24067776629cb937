// Access control: the process's user as a security identifier (SID), access
// lists (ACLs) of allowing entries, and security descriptors that carry one
// as their DACL, in Windows' own binary layouts.
//
// The simulated machine knows one user per Unix account: the user's SID is
// S-1-22-1-<uid> (the "Unix user" authority). A security descriptor given
// to CreateFileW takes effect as the file's Unix mode: a DACL whose entries
// all allow the process's user alone (nothing for anyone else) makes the
// file its owner's only, mode 0600; any other descriptor leaves the default.
#pragma once

#include <win32/handles.h>
#include <win32/types.h>
#include <win32/winerror.h>

typedef DWORD ACCESS_MASK;
typedef PVOID PSID;
typedef WORD SECURITY_DESCRIPTOR_CONTROL, *PSECURITY_DESCRIPTOR_CONTROL;
typedef PVOID PSECURITY_DESCRIPTOR;

typedef struct _SID_IDENTIFIER_AUTHORITY {
    BYTE Value[6];
} SID_IDENTIFIER_AUTHORITY, *PSID_IDENTIFIER_AUTHORITY;

typedef struct _SID {
    BYTE Revision;
    BYTE SubAuthorityCount;
    SID_IDENTIFIER_AUTHORITY IdentifierAuthority;
    DWORD SubAuthority[1];
} SID;

typedef struct _SID_AND_ATTRIBUTES {
    PSID Sid;
    DWORD Attributes;
} SID_AND_ATTRIBUTES, *PSID_AND_ATTRIBUTES;

typedef struct _TOKEN_USER {
    SID_AND_ATTRIBUTES User;
} TOKEN_USER, *PTOKEN_USER;

typedef enum _TOKEN_INFORMATION_CLASS {
    TokenUser = 1,
    TokenGroups,
    TokenPrivileges,
    TokenOwner,
} TOKEN_INFORMATION_CLASS;

typedef struct _ACL {
    BYTE AclRevision;
    BYTE Sbz1;
    WORD AclSize;
    WORD AceCount;
    WORD Sbz2;
} ACL, *PACL;

typedef struct _ACE_HEADER {
    BYTE AceType;
    BYTE AceFlags;
    WORD AceSize;
} ACE_HEADER, *PACE_HEADER;

// The SID follows the mask, starting at SidStart.
typedef struct _ACCESS_ALLOWED_ACE {
    ACE_HEADER Header;
    ACCESS_MASK Mask;
    DWORD SidStart;
} ACCESS_ALLOWED_ACE, *PACCESS_ALLOWED_ACE;

// The absolute form (pointers to its parts).
typedef struct _SECURITY_DESCRIPTOR {
    BYTE Revision;
    BYTE Sbz1;
    SECURITY_DESCRIPTOR_CONTROL Control;
    PSID Owner;
    PSID Group;
    PACL Sacl;
    PACL Dacl;
} SECURITY_DESCRIPTOR, *PISECURITY_DESCRIPTOR;

#define ACL_REVISION 2
#define SECURITY_DESCRIPTOR_REVISION 1
#define ACCESS_ALLOWED_ACE_TYPE 0x0
#define SE_DACL_PRESENT 0x0004
#define SE_DACL_DEFAULTED 0x0008
#define SE_DACL_PROTECTED 0x1000
#define TOKEN_QUERY 0x0008
#define FILE_ALL_ACCESS (STANDARD_RIGHTS_REQUIRED | SYNCHRONIZE | 0x1FF)

// The current process only (GetCurrentProcess()): any other handle is
// ERROR_ACCESS_DENIED. The token goes with CloseHandle.
WIN32_API BOOL WINAPI OpenProcessToken(HANDLE process, DWORD desiredAccess, PHANDLE token);
// TokenUser only (other classes: ERROR_INVALID_PARAMETER): a TOKEN_USER
// followed by the SID it points to. *returnLength is the size needed, also
// on failure (ERROR_INSUFFICIENT_BUFFER).
WIN32_API BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass,
                                          LPVOID information, DWORD length,
                                          PDWORD returnLength);
WIN32_API DWORD WINAPI GetLengthSid(PSID sid);

// An empty list of `length` bytes (ERROR_INSUFFICIENT_BUFFER when smaller
// than its header; ACL_REVISION only).
WIN32_API BOOL WINAPI InitializeAcl(PACL acl, DWORD length, DWORD revision);
// Appends an allowing entry; ERROR_ALLOTTED_SPACE_EXCEEDED when the list has
// no room for it.
WIN32_API BOOL WINAPI AddAccessAllowedAce(PACL acl, DWORD revision, DWORD accessMask, PSID sid);

// An absolute descriptor with no owner, group or lists.
WIN32_API BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor,
                                                   DWORD revision);
WIN32_API BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present,
                                                PACL dacl, BOOL defaulted);
// Only SE_DACL_PROTECTED may be set or cleared here (else
// ERROR_INVALID_PARAMETER).
WIN32_API BOOL WINAPI SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                                   SECURITY_DESCRIPTOR_CONTROL bitsOfInterest,
                                                   SECURITY_DESCRIPTOR_CONTROL bitsToSet);
