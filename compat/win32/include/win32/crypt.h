// CryptoAPI: certificate stores, names, private keys, public-key export,
// message signing and chain policies, over OpenSSL.
//
// A system store is a folder "<machine root>/crypt/<store name>" (names
// compared without regard to case) of PEM files (*.pem, *.crt, *.cer) and
// PKCS#12 files (*.pfx, *.p12, empty password). A PEM file holds one
// certificate and, optionally, its private key; a key may also lie beside it
// as "<same name>.key". Chains are built with "Root" as the trusted roots
// and "CA" and the caller's additional store as the intermediate
// certificates. Revocation is checked against the X509 CRLs in PEM files of
// the "Root" and "CA" stores and, for a certificate none of them covers,
// the CRL at its HTTP distribution points, fetched within the chain's URL
// retrieval time-out and kept for the rest of the process. A memory store
// (CertOpenStore) holds certificates the caller adds. A private key lives
// in a key container named after its file ("My\alice.pem"); a file that
// holds only a public key can not be acquired.
#pragma once

#include <win32/types.h>
#include <win32/winerror.h>

#include <openssl/types.h>

#include <string>

typedef ULONG_PTR HCRYPTPROV;
typedef ULONG_PTR HCRYPTKEY;
typedef ULONG_PTR HCRYPTPROV_LEGACY;
typedef ULONG_PTR HCRYPTPROV_OR_NCRYPT_KEY_HANDLE;
typedef void* HCERTSTORE;
typedef unsigned int ALG_ID;

#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000

#define CERT_COMPARE_SHIFT 16
#define CERT_COMPARE_SHA1_HASH 1
#define CERT_FIND_SHA1_HASH (CERT_COMPARE_SHA1_HASH << CERT_COMPARE_SHIFT)
#define CERT_FIND_HASH CERT_FIND_SHA1_HASH

#define CERT_NAME_SIMPLE_DISPLAY_TYPE 4
#define CERT_NAME_UPN_TYPE 8

#define CERT_KEY_PROV_INFO_PROP_ID 2

#define CERT_STORE_PROV_MEMORY ((LPCSTR)2)
#define CERT_STORE_ADD_NEW 1
#define CERT_STORE_ADD_USE_EXISTING 2
#define CERT_STORE_ADD_ALWAYS 4

#define PROV_RSA_FULL 1
#define PROV_DSS 3
#define AT_KEYEXCHANGE 1
#define AT_SIGNATURE 2

#define PUBLICKEYBLOB 0x6
#define PRIVATEKEYBLOB 0x7
#define CUR_BLOB_VERSION 2
#define CALG_RSA_SIGN 0x00002400
#define CALG_RSA_KEYX 0x0000a400
#define CALG_DSS_SIGN 0x00002200
#define CALG_ECDSA 0x00002203

#define szOID_PKIX_KP_SERVER_AUTH "1.3.6.1.5.5.7.3.1"
#define szOID_PKIX_KP_CLIENT_AUTH "1.3.6.1.5.5.7.3.2"
#define szOID_RSA_SHA1RSA "1.2.840.113549.1.1.5"
#define szOID_NT_PRINCIPAL_NAME "1.3.6.1.4.1.311.20.2.3"

#define USAGE_MATCH_TYPE_AND 0x00000000
#define USAGE_MATCH_TYPE_OR 0x00000001

#define CERT_CHAIN_REVOCATION_CHECK_END_CERT 0x10000000
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN 0x20000000
#define CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x40000000
#define CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT 0x08000000

// Trust error status bits of chains and their elements.
#define CERT_TRUST_NO_ERROR 0x00000000
#define CERT_TRUST_IS_NOT_TIME_VALID 0x00000001
#define CERT_TRUST_IS_REVOKED 0x00000004
#define CERT_TRUST_IS_NOT_SIGNATURE_VALID 0x00000008
#define CERT_TRUST_IS_NOT_VALID_FOR_USAGE 0x00000010
#define CERT_TRUST_IS_UNTRUSTED_ROOT 0x00000020
#define CERT_TRUST_REVOCATION_STATUS_UNKNOWN 0x00000040
#define CERT_TRUST_INVALID_EXTENSION 0x00000100
#define CERT_TRUST_INVALID_BASIC_CONSTRAINTS 0x00000400
#define CERT_TRUST_IS_PARTIAL_CHAIN 0x00010000
#define CERT_TRUST_IS_OFFLINE_REVOCATION 0x01000000

#define CERT_CHAIN_POLICY_BASE ((LPCSTR)1)
#define CERT_CHAIN_POLICY_SSL ((LPCSTR)4)
#define CERT_CHAIN_POLICY_BASIC_CONSTRAINTS ((LPCSTR)5)

