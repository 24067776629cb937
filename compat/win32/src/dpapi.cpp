// The Data Protection API's user scope: AES-256-GCM under a random key of the
// user's own, kept in a private file under the machine root. The key file is
// read at every call (it is small, and the user name may change under a
// test), and wiped from memory as soon as the call is done with it.
#include <windows.h>
#include <win32/control.h>
#include <win32/dpapi.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "internal/files.h"
#include "internal/names.h"
#include "internal/text.h"

namespace {

// Blob: version (4 bytes, little-endian), key identifier, then in version 2
// the description's length in bytes (4, little-endian) and the description
// (UTF-8), then the nonce, the sealed bytes and the tag. Everything before
// the nonce is authenticated. Version 1, written before descriptions were
// kept, has no description; it still opens, with an empty one.
constexpr uint32_t kBlobVersionWithoutDescription = 1;
constexpr uint32_t kBlobVersion = 2;
constexpr size_t kKeyIdSize = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
constexpr size_t kFixedHeaderSize = 4 + kKeyIdSize; // both versions
constexpr size_t kDescriptionLengthSize = 4;
constexpr size_t kBlobOverhead = kFixedHeaderSize + kNonceSize + kTagSize; // version 1

// Key file: magic with version, identifier, key.
constexpr unsigned char kKeyMagic[4] = {'D', 'P', 'K', 1};
constexpr size_t kKeySize = 32;
constexpr size_t kKeyFileSize = sizeof kKeyMagic + kKeyIdSize + kKeySize;

std::atomic<unsigned> g_failProtectCount{0};
std::atomic<DWORD> g_failProtectError{ERROR_SUCCESS};

BOOL dpapiFail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

DWORD dpapiError(HRESULT hr) {
    return static_cast<DWORD>(hr);
}

// A user's key, wiped when it goes.
struct UserKey {
    unsigned char id[kKeyIdSize];
    unsigned char key[kKeySize];
    ~UserKey() { OPENSSL_cleanse(this, sizeof *this); }
};

std::string dpapiKeyFolder() {
    return std::string(CompatWin32_MachineRoot()) + "/dpapi";
}

// The user's key file: the name GetUserNameW reports, in its case-free
// form, with every byte other than a-z 0-9 . _ - written as %XX.
std::string keyFilePath() {
    WCHAR name[UNLEN + 1];
    DWORD size = UNLEN + 1;
    std::string user = GetUserNameW(name, &size) ? win32::toUtf8(win32::nameKey(name)) : "";
    std::string encoded;
    static const char hex[] = "0123456789ABCDEF";
    for (unsigned char c : user) {
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return dpapiKeyFolder() + "/" + encoded + ".key";
}

enum class KeyRead { Ok, Missing, Failed };

// Reads the key file: it must be a regular file of this account that no one
// else may read, of the key file's exact size and magic.
KeyRead readUserKey(const std::string& path, UserKey& key, DWORD& error) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT)
            return KeyRead::Missing;
        error = errno == ELOOP ? dpapiError(NTE_BAD_KEYSET) : win32::fileErrorFromErrno(errno, path);
        return KeyRead::Failed;
    }
    unsigned char bytes[kKeyFileSize];
    struct stat st;
    bool usable = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
                  (st.st_mode & 077) == 0 && st.st_size == static_cast<off_t>(kKeyFileSize) &&
                  read(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) &&
                  std::memcmp(bytes, kKeyMagic, sizeof kKeyMagic) == 0;
    close(fd);
    if (usable) {
        std::memcpy(key.id, bytes + sizeof kKeyMagic, kKeyIdSize);
        std::memcpy(key.key, bytes + sizeof kKeyMagic + kKeyIdSize, kKeySize);
    }
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (!usable) {
        error = dpapiError(NTE_BAD_KEYSET);
        return KeyRead::Failed;
    }
    return KeyRead::Ok;
}

