// Access control in Windows' binary layouts: the process's token and its
// user's SID (S-1-22-1-<uid>), allowing access lists, absolute security
// descriptors, and what a descriptor means for a file's mode.
#include <windows.h>

#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <memory>

#include "internal/accesscontrol.h"
#include "internal/object.h"

namespace win32 {
namespace {

// The access token of this process: its user is the account it runs as.
class Token : public Object {};

// S-1-22-1-<uid>: the Unix user authority (22), users (1).
struct UserSid {
    BYTE revision = 1;
    BYTE subAuthorityCount = 2;
    BYTE authority[6] = {0, 0, 0, 0, 0, 22};
    DWORD subAuthority[2] = {1, 0};
};

UserSid processUser() {
    UserSid sid;
    sid.subAuthority[1] = static_cast<DWORD>(getuid());
    return sid;
}

constexpr size_t kSidHeader = offsetof(SID, SubAuthority);

bool validSid(const void* sid) {
    auto* s = static_cast<const SID*>(sid);
    return s && s->Revision == 1 && s->SubAuthorityCount <= 15;
}

size_t sidLength(const void* sid) {
    return kSidHeader + sizeof(DWORD) * static_cast<const SID*>(sid)->SubAuthorityCount;
}

bool isProcessUser(const void* sid) {
    UserSid user = processUser();
    return validSid(sid) && sidLength(sid) == sizeof user && std::memcmp(sid, &user, sizeof user) == 0;
}

// The first byte after the list's entries, or null for a damaged list.
BYTE* endOfEntries(PACL acl) {
    BYTE* at = reinterpret_cast<BYTE*>(acl) + sizeof(ACL);
    BYTE* end = reinterpret_cast<BYTE*>(acl) + acl->AclSize;
    for (WORD i = 0; i < acl->AceCount; ++i) {
        if (end - at < static_cast<ptrdiff_t>(sizeof(ACE_HEADER)))
            return nullptr;
        WORD size = reinterpret_cast<ACE_HEADER*>(at)->AceSize;
        if (size < sizeof(ACE_HEADER) || end - at < size)
            return nullptr;
        at += size;
    }
    return at;
}

PISECURITY_DESCRIPTOR descriptorOf(PSECURITY_DESCRIPTOR descriptor) {
    auto* d = static_cast<PISECURITY_DESCRIPTOR>(descriptor);
    if (!d || d->Revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(ERROR_INVALID_SECURITY_DESCR);
        return nullptr;
    }
    return d;
}

} // namespace

bool ownerOnly(const SECURITY_ATTRIBUTES* security) {
    if (!security || !security->lpSecurityDescriptor)
        return false;
    auto* d = static_cast<const SECURITY_DESCRIPTOR*>(security->lpSecurityDescriptor);
    if (d->Revision != SECURITY_DESCRIPTOR_REVISION || !(d->Control & SE_DACL_PRESENT) || !d->Dacl)
        return false;
    // Every entry allows, and allows the process's user.
    BYTE* at = reinterpret_cast<BYTE*>(d->Dacl) + sizeof(ACL);
    if (!endOfEntries(d->Dacl))
        return false;
    for (WORD i = 0; i < d->Dacl->AceCount; ++i) {
        auto* header = reinterpret_cast<ACE_HEADER*>(at);
        const void* sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(at)->SidStart;
        constexpr size_t kSidAt = offsetof(ACCESS_ALLOWED_ACE, SidStart);
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || header->AceSize < kSidAt + kSidHeader ||
            header->AceSize < kSidAt + sidLength(sid) || !isProcessUser(sid))
            return false;
        at += header->AceSize;
    }
    return true;
}

} // namespace win32

using namespace win32;

BOOL WINAPI OpenProcessToken(HANDLE process, DWORD, PHANDLE token) {
    if (!token) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (process != GetCurrentProcess()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    *token = insertHandle(std::make_shared<Token>());
    return TRUE;
}

BOOL WINAPI GetTokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS informationClass,
                                LPVOID information, DWORD length, PDWORD returnLength) {
    if (!objectFromHandleAs<Token>(token))
        return FALSE;
    if (informationClass != TokenUser || !returnLength) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // The SID follows the structure, aligned as the structure is.
    constexpr DWORD kSidAt = (sizeof(TOKEN_USER) + alignof(DWORD) - 1) & ~(alignof(DWORD) - 1);
    const UserSid sid = processUser();
    *returnLength = kSidAt + sizeof sid;
    if (!information || length < *returnLength) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    auto* bytes = static_cast<BYTE*>(information);
    std::memcpy(bytes + kSidAt, &sid, sizeof sid);
    auto* user = static_cast<TOKEN_USER*>(information);
    user->User.Sid = bytes + kSidAt;
    user->User.Attributes = 0;
    return TRUE;
}

