// The Security Support Provider Interface subset of "secur32.dll": the
// packages "Negotiate" (SPNEGO) and "Kerberos" for the initiating side,
// reached through the function table of InitSecurityInterfaceW or the
// library's exports of the same names. Texts are WCHAR (32-bit here).
//
// The library is its own module, libsecur32.so, over MIT Kerberos' GSSAPI:
// it uses the Kerberos configuration and credential cache of the process
// (KRB5_CONFIG, KRB5CCNAME), so default credentials are the tickets of the
// cache; explicit credentials (SEC_WINNT_AUTH_IDENTITY_W) obtain tickets
// for "user@DOMAIN" with the password, the domain taken as the upper-case
// realm. A target name is a Kerberos principal name ("HTTP/host@REALM").
// Programs load the library at run time (LoadLibraryW "secur32.dll").
#pragma once

#include <win32/types.h>

typedef LONG SECURITY_STATUS;
typedef WCHAR SEC_WCHAR;
typedef CHAR SEC_CHAR;

#define SEC_E_OK ((SECURITY_STATUS)0x00000000L)
#define SEC_I_CONTINUE_NEEDED ((SECURITY_STATUS)0x00090312L)
#define SEC_I_COMPLETE_NEEDED ((SECURITY_STATUS)0x00090313L)
#define SEC_I_COMPLETE_AND_CONTINUE ((SECURITY_STATUS)0x00090314L)
#define SEC_E_INSUFFICIENT_MEMORY ((SECURITY_STATUS)0x80090300L)
#define SEC_E_INVALID_HANDLE ((SECURITY_STATUS)0x80090301L)
#define SEC_E_UNSUPPORTED_FUNCTION ((SECURITY_STATUS)0x80090302L)
#define SEC_E_TARGET_UNKNOWN ((SECURITY_STATUS)0x80090303L)
#define SEC_E_INTERNAL_ERROR ((SECURITY_STATUS)0x80090304L)
#define SEC_E_SECPKG_NOT_FOUND ((SECURITY_STATUS)0x80090305L)
#define SEC_E_INVALID_TOKEN ((SECURITY_STATUS)0x80090308L)
#define SEC_E_LOGON_DENIED ((SECURITY_STATUS)0x8009030CL)
#define SEC_E_UNKNOWN_CREDENTIALS ((SECURITY_STATUS)0x8009030DL)
#define SEC_E_NO_CREDENTIALS ((SECURITY_STATUS)0x8009030EL)
#define SEC_E_NO_AUTHENTICATING_AUTHORITY ((SECURITY_STATUS)0x80090311L)
#define SEC_E_BUFFER_TOO_SMALL ((SECURITY_STATUS)0x80090321L)
#define SEC_E_TIME_SKEW ((SECURITY_STATUS)0x80090324L)
#define SEC_E_INVALID_PARAMETER ((SECURITY_STATUS)0x8009035DL)

typedef struct _SecHandle {
    ULONG_PTR dwLower;
    ULONG_PTR dwUpper;
} SecHandle, *PSecHandle;
typedef SecHandle CredHandle, *PCredHandle;
typedef SecHandle CtxtHandle, *PCtxtHandle;

typedef LARGE_INTEGER TimeStamp, *PTimeStamp;

#define SECBUFFER_VERSION 0
#define SECBUFFER_EMPTY 0
#define SECBUFFER_DATA 1
#define SECBUFFER_TOKEN 2

typedef struct _SecBuffer {
    ULONG cbBuffer;
    ULONG BufferType;
    void* pvBuffer;
} SecBuffer, *PSecBuffer;

typedef struct _SecBufferDesc {
    ULONG ulVersion;
    ULONG cBuffers;
    PSecBuffer pBuffers;
} SecBufferDesc, *PSecBufferDesc;

typedef struct _SecPkgInfoW {
    ULONG fCapabilities;
    USHORT wVersion;
    USHORT wRPCID;
    ULONG cbMaxToken;
    SEC_WCHAR* Name;
    SEC_WCHAR* Comment;
} SecPkgInfoW, *PSecPkgInfoW;