// Writes a new random key under a private name and links it into place, so
// that of two processes making the key at once one wins and both use it.
bool createUserKey(const std::string& path, DWORD& error) {
    const std::string folder = dpapiKeyFolder();
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        error = win32::fileErrorFromErrno(errno, folder);
        return false;
    }
    unsigned char bytes[kKeyFileSize];
    unsigned char suffix[8];
    std::memcpy(bytes, kKeyMagic, sizeof kKeyMagic);
    if (RAND_bytes(bytes + sizeof kKeyMagic, kKeyIdSize + kKeySize) != 1 ||
        RAND_bytes(suffix, sizeof suffix) != 1) {
        error = dpapiError(NTE_FAIL);
        return false;
    }
    std::string temp = path + ".";
    for (unsigned char c : suffix)
        temp += "0123456789abcdef"[c & 15];
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool written = fd >= 0 && write(fd, bytes, sizeof bytes) == static_cast<ssize_t>(sizeof bytes) &&
                   fsync(fd) == 0;
    int writeErrno = errno;
    OPENSSL_cleanse(bytes, sizeof bytes);
    if (fd >= 0)
        close(fd);
    if (!written) {
        if (fd >= 0)
            unlink(temp.c_str());
        error = win32::fileErrorFromErrno(writeErrno, temp);
        return false;
    }
    int linked = link(temp.c_str(), path.c_str());
    int linkErrno = errno;
    unlink(temp.c_str());
    if (linked != 0 && linkErrno != EEXIST) {
        error = win32::fileErrorFromErrno(linkErrno, path);
        return false;
    }
    return true;
}

// The user's key for sealing: made on first use.
bool keyForProtect(UserKey& key, DWORD& error) {
    const std::string path = keyFilePath();
    switch (readUserKey(path, key, error)) {
    case KeyRead::Ok:
        return true;
    case KeyRead::Failed:
        return false;
    case KeyRead::Missing:
        break;
    }
    if (!createUserKey(path, error))
        return false;
    KeyRead again = readUserKey(path, key, error);
    if (again == KeyRead::Missing)
        error = dpapiError(NTE_BAD_KEYSET);
    return again == KeyRead::Ok;
}

// The user's key for opening: a user without a key holds none that fits.
bool keyForUnprotect(UserKey& key, DWORD& error) {
    switch (readUserKey(keyFilePath(), key, error)) {
    case KeyRead::Ok:
        return true;
    case KeyRead::Missing:
        error = dpapiError(NTE_BAD_KEY_STATE);
        return false;
    case KeyRead::Failed:
        break;
    }
    return false;
}

struct GcmCipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using GcmCipherPtr = std::unique_ptr<EVP_CIPHER_CTX, GcmCipherFree>;

// Starts AES-256-GCM in `ctx` (sealing when `encrypt` is 1, opening when
// 0) with the user's key and the blob's nonce, and feeds the authenticated
// data: the blob's header (`headerSize` bytes), then the caller's entropy.
bool startGcm(EVP_CIPHER_CTX* ctx, int encrypt, const UserKey& key, const unsigned char* nonce,
              const unsigned char* header, size_t headerSize, const DATA_BLOB* entropy) {
    int n = 0;
    return EVP_CipherInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) == 1 &&
           EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) == 1 &&
           EVP_CipherInit_ex(ctx, nullptr, nullptr, key.key, nonce, encrypt) == 1 &&
           EVP_CipherUpdate(ctx, nullptr, &n, header, static_cast<int>(headerSize)) == 1 &&
           (!entropy || entropy->cbData == 0 ||
            EVP_CipherUpdate(ctx, nullptr, &n, entropy->pbData, static_cast<int>(entropy->cbData)) ==
                1);
}

bool validDataBlob(const DATA_BLOB* blob) {
    return blob && (blob->cbData == 0 || blob->pbData) &&
           blob->cbData <= static_cast<DWORD>(INT_MAX - kBlobOverhead);
}