DWORD WINAPI GetLengthSid(PSID sid) {
    if (!validSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return 0;
    }
    return static_cast<DWORD>(sidLength(sid));
}

BOOL WINAPI InitializeAcl(PACL acl, DWORD length, DWORD revision) {
    if (!acl || revision != ACL_REVISION || length > 0xFFFC) {
        SetLastError(revision != ACL_REVISION ? ERROR_UNKNOWN_REVISION : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (length < sizeof(ACL)) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    acl->AclRevision = ACL_REVISION;
    acl->Sbz1 = 0;
    acl->AclSize = static_cast<WORD>(length & ~3u);
    acl->AceCount = 0;
    acl->Sbz2 = 0;
    return TRUE;
}

BOOL WINAPI AddAccessAllowedAce(PACL acl, DWORD revision, DWORD accessMask, PSID sid) {
    if (!acl || acl->AclRevision != ACL_REVISION || revision != ACL_REVISION) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE;
    }
    if (!validSid(sid)) {
        SetLastError(ERROR_INVALID_SID);
        return FALSE;
    }
    BYTE* at = endOfEntries(acl);
    if (!at) {
        SetLastError(ERROR_INVALID_ACL);
        return FALSE;
    }
    const size_t size = (offsetof(ACCESS_ALLOWED_ACE, SidStart) + sidLength(sid) + 3) & ~size_t(3);
    if (reinterpret_cast<BYTE*>(acl) + acl->AclSize - at < static_cast<ptrdiff_t>(size)) {
        SetLastError(ERROR_ALLOTTED_SPACE_EXCEEDED);
        return FALSE;
    }
    std::memset(at, 0, size);
    auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(at);
    ace->Header.AceType = ACCESS_ALLOWED_ACE_TYPE;
    ace->Header.AceFlags = 0;
    ace->Header.AceSize = static_cast<WORD>(size);
    ace->Mask = accessMask;
    std::memcpy(&ace->SidStart, sid, sidLength(sid));
    ++acl->AceCount;
    return TRUE;
}

BOOL WINAPI InitializeSecurityDescriptor(PSECURITY_DESCRIPTOR descriptor, DWORD revision) {
    if (!descriptor || revision != SECURITY_DESCRIPTOR_REVISION) {
        SetLastError(revision != SECURITY_DESCRIPTOR_REVISION ? ERROR_UNKNOWN_REVISION
                                                              : ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    *static_cast<PISECURITY_DESCRIPTOR>(descriptor) = SECURITY_DESCRIPTOR{};
    static_cast<PISECURITY_DESCRIPTOR>(descriptor)->Revision = SECURITY_DESCRIPTOR_REVISION;
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorDacl(PSECURITY_DESCRIPTOR descriptor, BOOL present, PACL dacl,
                                      BOOL defaulted) {
    PISECURITY_DESCRIPTOR d = descriptorOf(descriptor);
    if (!d)
        return FALSE;
    d->Control &= ~(SE_DACL_PRESENT | SE_DACL_DEFAULTED);
    if (present) {
        d->Control |= SE_DACL_PRESENT | (defaulted ? SE_DACL_DEFAULTED : 0);
        d->Dacl = dacl;
    } else {
        d->Dacl = nullptr;
    }
    return TRUE;
}

BOOL WINAPI SetSecurityDescriptorControl(PSECURITY_DESCRIPTOR descriptor,
                                         SECURITY_DESCRIPTOR_CONTROL bitsOfInterest,
                                         SECURITY_DESCRIPTOR_CONTROL bitsToSet) {
    PISECURITY_DESCRIPTOR d = descriptorOf(descriptor);
    if (!d)
        return FALSE;
    if ((bitsOfInterest | bitsToSet) & ~SE_DACL_PROTECTED) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    d->Control = static_cast<SECURITY_DESCRIPTOR_CONTROL>((d->Control & ~bitsOfInterest) |
                                                          (bitsToSet & bitsOfInterest));
    return TRUE;
}