#define SECPKG_FLAG_INTEGRITY 0x00000001
#define SECPKG_FLAG_PRIVACY 0x00000002
#define SECPKG_FLAG_CONNECTION 0x00000010
#define SECPKG_FLAG_MULTI_REQUIRED 0x00000020
#define SECPKG_FLAG_IMPERSONATION 0x00000100
#define SECPKG_FLAG_ACCEPT_WIN32_NAME 0x00000200
#define SECPKG_FLAG_NEGOTIABLE 0x00000800
#define SECPKG_FLAG_GSS_COMPATIBLE 0x00001000
#define SECPKG_FLAG_LOGON 0x00002000
#define SECPKG_FLAG_MUTUAL_AUTH 0x00010000

#define SEC_WINNT_AUTH_IDENTITY_ANSI 0x1
#define SEC_WINNT_AUTH_IDENTITY_UNICODE 0x2

// Lengths are in characters, without terminators.
typedef struct _SEC_WINNT_AUTH_IDENTITY_W {
    WCHAR* User;
    ULONG UserLength;
    WCHAR* Domain;
    ULONG DomainLength;
    WCHAR* Password;
    ULONG PasswordLength;
    ULONG Flags;
} SEC_WINNT_AUTH_IDENTITY_W, *PSEC_WINNT_AUTH_IDENTITY_W;

#define SECPKG_CRED_INBOUND 0x00000001
#define SECPKG_CRED_OUTBOUND 0x00000002
#define SECPKG_CRED_BOTH 0x00000003

#define SECURITY_NATIVE_DREP 0x00000010
#define SECURITY_NETWORK_DREP 0x00000000

#define ISC_REQ_DELEGATE 0x00000001
#define ISC_REQ_MUTUAL_AUTH 0x00000002
#define ISC_REQ_REPLAY_DETECT 0x00000004
#define ISC_REQ_SEQUENCE_DETECT 0x00000008
#define ISC_REQ_CONFIDENTIALITY 0x00000010
#define ISC_REQ_ALLOCATE_MEMORY 0x00000100
#define ISC_REQ_CONNECTION 0x00000800
#define ISC_REQ_INTEGRITY 0x00010000

#define ISC_RET_DELEGATE 0x00000001
#define ISC_RET_MUTUAL_AUTH 0x00000002
#define ISC_RET_REPLAY_DETECT 0x00000004
#define ISC_RET_SEQUENCE_DETECT 0x00000008
#define ISC_RET_CONFIDENTIALITY 0x00000010
#define ISC_RET_ALLOCATED_MEMORY 0x00000100
#define ISC_RET_CONNECTION 0x00000800
#define ISC_RET_INTEGRITY 0x00010000

typedef void(WINAPI* SEC_GET_KEY_FN)(void* arg, void* principal, ULONG keyVersion, void** key,
                                     SECURITY_STATUS* status);

typedef SECURITY_STATUS(WINAPI* ENUMERATE_SECURITY_PACKAGES_FN_W)(ULONG* packages,
                                                                  PSecPkgInfoW* info);
typedef SECURITY_STATUS(WINAPI* QUERY_SECURITY_PACKAGE_INFO_FN_W)(SEC_WCHAR* packageName,
                                                                  PSecPkgInfoW* info);
typedef SECURITY_STATUS(WINAPI* ACQUIRE_CREDENTIALS_HANDLE_FN_W)(
    SEC_WCHAR* principal, SEC_WCHAR* package, ULONG credentialUse, void* logonId, void* authData,
    SEC_GET_KEY_FN getKeyFn, void* getKeyArgument, PCredHandle credential, PTimeStamp expiry);