uint32_t readLittle32(const unsigned char* at) {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i)
        value |= static_cast<uint32_t>(at[i]) << (8 * i);
    return value;
}

void writeLittle32(unsigned char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

// A description handed out in a LocalAlloc block; false when out of memory.
bool handOutDescription(const std::string& utf8, LPWSTR* out) {
    const std::wstring text = win32::fromUtf8(utf8);
    auto* block = static_cast<LPWSTR>(LocalAlloc(LMEM_FIXED, (text.size() + 1) * sizeof(WCHAR)));
    if (!block)
        return false;
    std::memcpy(block, text.c_str(), (text.size() + 1) * sizeof(WCHAR));
    *out = block;
    return true;
}

// Hands `size` bytes out in a LocalAlloc block.
bool handOutBlob(const unsigned char* bytes, size_t size, DATA_BLOB* out) {
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, size));
    if (!block)
        return false;
    if (size)
        std::memcpy(block, bytes, size);
    out->pbData = block;
    out->cbData = static_cast<DWORD>(size);
    return true;
}

} // namespace

void WINAPI CompatWin32_FailNextCryptProtectData(UINT count, DWORD error) {
    g_failProtectError.store(error);
    g_failProtectCount.store(count);
}

int WINAPI CompatWin32_DataProtectionKeyFile(char* buffer, int size) {
    const std::string path = keyFilePath();
    if (buffer && size > 0) {
        size_t n = std::min(path.size(), static_cast<size_t>(size - 1));
        std::memcpy(buffer, path.data(), n);
        buffer[n] = 0;
    }
    return static_cast<int>(path.size());
}

