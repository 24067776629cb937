// The SSPI packages "Negotiate" and "Kerberos" of secur32, over MIT Kerberos' GSSAPI.
#include <windows.h>
#include <win32/sspi.h>

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwctype>
#include <mutex>
#include <set>
#include <string>

namespace {

enum class Package { Negotiate, Kerberos };

struct PackageDescription {
    Package package;
    const wchar_t* name;
    const wchar_t* comment;
    USHORT rpcId;
};

const PackageDescription kPackages[] = {
    {Package::Negotiate, L"Negotiate", L"SPNEGO security package", 9},
    {Package::Kerberos, L"Kerberos", L"Kerberos V5 security package", 16},
};

const ULONG kMaxToken = 48256;
const ULONG kCapabilities = SECPKG_FLAG_INTEGRITY | SECPKG_FLAG_PRIVACY | SECPKG_FLAG_CONNECTION |
                            SECPKG_FLAG_MULTI_REQUIRED | SECPKG_FLAG_IMPERSONATION |
                            SECPKG_FLAG_ACCEPT_WIN32_NAME | SECPKG_FLAG_NEGOTIABLE |
                            SECPKG_FLAG_GSS_COMPATIBLE | SECPKG_FLAG_LOGON |
                            SECPKG_FLAG_MUTUAL_AUTH;

gss_OID_desc spnegoOid = {6, const_cast<char*>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc krb5Oid = {9, const_cast<char*>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};

gss_OID mechanismOf(Package package) {
    return package == Package::Negotiate ? &spnegoOid : &krb5Oid;
}

const PackageDescription* findPackage(const SEC_WCHAR* name) {
    if (!name)
        return nullptr;
    for (const PackageDescription& description : kPackages) {
        if (wcscasecmp(name, description.name) == 0)
            return &description;
    }
    return nullptr;
}

// Credentials and contexts are heap objects whose address is the handle's
// lower half; the upper half tells the two kinds apart. A handle is only
// followed when the object is still live.
const ULONG_PTR kCredentialTag = 0x53435245; // "SCRE"
const ULONG_PTR kContextTag = 0x53435458;    // "SCTX"

struct Credential {
    Package package;
    gss_cred_id_t gss = GSS_C_NO_CREDENTIAL;
};

struct Context {
    Package package;
    gss_ctx_id_t gss = GSS_C_NO_CONTEXT;
};

std::mutex& handleLock() {
    static std::mutex lock;
    return lock;
}

// Destroyed when the module is unloaded, which only happens once every
// handle of the process is gone.
std::set<const void*>& liveObjects() {
    static std::set<const void*> objects;
    return objects;
}

void track(const void* object) {
    std::lock_guard guard(handleLock());
    liveObjects().insert(object);
}

// Removes the object from the live set; false when it was not there.
bool untrack(const void* object) {
    std::lock_guard guard(handleLock());
    return liveObjects().erase(object) == 1;
}

template <typename Object> Object* lookup(const SecHandle* handle, ULONG_PTR tag) {
    if (!handle || handle->dwUpper != tag)
        return nullptr;
    auto* object = reinterpret_cast<Object*>(handle->dwLower);
    std::lock_guard guard(handleLock());
    return liveObjects().count(object) ? object : nullptr;
}

std::string utf8Of(const WCHAR* text, size_t length) {
    if (!text || length == 0)
        return std::string();
    const int size =
        WideCharToMultiByte(CP_UTF8, 0, text, int(length), nullptr, 0, nullptr, nullptr);
    if (size <= 0)
        return std::string();
    std::string out(size_t(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, int(length), out.data(), size, nullptr, nullptr);
    return out;
}

std::string utf8Of(const WCHAR* text) {
    return text ? utf8Of(text, wcslen(text)) : std::string();
}

// One text field of an identity record, in UTF-8, whichever width it has.
std::string identityText(const void* text, ULONG length, ULONG flags) {
    if (!text || length == 0)
        return std::string();
    if (flags & SEC_WINNT_AUTH_IDENTITY_ANSI) {
        const int size =
            MultiByteToWideChar(CP_ACP, 0, static_cast<const char*>(text), int(length), nullptr, 0);
        if (size <= 0)
            return std::string();
        std::wstring wide(size_t(size), L'\0');
        MultiByteToWideChar(CP_ACP, 0, static_cast<const char*>(text), int(length), wide.data(),
                            size);
        std::string out = utf8Of(wide.data(), wide.size());
        explicit_bzero(wide.data(), wide.size() * sizeof(wchar_t));
        return out;
    }
    return utf8Of(static_cast<const WCHAR*>(text), length);
}

void wipe(std::string& secret) {
    if (!secret.empty())
        explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

// The security status for a GSSAPI failure; the Kerberos code in `minor`
// tells most of them apart.
SECURITY_STATUS statusOf(OM_uint32 major, OM_uint32 minor) {
    switch (static_cast<krb5_error_code>(minor)) {
    case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
    case KRB5_PARSE_MALFORMED:
        return SEC_E_TARGET_UNKNOWN;
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
    case KRB5KDC_ERR_PREAUTH_FAILED:
    case KRB5KRB_AP_ERR_BAD_INTEGRITY:
    case KRB5KDC_ERR_KEY_EXP:
    case KRB5KDC_ERR_CLIENT_REVOKED:
        return SEC_E_LOGON_DENIED;
    case KRB5_KDC_UNREACH:
    case KRB5_REALM_UNKNOWN:
    case KRB5_REALM_CANT_RESOLVE:
        return SEC_E_NO_AUTHENTICATING_AUTHORITY;
    case KRB5_FCC_NOFILE:
    case KRB5_CC_NOTFOUND:
    case KRB5_CC_NOSUPP:
        return SEC_E_NO_CREDENTIALS;
    case KRB5KRB_AP_ERR_SKEW:
        return SEC_E_TIME_SKEW;
    default:
        break;
    }
    switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE:
        return SEC_E_TARGET_UNKNOWN;
    case GSS_S_NO_CRED:
    case GSS_S_CREDENTIALS_EXPIRED:
        return SEC_E_NO_CREDENTIALS;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_BAD_SIG:
        return SEC_E_INVALID_TOKEN;
    case GSS_S_BAD_MECH:
        return SEC_E_SECPKG_NOT_FOUND;
    default:
        return SEC_E_INTERNAL_ERROR;
    }
}

// Seconds from now as a FILETIME count (100 ns since 1601).
void setExpiry(PTimeStamp expiry, OM_uint32 seconds) {
    if (!expiry)
        return;
    if (seconds == GSS_C_INDEFINITE) {
        expiry->QuadPart = 0x7FFFFFFFFFFFFFFFLL;
        return;
    }
    const LONGLONG kEpochDifference = 11644473600LL;
    expiry->QuadPart = (LONGLONG(std::time(nullptr)) + kEpochDifference + seconds) * 10000000LL;
}

gss_name_t importPrincipal(const std::string& text, OM_uint32& major, OM_uint32& minor) {
    gss_buffer_desc buffer = {text.size(), const_cast<char*>(text.data())};
    gss_name_t name = GSS_C_NO_NAME;
    major = gss_import_name(&minor, &buffer, GSS_KRB5_NT_PRINCIPAL_NAME, &name);
    return GSS_ERROR(major) ? GSS_C_NO_NAME : name;
}

// The Kerberos principal of explicit credentials: a user name that holds a
// realm already stands as it is, otherwise the domain is its realm.
std::string principalOf(const std::string& user, const std::string& domain) {
    if (user.find('@') != std::string::npos || domain.empty())
        return user;
    std::string realm = domain;
    for (char& c : realm)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return user + "@" + realm;
}

SECURITY_STATUS acquire(Package package, const std::string& principal, std::string password,
                        bool withPassword, gss_cred_id_t& credential, OM_uint32& lifetime) {
    OM_uint32 major = GSS_S_COMPLETE, minor = 0;
    gss_name_t name = GSS_C_NO_NAME;
    if (!principal.empty()) {
        name = importPrincipal(principal, major, minor);
        if (name == GSS_C_NO_NAME) {
            wipe(password);
            return SEC_E_UNKNOWN_CREDENTIALS;
        }
    }
    // A Negotiate credential holds the Kerberos element too: SPNEGO hides the
    // Kerberos codes of its failures, which a Kerberos attempt then tells.
    gss_OID_desc both[] = {spnegoOid, krb5Oid};
    gss_OID_set_desc mechanisms = {1, mechanismOf(package)};
    if (package == Package::Negotiate)
        mechanisms = {2, both};
    if (withPassword) {
        gss_buffer_desc secret = {password.size(), password.data()};
        major = gss_acquire_cred_with_password(&minor, name, &secret, GSS_C_INDEFINITE, &mechanisms,
                                               GSS_C_INITIATE, &credential, nullptr, &lifetime);
    } else {
        major = gss_acquire_cred(&minor, name, GSS_C_INDEFINITE, &mechanisms, GSS_C_INITIATE,
                                 &credential, nullptr, &lifetime);
    }
    wipe(password);
    OM_uint32 ignored;
    if (name != GSS_C_NO_NAME)
        gss_release_name(&ignored, &name);
    if (GSS_ERROR(major))
        return statusOf(major, minor);
    if (package == Package::Negotiate) {
        // SPNEGO offers Kerberos only, as the package of a domain member does.
        gss_OID_set_desc negotiable = {1, &krb5Oid};
        gss_set_neg_mechs(&minor, credential, &negotiable);
    }
    return SEC_E_OK;
}

OM_uint32 gssFlagsOf(ULONG request) {
    OM_uint32 flags = 0;
    if (request & ISC_REQ_DELEGATE)
        flags |= GSS_C_DELEG_FLAG;
    if (request & ISC_REQ_MUTUAL_AUTH)
        flags |= GSS_C_MUTUAL_FLAG;
    if (request & ISC_REQ_REPLAY_DETECT)
        flags |= GSS_C_REPLAY_FLAG;
    if (request & ISC_REQ_SEQUENCE_DETECT)
        flags |= GSS_C_SEQUENCE_FLAG;
    if (request & ISC_REQ_CONFIDENTIALITY)
        flags |= GSS_C_CONF_FLAG;
    if (request & ISC_REQ_INTEGRITY)
        flags |= GSS_C_INTEG_FLAG;
    return flags;
}

ULONG attributesOf(OM_uint32 flags) {
    ULONG attributes = 0;
    if (flags & GSS_C_DELEG_FLAG)
        attributes |= ISC_RET_DELEGATE;
    if (flags & GSS_C_MUTUAL_FLAG)
        attributes |= ISC_RET_MUTUAL_AUTH;
    if (flags & GSS_C_REPLAY_FLAG)
        attributes |= ISC_RET_REPLAY_DETECT;
    if (flags & GSS_C_SEQUENCE_FLAG)
        attributes |= ISC_RET_SEQUENCE_DETECT;
    if (flags & GSS_C_CONF_FLAG)
        attributes |= ISC_RET_CONFIDENTIALITY;
    if (flags & GSS_C_INTEG_FLAG)
        attributes |= ISC_RET_INTEGRITY;
    return attributes;
}

// Why a first SPNEGO token could not be made, from a Kerberos attempt at
// the same target with the same credential.
SECURITY_STATUS kerberosDiagnosis(gss_cred_id_t credential, const SEC_WCHAR* targetName,
                                  ULONG contextReq) {
    OM_uint32 major, minor, ignored;
    gss_name_t target = importPrincipal(utf8Of(targetName), major, minor);
    if (target == GSS_C_NO_NAME)
        return SEC_E_TARGET_UNKNOWN;
    gss_ctx_id_t context = GSS_C_NO_CONTEXT;
    gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
    major = gss_init_sec_context(&minor, credential, &context, target, &krb5Oid,
                                 gssFlagsOf(contextReq), 0, GSS_C_NO_CHANNEL_BINDINGS,
                                 GSS_C_NO_BUFFER, nullptr, &token, nullptr, nullptr);
    gss_release_buffer(&ignored, &token);
    gss_delete_sec_context(&ignored, &context, GSS_C_NO_BUFFER);
    gss_release_name(&ignored, &target);
    return GSS_ERROR(major) ? statusOf(major, minor) : SEC_E_INTERNAL_ERROR;
}

PSecBuffer tokenBuffer(PSecBufferDesc descriptor) {
    if (!descriptor || !descriptor->pBuffers)
        return nullptr;
    for (ULONG i = 0; i < descriptor->cBuffers; ++i) {
        if ((descriptor->pBuffers[i].BufferType & 0xFFFF) == SECBUFFER_TOKEN)
            return &descriptor->pBuffers[i];
    }
    return nullptr;
}

// Fills SecPkgInfoW records at `info` with their texts after `count` records.
void writePackageInfo(SecPkgInfoW* info, const PackageDescription* const* packages, size_t count) {
    auto* text = reinterpret_cast<WCHAR*>(info + count);
    for (size_t i = 0; i < count; ++i) {
        info[i].fCapabilities = kCapabilities;
        info[i].wVersion = 1;
        info[i].wRPCID = packages[i]->rpcId;
        info[i].cbMaxToken = kMaxToken;
        info[i].Name = text;
        text = wcpcpy(text, packages[i]->name) + 1;
        info[i].Comment = text;
        text = wcpcpy(text, packages[i]->comment) + 1;
    }
}

SecPkgInfoW* newPackageInfo(const PackageDescription* const* packages, size_t count) {
    size_t size = count * sizeof(SecPkgInfoW);
    for (size_t i = 0; i < count; ++i)
        size += (wcslen(packages[i]->name) + wcslen(packages[i]->comment) + 2) * sizeof(WCHAR);
    auto* info = static_cast<SecPkgInfoW*>(std::malloc(size));
    if (info)
        writePackageInfo(info, packages, count);
    return info;
}

SecurityFunctionTableW makeTable() {
    SecurityFunctionTableW table = {};
    table.dwVersion = SECURITY_SUPPORT_PROVIDER_INTERFACE_VERSION;
    table.EnumerateSecurityPackagesW = EnumerateSecurityPackagesW;
    table.AcquireCredentialsHandleW = AcquireCredentialsHandleW;
    table.FreeCredentialsHandle = FreeCredentialsHandle;
    table.InitializeSecurityContextW = InitializeSecurityContextW;
    table.DeleteSecurityContext = DeleteSecurityContext;
    table.FreeContextBuffer = FreeContextBuffer;
    table.QuerySecurityPackageInfoW = QuerySecurityPackageInfoW;
    return table;
}

} // namespace

PSecurityFunctionTableW WINAPI InitSecurityInterfaceW(void) {
    static SecurityFunctionTableW table = makeTable();
    return &table;
}

SECURITY_STATUS WINAPI EnumerateSecurityPackagesW(ULONG* packages, PSecPkgInfoW* info) {
    if (!packages || !info)
        return SEC_E_INVALID_PARAMETER;
    const PackageDescription* all[] = {&kPackages[0], &kPackages[1]};
    *info = newPackageInfo(all, 2);
    if (!*info)
        return SEC_E_INSUFFICIENT_MEMORY;
    *packages = 2;
    return SEC_E_OK;
}

SECURITY_STATUS WINAPI QuerySecurityPackageInfoW(SEC_WCHAR* packageName, PSecPkgInfoW* info) {
    if (!info)
        return SEC_E_INVALID_PARAMETER;
    *info = nullptr;
    const PackageDescription* package = findPackage(packageName);
    if (!package)
        return SEC_E_SECPKG_NOT_FOUND;
    *info = newPackageInfo(&package, 1);
    return *info ? SEC_E_OK : SEC_E_INSUFFICIENT_MEMORY;
}

SECURITY_STATUS WINAPI AcquireCredentialsHandleW(SEC_WCHAR* principal, SEC_WCHAR* packageName,
                                                 ULONG credentialUse, void*, void* authData,
                                                 SEC_GET_KEY_FN, void*, PCredHandle credential,
                                                 PTimeStamp expiry) {
    if (!credential)
        return SEC_E_INVALID_PARAMETER;
    const PackageDescription* package = findPackage(packageName);
    if (!package)
        return SEC_E_SECPKG_NOT_FOUND;
    if (!(credentialUse & SECPKG_CRED_OUTBOUND))
        return SEC_E_UNSUPPORTED_FUNCTION; // only the initiating side is served

    std::string name = utf8Of(principal);
    std::string password;
    bool withPassword = false;
    if (const auto* identity = static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(authData)) {
        const std::string user =
            identityText(identity->User, identity->UserLength, identity->Flags);
        if (!user.empty()) {
            name = principalOf(
                user, identityText(identity->Domain, identity->DomainLength, identity->Flags));
            password = identityText(identity->Password, identity->PasswordLength, identity->Flags);
            withPassword = true;
        }
    }

    gss_cred_id_t gss = GSS_C_NO_CREDENTIAL;
    OM_uint32 lifetime = 0;
    const SECURITY_STATUS status =
        acquire(package->package, name, std::move(password), withPassword, gss, lifetime);
    if (status != SEC_E_OK)
        return status;
    auto* object = new Credential{package->package, gss};
    track(object);
    credential->dwLower = reinterpret_cast<ULONG_PTR>(object);
    credential->dwUpper = kCredentialTag;
    setExpiry(expiry, lifetime);
    return SEC_E_OK;
}

SECURITY_STATUS WINAPI FreeCredentialsHandle(PCredHandle credential) {
    auto* object = lookup<Credential>(credential, kCredentialTag);
    if (!object || !untrack(object))
        return SEC_E_INVALID_HANDLE;
    OM_uint32 minor;
    gss_release_cred(&minor, &object->gss);
    delete object;
    credential->dwLower = credential->dwUpper = 0;
    return SEC_E_OK;
}

SECURITY_STATUS WINAPI InitializeSecurityContextW(PCredHandle credential, PCtxtHandle context,
                                                  SEC_WCHAR* targetName, ULONG contextReq, ULONG,
                                                  ULONG, PSecBufferDesc input, ULONG,
                                                  PCtxtHandle newContext, PSecBufferDesc output,
                                                  ULONG* contextAttr, PTimeStamp expiry) {
    Credential* cred = lookup<Credential>(credential, kCredentialTag);
    if (!cred)
        return SEC_E_INVALID_HANDLE;
    Context* existing = nullptr;
    if (context && (context->dwLower || context->dwUpper)) {
        existing = lookup<Context>(context, kContextTag);
        if (!existing)
            return SEC_E_INVALID_HANDLE;
    } else if (!newContext) {
        return SEC_E_INVALID_PARAMETER;
    }
    PSecBuffer outToken = tokenBuffer(output);
    if (!outToken)
        return SEC_E_INVALID_PARAMETER;
    const bool allocate = (contextReq & ISC_REQ_ALLOCATE_MEMORY) != 0;
    if (allocate) {
        outToken->pvBuffer = nullptr;
    }
    outToken->cbBuffer = allocate ? 0 : outToken->cbBuffer;

    OM_uint32 major, minor, ignored;
    gss_name_t target = importPrincipal(utf8Of(targetName), major, minor);
    if (target == GSS_C_NO_NAME)
        return SEC_E_TARGET_UNKNOWN;

    gss_buffer_desc inputToken = GSS_C_EMPTY_BUFFER;
    if (existing) {
        if (PSecBuffer in = tokenBuffer(input)) {
            inputToken.length = in->cbBuffer;
            inputToken.value = in->pvBuffer;
        }
    }
    gss_ctx_id_t gss = existing ? existing->gss : GSS_C_NO_CONTEXT;
    gss_buffer_desc token = GSS_C_EMPTY_BUFFER;
    OM_uint32 flags = 0, lifetime = 0;
    major = gss_init_sec_context(&minor, cred->gss, &gss, target, mechanismOf(cred->package),
                                 gssFlagsOf(contextReq), 0, GSS_C_NO_CHANNEL_BINDINGS, &inputToken,
                                 nullptr, &token, &flags, &lifetime);

    SECURITY_STATUS status = SEC_E_OK;
    if (GSS_ERROR(major)) {
        status = statusOf(major, minor);
        if (status == SEC_E_INTERNAL_ERROR && cred->package == Package::Negotiate && !existing)
            status = kerberosDiagnosis(cred->gss, targetName, contextReq);
    } else if (token.length > 0) {
        if (allocate) {
            outToken->pvBuffer = std::malloc(token.length);
            if (!outToken->pvBuffer)
                status = SEC_E_INSUFFICIENT_MEMORY;
        } else if (!outToken->pvBuffer || outToken->cbBuffer < token.length) {
            status = SEC_E_BUFFER_TOO_SMALL;
        }
        if (status == SEC_E_OK) {
            std::memcpy(outToken->pvBuffer, token.value, token.length);
            outToken->cbBuffer = ULONG(token.length);
        }
    } else {
        outToken->cbBuffer = 0;
    }
    gss_release_buffer(&ignored, &token);
    gss_release_name(&ignored, &target);

    if (existing) {
        existing->gss = gss;
        if (newContext && newContext != context)
            *newContext = *context;
    } else if (status == SEC_E_OK) {
        auto* object = new Context{cred->package, gss};
        track(object);
        newContext->dwLower = reinterpret_cast<ULONG_PTR>(object);
        newContext->dwUpper = kContextTag;
    } else if (gss != GSS_C_NO_CONTEXT) {
        gss_delete_sec_context(&ignored, &gss, GSS_C_NO_BUFFER);
    }
    if (status != SEC_E_OK)
        return status;
    if (contextAttr)
        *contextAttr = attributesOf(flags) | (allocate ? ISC_RET_ALLOCATED_MEMORY : 0);
    setExpiry(expiry, lifetime);
    return (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
}

SECURITY_STATUS WINAPI DeleteSecurityContext(PCtxtHandle context) {
    auto* object = lookup<Context>(context, kContextTag);
    if (!object || !untrack(object))
        return SEC_E_INVALID_HANDLE;
    OM_uint32 minor;
    if (object->gss != GSS_C_NO_CONTEXT)
        gss_delete_sec_context(&minor, &object->gss, GSS_C_NO_BUFFER);
    delete object;
    context->dwLower = context->dwUpper = 0;
    return SEC_E_OK;
}

SECURITY_STATUS WINAPI FreeContextBuffer(void* buffer) {
    std::free(buffer);
    return SEC_E_OK;
}