typedef SECURITY_STATUS(WINAPI* FREE_CREDENTIALS_HANDLE_FN)(PCredHandle credential);
typedef SECURITY_STATUS(WINAPI* INITIALIZE_SECURITY_CONTEXT_FN_W)(
    PCredHandle credential, PCtxtHandle context, SEC_WCHAR* targetName, ULONG contextReq,
    ULONG reserved1, ULONG targetDataRep, PSecBufferDesc input, ULONG reserved2,
    PCtxtHandle newContext, PSecBufferDesc output, ULONG* contextAttr, PTimeStamp expiry);
typedef SECURITY_STATUS(WINAPI* DELETE_SECURITY_CONTEXT_FN)(PCtxtHandle context);
typedef SECURITY_STATUS(WINAPI* FREE_CONTEXT_BUFFER_FN)(void* buffer);

#define SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION 1

// The entries this subset does not serve are null.
typedef struct _SECURITY_FUNCTION_TABLE_W {
    ULONG dwVersion;
    ENUMERATE_SECURITY_PACKAGES_FN_W EnumerateSecurityPackagesW;
    void* QueryCredentialsAttributesW;
    ACQUIRE_CREDENTIALS_HANDLE_FN_W AcquireCredentialsHandleW;
    FREE_CREDENTIALS_HANDLE_FN FreeCredentialsHandle;
    void* Reserved2;
    INITIALIZE_SECURITY_CONTEXT_FN_W InitializeSecurityContextW;
    void* AcceptSecurityContext;
    void* CompleteAuthToken;
    DELETE_SECURITY_CONTEXT_FN DeleteSecurityContext;
    void* ApplyControlToken;
    void* QueryContextAttributesW;
    void* ImpersonateSecurityContext;
    void* RevertSecurityContext;
    void* MakeSignature;
    void* VerifySignature;
    FREE_CONTEXT_BUFFER_FN FreeContextBuffer;
    QUERY_SECURITY_PACKAGE_INFO_FN_W QuerySecurityPackageInfoW;
    void* Reserved3;
    void* Reserved4;
    void* ExportSecurityContext;
    void* ImportSecurityContextW;
    void* AddCredentialsW;
    void* Reserved8;
    void* QuerySecurityContextToken;
    void* EncryptMessage;
    void* DecryptMessage;
} SecurityFunctionTableW, *PSecurityFunctionTableW;

typedef PSecurityFunctionTableW(WINAPI* INIT_SECURITY_INTERFACE_W)(void);

// The library's exports (the same functions as the table's entries). The
// declarations serve programs that link the library; those that load it
// take the table.
#define SECUR32_API EXTERN_C __attribute__((visibility("default")))
SECUR32_API PSecurityFunctionTableW WINAPI InitSecurityInterfaceW(void);
SECUR32_API SECURITY_STATUS WINAPI EnumerateSecurityPackagesW(ULONG* packages, PSecPkgInfoW* info);
SECUR32_API SECURITY_STATUS WINAPI QuerySecurityPackageInfoW(SEC_WCHAR* packageName,
                                                             PSecPkgInfoW* info);
SECUR32_API SECURITY_STATUS WINAPI AcquireCredentialsHandleW(
    SEC_WCHAR* principal, SEC_WCHAR* package, ULONG credentialUse, void* logonId, void* authData,
    SEC_GET_KEY_FN getKeyFn, void* getKeyArgument, PCredHandle credential, PTimeStamp expiry);
SECUR32_API SECURITY_STATUS WINAPI FreeCredentialsHandle(PCredHandle credential);
SECUR32_API SECURITY_STATUS WINAPI InitializeSecurityContextW(
    PCredHandle credential, PCtxtHandle context, SEC_WCHAR* targetName, ULONG contextReq,
    ULONG reserved1, ULONG targetDataRep, PSecBufferDesc input, ULONG reserved2,
    PCtxtHandle newContext, PSecBufferDesc output, ULONG* contextAttr, PTimeStamp expiry);
SECUR32_API SECURITY_STATUS WINAPI DeleteSecurityContext(PCtxtHandle context);
SECUR32_API SECURITY_STATUS WINAPI FreeContextBuffer(void* buffer);