BOOL WINAPI CryptProtectData(DATA_BLOB* dataIn, LPCWSTR description, DATA_BLOB* entropy, PVOID,
                             CRYPTPROTECT_PROMPTSTRUCT*, DWORD flags, DATA_BLOB* dataOut) {
    if (!validDataBlob(dataIn) || !dataOut || (entropy && !validDataBlob(entropy)))
        return dpapiFail(ERROR_INVALID_PARAMETER);
    if (flags & ~DWORD(CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_AUDIT))
        return dpapiFail(dpapiError(NTE_BAD_FLAGS));
    for (unsigned left = g_failProtectCount.load(); left > 0;)
        if (g_failProtectCount.compare_exchange_weak(left, left - 1))
            return dpapiFail(g_failProtectError.load());

    DWORD error = ERROR_SUCCESS;
    UserKey key;
    if (!keyForProtect(key, error))
        return dpapiFail(error);

    const std::string text = description ? win32::toUtf8(description) : std::string();
    const size_t plainSize = dataIn->cbData;
    const size_t headerSize = kFixedHeaderSize + kDescriptionLengthSize + text.size();
    if (text.size() > static_cast<size_t>(INT_MAX) ||
        plainSize + kDescriptionLengthSize + text.size() > static_cast<size_t>(INT_MAX) - kBlobOverhead)
        return dpapiFail(ERROR_INVALID_PARAMETER);
    std::vector<unsigned char> blob(headerSize + kNonceSize + plainSize + kTagSize);
    unsigned char* header = blob.data();
    writeLittle32(header, kBlobVersion);
    std::memcpy(header + 4, key.id, kKeyIdSize);
    writeLittle32(header + kFixedHeaderSize, static_cast<uint32_t>(text.size()));
    if (!text.empty())
        std::memcpy(header + kFixedHeaderSize + kDescriptionLengthSize, text.data(), text.size());
    unsigned char* nonce = header + headerSize;
    unsigned char* sealed = nonce + kNonceSize;
    unsigned char* tag = sealed + plainSize;
    if (RAND_bytes(nonce, kNonceSize) != 1)
        return dpapiFail(dpapiError(NTE_FAIL));

    GcmCipherPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    bool ok = ctx && startGcm(ctx.get(), 1, key, nonce, header, headerSize, entropy) &&
              (plainSize == 0 || EVP_CipherUpdate(ctx.get(), sealed, &n, dataIn->pbData,
                                                  static_cast<int>(plainSize)) == 1) &&
              EVP_CipherFinal_ex(ctx.get(), sealed + n, &n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    if (!ok)
        return dpapiFail(dpapiError(NTE_FAIL));
    if (!handOutBlob(blob.data(), blob.size(), dataOut))
        return FALSE;
    return TRUE;
}

BOOL WINAPI CryptUnprotectData(DATA_BLOB* dataIn, LPWSTR* description, DATA_BLOB* entropy, PVOID,
                               CRYPTPROTECT_PROMPTSTRUCT*, DWORD flags, DATA_BLOB* dataOut) {
    if (!validDataBlob(dataIn) || !dataOut || (entropy && !validDataBlob(entropy)))
        return dpapiFail(ERROR_INVALID_PARAMETER);
    if (flags & ~DWORD(CRYPTPROTECT_UI_FORBIDDEN | CRYPTPROTECT_AUDIT))
        return dpapiFail(dpapiError(NTE_BAD_FLAGS));
    if (dataIn->cbData < kBlobOverhead)
        return dpapiFail(ERROR_INVALID_DATA);
    const unsigned char* header = dataIn->pbData;
    const uint32_t version = readLittle32(header);
    if (version != kBlobVersion && version != kBlobVersionWithoutDescription)
        return dpapiFail(dpapiError(NTE_BAD_VER));
    // The description: its length checked against what the blob holds.
    size_t headerSize = kFixedHeaderSize;
    std::string text;
    if (version == kBlobVersion) {
        if (dataIn->cbData < kBlobOverhead + kDescriptionLengthSize)
            return dpapiFail(ERROR_INVALID_DATA);
        const uint32_t length = readLittle32(header + kFixedHeaderSize);
        if (length > dataIn->cbData - kBlobOverhead - kDescriptionLengthSize)
            return dpapiFail(ERROR_INVALID_DATA);
        headerSize += kDescriptionLengthSize + length;
        text.assign(reinterpret_cast<const char*>(header + kFixedHeaderSize + kDescriptionLengthSize),
                    length);
    }

    DWORD error = ERROR_SUCCESS;
    UserKey key;
    if (!keyForUnprotect(key, error))
        return dpapiFail(error);
    if (CRYPTO_memcmp(header + 4, key.id, kKeyIdSize) != 0)
        return dpapiFail(dpapiError(NTE_BAD_KEY_STATE));

    const unsigned char* nonce = header + headerSize;
    const unsigned char* sealed = nonce + kNonceSize;
    const size_t plainSize = dataIn->cbData - headerSize - kNonceSize - kTagSize;
    const unsigned char* tag = sealed + plainSize;
    std::vector<unsigned char> plain(plainSize + 1); // never empty, for data()
    GcmCipherPtr ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    bool ok = ctx && startGcm(ctx.get(), 0, key, nonce, header, headerSize, entropy) &&
              (plainSize == 0 || EVP_CipherUpdate(ctx.get(), plain.data(), &n, sealed,
                                                  static_cast<int>(plainSize)) == 1) &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize,
                                  const_cast<unsigned char*>(tag)) == 1;
    // The tag is checked last; nothing unchecked leaves this function.
    ok = ok && EVP_CipherFinal_ex(ctx.get(), plain.data() + n, &n) == 1;
    if (!ok) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return dpapiFail(dpapiError(NTE_BAD_DATA));
    }
    LPWSTR handedDescription = nullptr;
    if (description && !handOutDescription(text, &handedDescription)) {
        OPENSSL_cleanse(plain.data(), plain.size());
        return FALSE;
    }
    bool handed = handOutBlob(plain.data(), plainSize, dataOut);
    OPENSSL_cleanse(plain.data(), plain.size());
    if (!handed) {
        LocalFree(handedDescription);
        return FALSE;
    }
    if (description)
        *description = handedDescription;
    return TRUE;
}