#define CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG 0x00000100
#define CERT_CHAIN_POLICY_IGNORE_CTL_SIGNER_REV_UNKNOWN_FLAG 0x00000200
#define CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG 0x00000400
#define CERT_CHAIN_POLICY_IGNORE_ROOT_REV_UNKNOWN_FLAG 0x00000800
#define CERT_CHAIN_POLICY_IGNORE_ALL_REV_UNKNOWN_FLAGS 0x00000F00

#define AUTHTYPE_CLIENT 1
#define AUTHTYPE_SERVER 2
#define SECURITY_FLAG_IGNORE_CERT_CN_INVALID 0x00001000

// Errors, as GetLastError and the policy status report them.
#define CERT_E_CRITICAL _HRESULT_TYPEDEF_(0x800B0105L)
#define CERT_E_PURPOSE _HRESULT_TYPEDEF_(0x800B0106L)
#define CERT_E_EXPIRED _HRESULT_TYPEDEF_(0x800B0101L)
#define CERT_E_ROLE _HRESULT_TYPEDEF_(0x800B0103L)
#define CERT_E_UNTRUSTEDROOT _HRESULT_TYPEDEF_(0x800B0109L)
#define CERT_E_CHAINING _HRESULT_TYPEDEF_(0x800B010AL)
#define CERT_E_REVOCATION_FAILURE _HRESULT_TYPEDEF_(0x800B010EL)
#define CERT_E_CN_NO_MATCH _HRESULT_TYPEDEF_(0x800B010FL)
#define CERT_E_WRONG_USAGE _HRESULT_TYPEDEF_(0x800B0110L)
#define CERT_E_INVALID_POLICY _HRESULT_TYPEDEF_(0x800B0113L)
#define CERT_E_INVALID_NAME _HRESULT_TYPEDEF_(0x800B0114L)
#define TRUST_E_CERT_SIGNATURE _HRESULT_TYPEDEF_(0x80096004L)
#define TRUST_E_BASIC_CONSTRAINTS _HRESULT_TYPEDEF_(0x80096019L)
#define CRYPT_E_NOT_FOUND _HRESULT_TYPEDEF_(0x80092004L)
#define CRYPT_E_EXISTS _HRESULT_TYPEDEF_(0x80092005L)
#define CRYPT_E_NO_KEY_PROPERTY _HRESULT_TYPEDEF_(0x8009200BL)
#define CRYPT_E_REVOKED _HRESULT_TYPEDEF_(0x80092010L)
#define CRYPT_E_NO_REVOCATION_CHECK _HRESULT_TYPEDEF_(0x80092012L)
#define CRYPT_E_REVOCATION_OFFLINE _HRESULT_TYPEDEF_(0x80092013L)
#define CRYPT_E_ASN1_BADTAG 0x8009310Bu
#define NTE_BAD_KEY _HRESULT_TYPEDEF_(0x80090003L)
#define NTE_BAD_TYPE _HRESULT_TYPEDEF_(0x8009000AL)
#define NTE_BAD_ALGID _HRESULT_TYPEDEF_(0x80090008L)
#define NTE_BAD_KEYSET _HRESULT_TYPEDEF_(0x80090016L)
#define NTE_BAD_FLAGS _HRESULT_TYPEDEF_(0x80090009L)
#define NTE_NO_KEY _HRESULT_TYPEDEF_(0x8009000DL)

typedef struct _CRYPTOAPI_BLOB {
    DWORD cbData;
    BYTE* pbData;
} CRYPT_INTEGER_BLOB, CRYPT_DATA_BLOB, CRYPT_HASH_BLOB, CRYPT_OBJID_BLOB, CERT_NAME_BLOB, CRL_BLOB,
    *PCRYPT_DATA_BLOB, *PCRYPT_HASH_BLOB;

typedef struct _CRYPT_ALGORITHM_IDENTIFIER {
    LPSTR pszObjId;
    CRYPT_OBJID_BLOB Parameters;
} CRYPT_ALGORITHM_IDENTIFIER;

struct _CERT_INFO;

typedef struct _CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE* pbCertEncoded;
    DWORD cbCertEncoded;
    struct _CERT_INFO* pCertInfo; // not filled here
    HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT* PCCERT_CONTEXT;

typedef struct _CRL_CONTEXT CRL_CONTEXT;
typedef const CRL_CONTEXT* PCCRL_CONTEXT;

typedef struct _CRYPT_KEY_PROV_PARAM {
    DWORD dwParam;
    BYTE* pbData;
    DWORD cbData;
    DWORD dwFlags;
} CRYPT_KEY_PROV_PARAM;

typedef struct _CRYPT_KEY_PROV_INFO {
    LPWSTR pwszContainerName;
    LPWSTR pwszProvName;
    DWORD dwProvType;
    DWORD dwFlags;
    DWORD cProvParam;
    CRYPT_KEY_PROV_PARAM* rgProvParam;
    DWORD dwKeySpec;
} CRYPT_KEY_PROV_INFO, *PCRYPT_KEY_PROV_INFO;

typedef struct _PUBLICKEYSTRUC {
    BYTE bType;
    BYTE bVersion;
    WORD reserved;
    ALG_ID aiKeyAlg;
} BLOBHEADER, PUBLICKEYSTRUC;

typedef struct _RSAPUBKEY {
    DWORD magic; // "RSA1"
    DWORD bitlen;
    DWORD pubexp;
} RSAPUBKEY;

typedef struct _DSSPUBKEY {
    DWORD magic; // "DSS1"
    DWORD bitlen;
} DSSPUBKEY;

typedef struct _CRYPT_ATTRIBUTE CRYPT_ATTRIBUTE, *PCRYPT_ATTRIBUTE;

typedef struct _CRYPT_SIGN_MESSAGE_PARA {
    DWORD cbSize;
    DWORD dwMsgEncodingType;
    PCCERT_CONTEXT pSigningCert;
    CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
    void* pvHashAuxInfo;
    DWORD cMsgCert;
    PCCERT_CONTEXT* rgpMsgCert;
    DWORD cMsgCrl;
    PCCRL_CONTEXT* rgpMsgCrl;
    DWORD cAuthAttr;
    PCRYPT_ATTRIBUTE rgAuthAttr;
    DWORD cUnauthAttr;
    PCRYPT_ATTRIBUTE rgUnauthAttr;
    DWORD dwFlags;
    DWORD dwInnerContentType;
} CRYPT_SIGN_MESSAGE_PARA, *PCRYPT_SIGN_MESSAGE_PARA;

typedef struct _CTL_USAGE {
    DWORD cUsageIdentifier;
    LPSTR* rgpszUsageIdentifier;
} CTL_USAGE, CERT_ENHKEY_USAGE;

typedef struct _CERT_USAGE_MATCH {
    DWORD dwType;
    CERT_ENHKEY_USAGE Usage;
} CERT_USAGE_MATCH;

typedef struct _CERT_CHAIN_PARA {
    DWORD cbSize;
    CERT_USAGE_MATCH RequestedUsage;
    CERT_USAGE_MATCH RequestedIssuancePolicy;
    DWORD dwUrlRetrievalTimeout; // milliseconds
    BOOL fCheckRevocationFreshnessTime;
    DWORD dwRevocationFreshnessTime;
} CERT_CHAIN_PARA, *PCERT_CHAIN_PARA;

typedef struct _CERT_TRUST_STATUS {
    DWORD dwErrorStatus;
    DWORD dwInfoStatus;
} CERT_TRUST_STATUS;

typedef struct _CERT_CHAIN_ELEMENT {
    DWORD cbSize;
    PCCERT_CONTEXT pCertContext;
    CERT_TRUST_STATUS TrustStatus;
} CERT_CHAIN_ELEMENT, *PCERT_CHAIN_ELEMENT;

typedef struct _CERT_SIMPLE_CHAIN {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cElement;
    PCERT_CHAIN_ELEMENT* rgpElement;
} CERT_SIMPLE_CHAIN, *PCERT_SIMPLE_CHAIN;

typedef struct _CERT_CHAIN_CONTEXT {
    DWORD cbSize;
    CERT_TRUST_STATUS TrustStatus;
    DWORD cChain;
    PCERT_SIMPLE_CHAIN* rgpChain;
} CERT_CHAIN_CONTEXT;
typedef const CERT_CHAIN_CONTEXT* PCCERT_CHAIN_CONTEXT;

typedef HANDLE HCERTCHAINENGINE;

typedef struct _CERT_CHAIN_POLICY_PARA {
    DWORD cbSize;
    DWORD dwFlags;
    void* pvExtraPolicyPara;
} CERT_CHAIN_POLICY_PARA, *PCERT_CHAIN_POLICY_PARA;

typedef struct _CERT_CHAIN_POLICY_STATUS {
    DWORD cbSize;
    DWORD dwError;
    LONG lChainIndex;
    LONG lElementIndex;
    void* pvExtraPolicyStatus;
} CERT_CHAIN_POLICY_STATUS, *PCERT_CHAIN_POLICY_STATUS;

typedef struct _HTTPSPolicyCallbackData {
    DWORD cbSize;
    DWORD dwAuthType;
    DWORD fdwChecks;
    WCHAR* pwszServerName;
} HTTPSPolicyCallbackData, SSL_EXTRA_CERT_CHAIN_POLICY_PARA;

WIN32_API HCERTSTORE WINAPI CertOpenSystemStoreW(HCRYPTPROV_LEGACY prov, LPCWSTR storeName);
// Only CERT_STORE_PROV_MEMORY: an empty store of the caller's certificates.
WIN32_API HCERTSTORE WINAPI CertOpenStore(LPCSTR storeProvider, DWORD encoding,
                                          HCRYPTPROV_LEGACY prov, DWORD flags, const void* para);
// CERT_STORE_ADD_NEW, CERT_STORE_ADD_USE_EXISTING or CERT_STORE_ADD_ALWAYS;
// `added`, when given, receives the store's context (released by the caller).
WIN32_API BOOL WINAPI CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding,
                                                       const BYTE* encoded, DWORD length,
                                                       DWORD disposition, PCCERT_CONTEXT* added);
WIN32_API BOOL WINAPI CertCloseStore(HCERTSTORE store, DWORD flags);
// Only CERT_FIND_SHA1_HASH with a CRYPT_HASH_BLOB; `previous` is released.
WIN32_API PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE store, DWORD encoding,
                                                           DWORD findFlags, DWORD findType,
                                                           const void* findPara,
                                                           PCCERT_CONTEXT previous);
WIN32_API PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD encoding, const BYTE* encoded,
                                                             DWORD length);
WIN32_API PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT context);
WIN32_API BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT context);
// Characters written including the terminating zero (1 for an empty name);
// with a null buffer, the size needed.
WIN32_API DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT context, DWORD type, DWORD flags,
                                          void* typePara, LPWSTR name, DWORD capacity);
// Only CERT_KEY_PROV_INFO_PROP_ID, for certificates of a store with a key.
WIN32_API BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT context, DWORD propId,
                                                        void* data, DWORD* length);

WIN32_API BOOL WINAPI CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT context, DWORD flags,
                                                        void* parameters,
                                                        HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* provOrKey,
                                                        DWORD* keySpec, BOOL* callerMustFree);
WIN32_API BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider,
                                           DWORD provType, DWORD flags);
WIN32_API BOOL WINAPI CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
WIN32_API BOOL WINAPI CryptGetUserKey(HCRYPTPROV prov, DWORD keySpec, HCRYPTKEY* key);
WIN32_API BOOL WINAPI CryptDestroyKey(HCRYPTKEY key);
// Only PUBLICKEYBLOB: RSA and DSS keys in their CryptoAPI layouts; other keys
// as a CALG_ECDSA header followed by an elliptic-curve public key.
WIN32_API BOOL WINAPI CryptExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD blobType,
                                     DWORD flags, BYTE* data, DWORD* length);
// A PKCS#7 signed-data message (CMS); the size first when `signedBlob` is null.
WIN32_API BOOL WINAPI CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA para, BOOL detached, DWORD count,
                                       const BYTE* data[], DWORD dataLengths[], BYTE* signedBlob,
                                       DWORD* signedLength);

// `engine` and `reserved` must be null. The certificates of `additionalStore`
// (a store handle or null) may serve as intermediates; with a revocation
// flag, CRLs are fetched from distribution points within
// para->dwUrlRetrievalTimeout milliseconds (0: 15 s) per retrieval, or for
// all of them together with CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT.
WIN32_API BOOL WINAPI CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT context,
                                              const FILETIME* time, HCERTSTORE additionalStore,
                                              PCERT_CHAIN_PARA para, DWORD flags, void* reserved,
                                              PCCERT_CHAIN_CONTEXT* chain);
WIN32_API void WINAPI CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);
// CERT_CHAIN_POLICY_BASE, CERT_CHAIN_POLICY_SSL and
// CERT_CHAIN_POLICY_BASIC_CONSTRAINTS. The SSL policy matches a server name
// against the DNS names, an IP address (an IPv6 one also in brackets)
// against the IP address names; an empty name matches nothing, a null one is
// not checked.
WIN32_API BOOL WINAPI CertVerifyCertificateChainPolicy(LPCSTR policy, PCCERT_CHAIN_CONTEXT chain,
                                                       PCERT_CHAIN_POLICY_PARA para,
                                                       PCERT_CHAIN_POLICY_STATUS status);

namespace ostwick::crypt {

// A copy of the private key behind a key handle, owned by the caller: how
// OpenSSL uses a key that stays in its CryptoAPI container (the role a
// CryptoAPI engine plays on Windows). Null for a bad handle.
WIN32_CXX_API EVP_PKEY* openSslKey(HCRYPTKEY key);

// The folder of a system store ("My", "Root", "CA"), made when missing.
WIN32_CXX_API std::string storeFolder(const std::string& storeName);

} // namespace ostwick::crypt

// The Data Protection API comes with CryptoAPI, as <wincrypt.h> brings it.
#include <win32/dpapi.h>
