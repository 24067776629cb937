// CryptoAPI certificate stores, key containers, message signing and chain policies over OpenSSL.
#include <windows.h>
#include <win32/control.h>
#include <win32/crypt.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "internal/crlfetch.h"
#include "internal/text.h"

namespace fs = std::filesystem;

namespace {

// The provider name reported for every container; CertGetCertificateContextProperty copies it into
// the caller's buffer after the container name.
const wchar_t kProviderName[] = L"Ostwick Software Key Container";

// Deleters that let std::unique_ptr release X509, EVP_PKEY and BIO objects through OpenSSL's own
// free calls on every return path, early ones included.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// A CryptoAPI call leaves OpenSSL's error queue of the thread as it found
// it: a TLS library that verifies through CryptoAPI reads that queue.
class KeepOpenSslErrors {
public:
    // ERR_set_mark records where the thread's queue ends now; the destructor's ERR_pop_to_mark
    // drops only the errors raised after that point, so errors queued before the call survive. As
    // a local at the top of a function it covers every return.
    KeepOpenSslErrors() { ERR_set_mark(); }
    ~KeepOpenSslErrors() { ERR_pop_to_mark(); }
    // Not copyable: a copy would pop the same mark a second time.
    KeepOpenSslErrors(const KeepOpenSslErrors&) = delete;
    KeepOpenSslErrors& operator=(const KeepOpenSslErrors&) = delete;
};

// Sets the thread's last error and returns FALSE, so a failing API reports both in one return
// statement.
BOOL fail(DWORD error) {
    SetLastError(error);
    return FALSE;
}

// The two-call output convention: with no buffer the size needed (plus
// `slack`), into a buffer too small ERROR_MORE_DATA, else the bytes.
BOOL copyOut(const std::vector<BYTE>& bytes, BYTE* data, DWORD* length, size_t slack) {
    // With no buffer only the size is reported, and the caller allocates and calls again. Example:
    // 300 bytes with slack 16 report 316; a second call with a 316-byte buffer copies 300 and sets
    // *length to 300, while one with a 200-byte buffer fails with ERROR_MORE_DATA and sets 300.
    if (!data) {
        *length = static_cast<DWORD>(bytes.size() + slack);
        return TRUE;
    }
    if (*length < bytes.size()) {
        *length = static_cast<DWORD>(bytes.size());
        return fail(ERROR_MORE_DATA);
    }
    std::copy(bytes.begin(), bytes.end(), data);
    *length = static_cast<DWORD>(bytes.size());
    return TRUE;
}

// Handles given out by this file, so a stale or foreign one is refused
// instead of followed.
std::mutex handlesMutex;
// Allocated once and never destroyed, so the set stays usable while static objects are torn down;
// every access goes through handlesMutex.
std::set<const void*>& liveHandles() {
    static auto* handles = new std::set<const void*>;
    return *handles;
}
// The address itself is the key, so stores, contexts, chains, providers and keys all share this
// one set.
void addHandle(const void* handle) {
    std::lock_guard<std::mutex> lock(handlesMutex);
    liveHandles().insert(handle);
}
// Null is refused before the lookup. Called before any caller's handle is cast to an object type.
bool isHandle(const void* handle) {
    std::lock_guard<std::mutex> lock(handlesMutex);
    return handle && liveHandles().count(handle) != 0;
}
// Reports whether the handle was live, so a second close or destroy of the same handle fails
// instead of freeing twice.
bool removeHandle(const void* handle) {
    std::lock_guard<std::mutex> lock(handlesMutex);
    return handle && liveHandles().erase(handle) != 0;
}

// Byte-wise case-insensitive comparison through std::tolower of the current C locale; bytes of
// multibyte UTF-8 characters match only when identical.
bool lowerEquals(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// Case-insensitive suffix test: "CERT.PEM" ends with ".pem"; a name shorter than the suffix never
// matches.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           lowerEquals(text.substr(text.size() - suffix.size()), suffix);
}

// File kinds are chosen by extension alone; storeFiles skips every file that neither test accepts.
bool isPkcs12(const std::string& file) {
    return endsWith(file, ".pfx") || endsWith(file, ".p12");
}
bool isPem(const std::string& file) {
    return endsWith(file, ".pem") || endsWith(file, ".crt") || endsWith(file, ".cer");
}

// A store or file name that stays inside its folder.
bool isPlainName(const std::string& name) {
    // Rejects empty names, "." and "..", any slash or backslash and embedded zeros, so joining the
    // name to a store folder cannot leave it: "Root" passes, "../Root" and "a\b" do not.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of("/\\", 0) == std::string::npos &&
           name.find('\0') == std::string::npos;
}

// A file that cannot be opened yields an empty string, which the parsers below treat as holding
// nothing.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// What one store file holds.
struct FileContent {
    // Null when the file holds no certificate the parser accepts.
    X509Ptr certificate;
    // Set only when the caller asked for it and, where a certificate is present in PEM, only when
    // the two match.
    KeyPtr key;
    std::vector<X509_CRL*> crls; // owned by the caller when asked for
};

// PKCS#12 files give certificate and key through PKCS12_parse and never CRLs. Other files are read
// as PEM up to three times, each time from a fresh memory BIO over the same bytes, because each
// read consumes its BIO: once for the certificate, once for the key, once for the CRLs.
FileContent readStoreFile(const fs::path& path, bool wantKey, bool wantCrls) {
    FileContent content;
    const std::string name = path.filename().string();
    const std::string bytes = readFile(path);
    if (isPkcs12(name)) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
        PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(bytes.size()));
        // An unparsable PKCS#12 file leaves every member empty.
        if (!p12)
            return content;
        EVP_PKEY* key = nullptr;
        X509* certificate = nullptr;
        // Only the certificate and key are taken; extra certificates are not asked for. A key the
        // caller did not want is freed at once.
        if (PKCS12_parse(p12, "", &key, &certificate, nullptr) == 1) {
            content.certificate.reset(certificate);
            if (wantKey)
                content.key.reset(key);
            else
                EVP_PKEY_free(key);
        }
        PKCS12_free(p12);
        return content;
    }
    BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
    if (!bio)
        return content;
    // Takes the first certificate in the PEM text; any later ones are not read.
    content.certificate.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (wantKey) {
        BioPtr again(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        content.key.reset(PEM_read_bio_PrivateKey(again.get(), nullptr, nullptr, nullptr));
        // Without a key in the same file, a sibling with the same stem and the extension ".key" is
        // tried: "server.pem" pairs with "server.key".
        if (!content.key) {
            fs::path beside = path;
            beside.replace_extension(".key");
            std::error_code ignored;
            if (fs::is_regular_file(beside, ignored)) {
                const std::string keyText = readFile(beside);
                BioPtr keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
                content.key.reset(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
            }
        }
        // When both are present, a key that X509_check_private_key does not match to the
        // certificate is dropped, so a container is only recorded for a certificate its key
        // belongs to.
        if (content.key && content.certificate &&
            X509_check_private_key(content.certificate.get(), content.key.get()) != 1)
            content.key.reset();
    }
    // Every CRL in the PEM text is collected; each gets its own reference before the X509_INFO
    // stack is freed, so the caller releases each with X509_CRL_free.
    if (wantCrls) {
        BioPtr crlBio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
        STACK_OF(X509_INFO)* infos =
            PEM_X509_INFO_read_bio(crlBio.get(), nullptr, nullptr, nullptr);
        for (int i = 0; infos && i < sk_X509_INFO_num(infos); ++i) {
            X509_INFO* info = sk_X509_INFO_value(infos, i);
            if (info->crl) {
                X509_CRL_up_ref(info->crl);
                content.crls.push_back(info->crl);
            }
        }
        sk_X509_INFO_pop_free(infos, X509_INFO_free);
    }
    return content;
}

// Sorted paths give a fixed order for store entries and for the trust material of chain building.
// The error_code constructor leaves the loop empty when the folder cannot be opened.
std::vector<fs::path> storeFiles(const std::string& storeName) {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry :
         fs::directory_iterator(ostwick::crypt::storeFolder(storeName), error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file(error) && (isPem(name) || isPkcs12(name)))
            files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

// Two-pass encoding: the call with null measures, the second writes and advances `out`; an
// encoding failure gives an empty vector.
std::vector<BYTE> derOf(X509* certificate) {
    std::vector<BYTE> der;
    int length = i2d_X509(certificate, nullptr);
    if (length <= 0)
        return der;
    der.resize(static_cast<size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(certificate, &out);
    return der;
}

// Example: 1000 bytes holding a 990-byte certificate followed by 10 other bytes give null, so the
// bytes accepted are one certificate and nothing else.
X509Ptr parseDer(const BYTE* bytes, DWORD length) {
    const unsigned char* p = bytes;
    X509Ptr certificate(d2i_X509(nullptr, &p, static_cast<long>(length)));
    if (certificate && p != bytes + length)
        certificate.reset(); // trailing bytes are no certificate encoding
    return certificate;
}

// A certificate context with what CryptoAPI hangs on it.
struct Context {
    CERT_CONTEXT context; // first: the handle points here
    // Owns the bytes that context.pbCertEncoded points into; nothing resizes it after newContext,
    // so that pointer stays valid for the context's life.
    std::vector<BYTE> der;
    std::string container; // "<store>\<file>" when the store holds its key
    // Starts at 1 for the handle newContext returns; CertDuplicateCertificateContext adds one and
    // CertFreeCertificateContext removes one, deleting at zero.
    std::atomic<int> references{1};
};

// pCertInfo and hCertStore stay null, so callers get the encoded bytes only; the object is
// registered as a live handle before its address is returned.
PCCERT_CONTEXT newContext(std::vector<BYTE> der, std::string container) {
    auto* made = new Context;
    made->der = std::move(der);
    made->container = std::move(container);
    made->context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    made->context.pbCertEncoded = made->der.data();
    made->context.cbCertEncoded = static_cast<DWORD>(made->der.size());
    made->context.pCertInfo = nullptr;
    made->context.hCertStore = nullptr;
    addHandle(made);
    return &made->context;
}

// The handle is checked against the live set before the cast, so a freed or foreign pointer gives
// null instead of being dereferenced.
Context* contextOf(PCCERT_CONTEXT handle) {
    return isHandle(handle) ? reinterpret_cast<Context*>(const_cast<CERT_CONTEXT*>(handle))
                            : nullptr;
}

// Parses a fresh X509 from the stored DER on each call; the caller owns it, and an invalid handle
// gives an empty pointer.
X509Ptr certificateOf(PCCERT_CONTEXT handle) {
    Context* context = contextOf(handle);
    return context ? parseDer(context->der.data(), static_cast<DWORD>(context->der.size()))
                   : X509Ptr();
}

// A store is a list of DER entries held by value; contexts taken from it copy their entry, so they
// outlive CertCloseStore.
struct Store {
    std::string name;
    struct Entry {
        std::vector<BYTE> der;
        // Empty unless the store file also held a key that matches the certificate.
        std::string container;
    };
    // Sorted file order for system stores, insertion order for memory stores;
    // CERT_STORE_ADD_ALWAYS can add identical entries.
    std::vector<Entry> entries;
};

// A key container: the private key of one store file.
struct Provider {
    // The key as read from disk when the provider opened; later changes to the file do not reach
    // it.
    KeyPtr key;
    // Set from the key's type by openProvider; CryptGetUserKey hands out a key only for this spec.
    DWORD keySpec = AT_KEYEXCHANGE;
    // One reference for the provider handle and one per Key handle from CryptGetUserKey; the
    // provider is deleted when the last is released.
    std::atomic<int> references{1};
};
struct Key {
    // Borrowed through the reference CryptGetUserKey takes and CryptDestroyKey gives back.
    Provider* provider;
};

// RSA keys count as AT_KEYEXCHANGE and every other type as AT_SIGNATURE; CryptGetUserKey and the
// engine's key_type are compared against this.
DWORD keySpecOf(EVP_PKEY* key) {
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA ? AT_KEYEXCHANGE : AT_SIGNATURE;
}
// Only DSA keys map to PROV_DSS; RSA and all other key types report PROV_RSA_FULL, and
// CryptAcquireContextW requires the caller's type to equal it.
DWORD providerTypeOf(EVP_PKEY* key) {
    return EVP_PKEY_get_base_id(key) == EVP_PKEY_DSA ? PROV_DSS : PROV_RSA_FULL;
}

// The private key of a container "<store>\<file>"; null when there is none.
KeyPtr containerKey(const std::string& container) {
    // Split at the first backslash: "Root\server.pem" names store "Root" and file "server.pem"; a
    // name without a backslash has no key.
    const auto slash = container.find('\\');
    if (slash == std::string::npos)
        return KeyPtr();
    const std::string store = container.substr(0, slash);
    const std::string file = container.substr(slash + 1);
    // Both parts must be plain names so the path cannot leave the store's folder.
    if (!isPlainName(store) || !isPlainName(file))
        return KeyPtr();
    const fs::path path = fs::path(ostwick::crypt::storeFolder(store)) / file;
    std::error_code ignored;
    if (!fs::is_regular_file(path, ignored))
        return KeyPtr();
    // The file is read afresh on each call, so removing or replacing it takes effect at once; CRLs
    // are not read.
    return std::move(readStoreFile(path, true, false).key);
}

// The integer handle is turned back into a pointer and accepted only if it is live.
Provider* providerOf(HCRYPTPROV handle) {
    auto* p = reinterpret_cast<Provider*>(handle);
    return isHandle(p) ? p : nullptr;
}
// Same check for key handles; a provider handle passed here fails only if it was never registered,
// since both kinds share one set.
Key* keyOf(HCRYPTKEY handle) {
    auto* k = reinterpret_cast<Key*>(handle);
    return isHandle(k) ? k : nullptr;
}

// keySpec is computed before the key moves into the provider, which owns it from then on; the new
// provider starts with one reference.
HCRYPTPROV openProvider(KeyPtr key) {
    auto* provider = new Provider;
    provider->keySpec = keySpecOf(key.get());
    provider->key = std::move(key);
    addHandle(provider);
    return reinterpret_cast<HCRYPTPROV>(provider);
}

// The atomic decrement lets holders on different threads release at once; only the one reaching
// zero unregisters and deletes.
void releaseProvider(Provider* provider) {
    if (--provider->references == 0) {
        removeHandle(provider);
        delete provider;
    }
}

// Little-endian bytes of a big number, zero-padded to `length`.
bool appendLittleEndian(std::vector<BYTE>& out, const BIGNUM* number, size_t length) {
    // BN_bn2lebinpad fails when the number needs more than `length` bytes and pads a shorter one
    // with high-order zeros: with length 4 the value 0x0102 becomes 02 01 00 00.
    std::vector<BYTE> bytes(length);
    if (!number || BN_bn2lebinpad(number, bytes.data(), static_cast<int>(length)) < 0)
        return false;
    out.insert(out.end(), bytes.begin(), bytes.end());
    return true;
}

// Least significant byte first: 0x00000800 appends 00 08 00 00.
void appendDword(std::vector<BYTE>& out, DWORD value) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<BYTE>(value >> (8 * i)));
}

// A new BIGNUM the caller frees, or null when the key lacks the parameter; the callers pass either
// to BN_free.
BIGNUM* keyNumber(EVP_PKEY* key, const char* name) {
    BIGNUM* number = nullptr;
    EVP_PKEY_get_bn_param(key, name, &number);
    return number;
}

// The PUBLICKEYBLOB of a key; empty when it can not be expressed.
std::vector<BYTE> publicKeyBlob(EVP_PKEY* key) {
    // Each blob starts with an 8-byte header: blob type, version, two zero bytes and the algorithm
    // id as a little-endian DWORD.
    std::vector<BYTE> blob;
    const int type = EVP_PKEY_get_base_id(key);
    auto header = [&](ALG_ID algorithm) {
        blob.push_back(PUBLICKEYBLOB);
        blob.push_back(CUR_BLOB_VERSION);
        blob.push_back(0);
        blob.push_back(0);
        appendDword(blob, algorithm);
    };
    if (type == EVP_PKEY_RSA) {
        BIGNUM* n = keyNumber(key, OSSL_PKEY_PARAM_RSA_N);
        BIGNUM* e = keyNumber(key, OSSL_PKEY_PARAM_RSA_E);
        // The exponent must fit its 32-bit field; the bit length is the modulus byte count times
        // 8, so it is rounded up to whole bytes.
        bool ok = n && e && BN_num_bits(e) <= 32;
        if (ok) {
            // Example: a 2048-bit modulus gives 256 bytes and a bit length of 2048, for a 276-byte
            // blob: 8 of header, 12 for magic, bit length and exponent, 256 of modulus.
            const DWORD bits = static_cast<DWORD>(BN_num_bytes(n)) * 8;
            header(CALG_RSA_KEYX);
            appendDword(blob, 0x31415352); // "RSA1"
            appendDword(blob, bits);
            appendDword(blob, static_cast<DWORD>(BN_get_word(e)));
            ok = appendLittleEndian(blob, n, bits / 8);
        }
        BN_free(n);
        BN_free(e);
        // Any failure clears what was appended, so the caller sees an empty blob and reports
        // NTE_BAD_KEY.
        if (!ok)
            blob.clear();
    } else if (type == EVP_PKEY_DSA) {
        BIGNUM* p = keyNumber(key, OSSL_PKEY_PARAM_FFC_P);
        BIGNUM* q = keyNumber(key, OSSL_PKEY_PARAM_FFC_Q);
        BIGNUM* g = keyNumber(key, OSSL_PKEY_PARAM_FFC_G);
        BIGNUM* y = keyNumber(key, OSSL_PKEY_PARAM_PUB_KEY);
        // The CryptoAPI layout has room for a 160-bit q only.
        bool ok = p && q && g && y && BN_num_bytes(q) <= 20;
        if (ok) {
            // p, g and y each take p's byte length and q is padded to 20 bytes. A 1024-bit p gives
            // n = 128 and 444 bytes: 16 of header, magic and bit length, 128+20+128+128 for the
            // numbers, and 24 for the seed counter and seed.
            const size_t n = static_cast<size_t>(BN_num_bytes(p));
            header(CALG_DSS_SIGN);
            appendDword(blob, 0x31535344); // "DSS1"
            appendDword(blob, static_cast<DWORD>(n * 8));
            ok = appendLittleEndian(blob, p, n) && appendLittleEndian(blob, q, 20) &&
                 appendLittleEndian(blob, g, n) && appendLittleEndian(blob, y, n);
            appendDword(blob, 0xFFFFFFFF); // no seed follows
            blob.insert(blob.end(), 20, 0);
        }
        BN_free(p);
        BN_free(q);
        BN_free(g);
        BN_free(y);
        if (!ok)
            blob.clear();
    } else {
        // The leading byte of the encoded public point is dropped and the rest counted in halves:
        // a 65-byte encoding writes a length of 32 and then its last 64 bytes.
        unsigned char* point = nullptr;
        size_t length = EVP_PKEY_get1_encoded_public_key(key, &point);
        if (length > 1) {
            header(CALG_ECDSA);
            appendDword(blob, 0x31534345); // "ECS1"
            appendDword(blob, static_cast<DWORD>((length - 1) / 2));
            blob.insert(blob.end(), point + 1, point + length);
        }
        // The encoding is freed whether or not a blob was written.
        OPENSSL_free(point);
    }
    return blob;
}

// UTF-8 to wide text for the W entry points.
std::wstring wide(const std::string& utf8) {
    return win32::fromUtf8(utf8);
}

// ASN1_STRING_to_UTF8 converts any string type into a copy freed here; a failed conversion gives
// an empty string, which callers treat as no value.
std::string utf8Of(const ASN1_STRING* text) {
    unsigned char* out = nullptr;
    int length = ASN1_STRING_to_UTF8(&out, text);
    if (length < 0)
        return std::string();
    std::string value(reinterpret_cast<char*>(out), static_cast<size_t>(length));
    OPENSSL_free(out);
    return value;
}

// Text of the first subject entry with this NID; a missing subject or entry gives an empty string.
std::string subjectEntry(X509* certificate, int nid) {
    X509_NAME* subject = X509_get_subject_name(certificate);
    int index = subject ? X509_NAME_get_index_by_NID(subject, nid, -1) : -1;
    if (index < 0)
        return std::string();
    return utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
}

// The first subject-alternative name that `pick` gives text for.
template <typename Pick> std::string alternativeName(X509* certificate, Pick pick) {
    // The loop stops at the first non-empty result; the decoded name list is freed afterwards.
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    std::string found;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && found.empty(); ++i)
        found = pick(sk_GENERAL_NAME_value(names, i));
    GENERAL_NAMES_free(names);
    return found;
}

// Matches otherName entries whose type, printed as dotted digits by OBJ_obj2txt with no_name set
// to 1, equals szOID_NT_PRINCIPAL_NAME, and whose value is a UTF8String.
std::string userPrincipalName(X509* certificate) {
    const std::string upnOid = szOID_NT_PRINCIPAL_NAME;
    return alternativeName(certificate, [&](GENERAL_NAME* name) -> std::string {
        if (name->type != GEN_OTHERNAME)
            return std::string();
        char oid[80] = {};
        OBJ_obj2txt(oid, sizeof oid, name->d.otherName->type_id, 1);
        ASN1_TYPE* value = name->d.otherName->value;
        if (upnOid != oid || !value || value->type != V_ASN1_UTF8STRING)
            return std::string();
        return utf8Of(value->value.utf8string);
    });
}

// Fallback order: common name, organizational unit, organization, the first e-mail
// subject-alternative name, then the subject's first entry of any kind; empty when all are
// missing.
std::string displayName(X509* certificate) {
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName}) {
        std::string name = subjectEntry(certificate, nid);
        if (!name.empty())
            return name;
    }
    std::string email = alternativeName(certificate, [](GENERAL_NAME* name) -> std::string {
        return name->type == GEN_EMAIL ? utf8Of(name->d.rfc822Name) : std::string();
    });
    if (!email.empty())
        return email;
    X509_NAME* subject = X509_get_subject_name(certificate);
    if (subject && X509_NAME_entry_count(subject) > 0)
        return utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0)));
    return std::string();
}

// Chains: the context and the OpenSSL objects the policies look at again.
struct Chain {
    CERT_CHAIN_CONTEXT context; // first: the handle points here
    // The single simple chain; simples[0] points to it so the context's rgpChain has something to
    // point into.
    CERT_SIMPLE_CHAIN simple;
    PCERT_SIMPLE_CHAIN simples[1];
    // Leaf first, in OpenSSL's chain order, so element i carries the bits collected at depth i.
    std::vector<CERT_CHAIN_ELEMENT> elements;
    // Filled only after elements has its final size, since a resize would move the elements these
    // point to.
    std::vector<PCERT_CHAIN_ELEMENT> elementPointers;
    // Kept for the SSL policy's host-name check.
    X509Ptr leaf;
};

Chain* chainOf(PCCERT_CHAIN_CONTEXT handle) {
    return isHandle(handle) ? reinterpret_cast<Chain*>(const_cast<CERT_CHAIN_CONTEXT*>(handle))
                            : nullptr;
}

// Only the extension's presence counts; it decides whether an unreachable CRL is reported as
// offline.
bool hasDistributionPoint(X509* certificate) {
    int index = X509_get_ext_by_NID(certificate, NID_crl_distribution_points, -1);
    return index >= 0;
}

// Reads OpenSSL's self-signed flag; X509_get_extension_flags computes the cached extension data
// when needed.
bool isSelfSigned(X509* certificate) {
    return (X509_get_extension_flags(certificate) & EXFLAG_SS) != 0;
}

// What one chain build keeps beside OpenSSL's context: the trust error bits
// per chain depth, collected by the verification callback, and the time
// left for fetching revocation lists.
struct Collected {
    // Indexed by chain depth, 0 for the leaf; collectErrors grows it on demand.
    std::vector<DWORD> bits;
    // Points to CertGetCertificateChain's local Budget; null makes lookupCrls skip fetching.
    win32::crl::Budget* retrieval = nullptr;
};
// One ex-data slot shared by every verification; the function-local static makes the allocation
// happen once, even across threads.
int collectedIndex() {
    static const int index = X509_STORE_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Maps one OpenSSL verification error to CryptoAPI trust bits; an error without its own case
// counts as a partial chain.
DWORD trustBits(int error, X509* certificate, int depth) {
    switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED:
        return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE:
    case X509_V_ERR_UNABLE_TO_DECODE_ISSUER_PUBLIC_KEY:
        return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_INVALID_PURPOSE:
        // A certificate that is no CA at all is the basic constraints' case.
        if (depth > 0 && certificate && X509_check_ca(certificate) == 0)
            return 0;
        // At the leaf, or for a certificate that claims CA status, a failed purpose check means
        // the usage does not fit.
        return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_KEYUSAGE_NO_CERTSIGN:
        return CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED:
        return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    case X509_V_ERR_UNABLE_TO_GET_CRL:
        // Roots are not checked for revocation.
        if (certificate && isSelfSigned(certificate))
            return 0;
        // Example: an intermediate with a distribution point whose list could not be had gets both
        // bits, which the policy reports as CRYPT_E_REVOCATION_OFFLINE; without the extension only
        // the unknown bit is set, reported as CRYPT_E_NO_REVOCATION_CHECK.
        return CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
               (certificate && hasDistributionPoint(certificate) ? CERT_TRUST_IS_OFFLINE_REVOCATION
                                                                 : 0);
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_CRL_NOT_YET_VALID:
        // A list found but outside its validity window is reported as offline too.
        return CERT_TRUST_REVOCATION_STATUS_UNKNOWN | CERT_TRUST_IS_OFFLINE_REVOCATION;
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
        return CERT_TRUST_REVOCATION_STATUS_UNKNOWN;
    case X509_V_ERR_UNHANDLED_CRITICAL_EXTENSION:
        return CERT_TRUST_INVALID_EXTENSION;
    default:
        return CERT_TRUST_IS_PARTIAL_CHAIN;
    }
}

// Verification callback that never rejects, so OpenSSL goes on, reports each error at each depth
// and finishes the chain. Example: an error at depth 2 while bits has one entry grows bits to 3,
// zeros at 1 and 2, then ORs the error's bits at 2.
int collectErrors(int ok, X509_STORE_CTX* store) {
    if (ok)
        return 1;
    auto* collected = static_cast<Collected*>(X509_STORE_CTX_get_ex_data(store, collectedIndex()));
    // A negative depth is counted at the leaf.
    const int depth = std::max(0, X509_STORE_CTX_get_error_depth(store));
    const DWORD bits =
        trustBits(X509_STORE_CTX_get_error(store), X509_STORE_CTX_get_current_cert(store), depth);
    // Without the ex data, as in a verification not started by CertGetCertificateChain, the error
    // is passed over and recorded nowhere.
    if (collected) {
        if (collected->bits.size() <= static_cast<size_t>(depth))
            collected->bits.resize(static_cast<size_t>(depth) + 1, 0);
        collected->bits[static_cast<size_t>(depth)] |= bits;
    }
    return 1; // go on: the chain reports every error, as CryptoAPI does
}

// The CRLs of the stores for the certificate being checked and, when none of
// them is current, the one at the certificate's distribution points.
STACK_OF(X509_CRL) * lookupCrls(const X509_STORE_CTX* store, const X509_NAME* issuer) {
    // The stores' lists are returned at once when any of them has no nextUpdate or one still ahead
    // of the current clock; only otherwise are the certificate's distribution points fetched,
    // within the chain's budget.
    STACK_OF(X509_CRL)* lists = X509_STORE_CTX_get1_crls(store, issuer);
    for (int i = 0; lists && i < sk_X509_CRL_num(lists); ++i) {
        const ASN1_TIME* next = X509_CRL_get0_nextUpdate(sk_X509_CRL_value(lists, i));
        if (!next || X509_cmp_current_time(next) > 0)
            return lists;
    }
    auto* collected = static_cast<Collected*>(X509_STORE_CTX_get_ex_data(store, collectedIndex()));
    X509* certificate = X509_STORE_CTX_get_current_cert(store);
    // Without a budget or a current certificate the stores' lists go back as they are, possibly
    // null or stale.
    if (!collected || !collected->retrieval || !certificate)
        return lists;
    // Each fetched list arrives with its own reference, which moves into the stack; when the stack
    // cannot be made or grown, that reference is dropped here.
    for (X509_CRL* fetched : win32::crl::fromDistributionPoints(certificate, *collected->retrieval)) {
        if (!lists)
            lists = sk_X509_CRL_new_null();
        if (!lists || !sk_X509_CRL_push(lists, fetched))
            X509_CRL_free(fetched);
    }
    return lists;
}

// Exact string match of an OID in the requested usage list; null entries are skipped.
bool hasUsage(const CERT_USAGE_MATCH& match, const char* oid) {
    for (DWORD i = 0; i < match.Usage.cUsageIdentifier; ++i) {
        const char* usage = match.Usage.rgpszUsageIdentifier[i];
        if (usage && std::strcmp(usage, oid) == 0)
            return true;
    }
    return false;
}

// FILETIME counts 100-nanosecond ticks in two 32-bit halves; dividing by 10000000 gives seconds,
// and the fixed subtraction moves them onto time_t's count.
time_t toUnixTime(const FILETIME& time) {
    const unsigned long long ticks =
        (static_cast<unsigned long long>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
    return static_cast<time_t>(ticks / 10000000ull) - 11644473600ll;
}

// With no error both indices read -1; with one, chain 0, the only chain, and the given element.
void setStatus(PCERT_CHAIN_POLICY_STATUS status, DWORD error, LONG element) {
    status->dwError = error;
    status->lChainIndex = error ? 0 : -1;
    status->lElementIndex = error ? element : -1;
}

// The first element (from the leaf) with any of `bits`, or -1.
LONG elementWith(const Chain& chain, DWORD bits) {
    for (size_t i = 0; i < chain.elements.size(); ++i)
        if (chain.elements[i].TrustStatus.dwErrorStatus & bits)
            return static_cast<LONG>(i);
    return -1;
}

// Whether revocation status is unknown for an element the flags do not excuse.
LONG unexcusedRevocationUnknown(const Chain& chain, DWORD flags) {
    // The excusing flag depends on the element's place: the first is the end certificate, the last
    // the root, the rest CAs. In a three-element chain: 0 end, 1 CA, 2 root; a one-element chain's
    // only element counts as the end certificate.
    const size_t count = chain.elements.size();
    for (size_t i = 0; i < count; ++i) {
        if (!(chain.elements[i].TrustStatus.dwErrorStatus & CERT_TRUST_REVOCATION_STATUS_UNKNOWN))
            continue;
        DWORD excuse = i == 0           ? CERT_CHAIN_POLICY_IGNORE_END_REV_UNKNOWN_FLAG
                       : i + 1 == count ? CERT_CHAIN_POLICY_IGNORE_ROOT_REV_UNKNOWN_FLAG
                                        : CERT_CHAIN_POLICY_IGNORE_CA_REV_UNKNOWN_FLAG;
        if (!(flags & excuse))
            return static_cast<LONG>(i);
    }
    return -1;
}

// Example: "[::1]" is unbracketed to "::1", parses as an address and goes to X509_check_ip_asc;
// "server.example" does not parse and goes to X509_check_host with no flags. A zero inside the
// name never matches.
bool nameMatches(X509* leaf, const std::string& host) {
    if (host.empty() || host.find('\0') != std::string::npos)
        return false;
    // An IPv6 address as URLs write it, "[::1]", is the address inside.
    std::string address = host;
    if (address.size() > 2 && address.front() == '[' && address.back() == ']' &&
        address.find(':') != std::string::npos)
        address = address.substr(1, address.size() - 2);
    if (ASN1_OCTET_STRING* parsed = a2i_IPADDRESS(address.c_str())) {
        ASN1_OCTET_STRING_free(parsed);
        return X509_check_ip_asc(leaf, address.c_str(), 0) == 1;
    }
    return X509_check_host(leaf, host.data(), host.size(), 0, nullptr) == 1;
}

// OpenSSL's CryptoAPI engine "capi", which OpenSSL's Windows builds carry:
// ENGINE_load_private_key answers the private key of a key container named
// by its container name (lookup method 3, "lookup_method"; the lookups by
// subject and by friendly name are not offered) and key type ("key_type": 1
// AT_KEYEXCHANGE, the default, or 2 AT_SIGNATURE). The provider's name and
// type ("csp_name", "csp_type") are taken and not needed: every container
// here belongs to the one provider. On Windows the key stays in its container
// and the engine signs through CryptoAPI; here OpenSSL gets a copy of it.
// OpenSSL 3 keeps engines as a deprecated interface.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

enum CapiCommand { kCapiLookupMethod = ENGINE_CMD_BASE, kCapiKeyType, kCapiCspName, kCapiCspType };
// The only lookup method capiControl accepts; any other value fails the lookup_method command.
constexpr long kCapiLookupByContainer = 3;
// Process-wide: the last key_type set applies to every later key load through the engine, from any
// thread.
std::atomic<long> capiKeyType{AT_KEYEXCHANGE};

// Each command's number, name, help text and argument kind; the entry with a null name ends the
// table for OpenSSL.
const ENGINE_CMD_DEFN kCapiCommands[] = {
    {kCapiLookupMethod, "lookup_method", "how keys are found (3: by container name)",
     ENGINE_CMD_FLAG_NUMERIC},
    {kCapiKeyType, "key_type", "the key's type (1: AT_KEYEXCHANGE, 2: AT_SIGNATURE)",
     ENGINE_CMD_FLAG_NUMERIC},
    {kCapiCspName, "csp_name", "the provider's name", ENGINE_CMD_FLAG_STRING},
    {kCapiCspType, "csp_type", "the provider's type", ENGINE_CMD_FLAG_NUMERIC},
    {0, nullptr, nullptr, 0}};

// lookup_method succeeds only for 3, key_type takes 1 or 2 and stores it, csp_name and csp_type
// succeed without effect, and any other command returns 0.
int capiControl(ENGINE*, int command, long value, void*, void (*)(void)) {
    switch (command) {
    case kCapiLookupMethod:
        return value == kCapiLookupByContainer;
    case kCapiKeyType:
        if (value != AT_KEYEXCHANGE && value != AT_SIGNATURE)
            return 0;
        capiKeyType = value;
        return 1;
    case kCapiCspName:
    case kCapiCspType:
        return 1;
    default:
        return 0;
    }
}

// Reads the container's key from disk and returns a copy the caller owns; null when the container
// has no key or its spec differs from key_type, for instance an RSA key (AT_KEYEXCHANGE) while
// key_type is 2.
EVP_PKEY* capiLoadPrivateKey(ENGINE*, const char* keyId, UI_METHOD*, void*) {
    KeyPtr key = keyId ? containerKey(keyId) : KeyPtr();
    if (!key || long(keySpecOf(key.get())) != capiKeyType)
        return nullptr;
    return EVP_PKEY_dup(key.get());
}

// Adds the engine to OpenSSL's list once, as the library loads.
struct CapiEngineRegistration {
    // Runs while the library's static objects are built; ENGINE_add keeps its own reference, so
    // ENGINE_free drops only the local one, whether or not the add took place.
    CapiEngineRegistration() {
        ENGINE* engine = ENGINE_new();
        if (!engine)
            return;
        if (ENGINE_set_id(engine, "capi") && ENGINE_set_name(engine, "CryptoAPI key containers") &&
            ENGINE_set_cmd_defns(engine, kCapiCommands) &&
            ENGINE_set_ctrl_function(engine, capiControl) &&
            ENGINE_set_load_privkey_function(engine, capiLoadPrivateKey))
            ENGINE_add(engine);
        ENGINE_free(engine);
    }
} capiEngineRegistration;

#pragma GCC diagnostic pop

} // namespace

namespace ostwick::crypt {

// Creates the crypt folder under the machine root and the store folder when missing, ignoring
// errors. An existing folder whose name matches case-insensitively is reused: asking for "root"
// when "Root" exists gives the "Root" folder.
std::string storeFolder(const std::string& storeName) {
    const fs::path base = fs::path(CompatWin32_MachineRoot()) / "crypt";
    std::error_code error;
    fs::create_directories(base, error);
    std::string chosen = storeName;
    for (const auto& entry : fs::directory_iterator(base, error)) {
        const std::string existing = entry.path().filename().string();
        if (lowerEquals(existing, storeName)) {
            chosen = existing;
            break;
        }
    }
    const fs::path folder = base / chosen;
    fs::create_directories(folder, error);
    return folder.string();
}

// A copy of the key for the OpenSSL caller to free; the provider keeps its own.
EVP_PKEY* openSslKey(HCRYPTKEY handle) {
    Key* key = keyOf(handle);
    if (!key || !key->provider->key)
        return nullptr;
    return EVP_PKEY_dup(key->provider->key.get());
}

} // namespace ostwick::crypt

EXTERN_C HCERTSTORE WINAPI CertOpenSystemStoreW(HCRYPTPROV_LEGACY, LPCWSTR storeName) {
    const KeepOpenSslErrors keep;
    const std::string name = storeName ? win32::toUtf8(storeName) : std::string();
    if (!isPlainName(name)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* store = new Store;
    store->name = name;
    for (const fs::path& file : storeFiles(name)) {
        FileContent content = readStoreFile(file, true, false);
        if (!content.certificate)
            continue;
        Store::Entry entry;
        entry.der = derOf(content.certificate.get());
        if (content.key)
            entry.container = name + "\\" + file.filename().string();
        store->entries.push_back(std::move(entry));
    }
    addHandle(store);
    return store;
}

EXTERN_C HCERTSTORE WINAPI CertOpenStore(LPCSTR storeProvider, DWORD, HCRYPTPROV_LEGACY, DWORD,
                                         const void*) {
    // Only the memory provider is served; the store starts empty and the other arguments are not
    // read.
    if (storeProvider != CERT_STORE_PROV_MEMORY) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    auto* store = new Store;
    addHandle(store);
    return store;
}

EXTERN_C BOOL WINAPI CertAddEncodedCertificateToStore(HCERTSTORE handle, DWORD encoding,
                                                      const BYTE* encoded, DWORD length,
                                                      DWORD disposition, PCCERT_CONTEXT* added) {
    const KeepOpenSslErrors keep;
    auto* store = static_cast<Store*>(handle);
    if (added)
        *added = nullptr;
    if (!isHandle(store))
        return fail(ERROR_INVALID_HANDLE);
    // Only X.509 encodings and these three dispositions are accepted.
    if (!(encoding & X509_ASN_ENCODING) || !encoded ||
        (disposition != CERT_STORE_ADD_NEW && disposition != CERT_STORE_ADD_USE_EXISTING &&
         disposition != CERT_STORE_ADD_ALWAYS))
        return fail(static_cast<DWORD>(E_INVALIDARG));
    // The bytes must hold exactly one certificate before they are stored.
    if (!parseDer(encoded, length))
        return fail(CRYPT_E_ASN1_BADTAG);
    std::vector<BYTE> der(encoded, encoded + length);
    const Store::Entry* entry = nullptr;
    // Duplicates are found by identical DER: USE_EXISTING returns a context for the stored entry,
    // NEW fails with CRYPT_E_EXISTS, ALWAYS appends another copy.
    if (disposition != CERT_STORE_ADD_ALWAYS) {
        for (const Store::Entry& existing : store->entries)
            if (existing.der == der)
                entry = &existing;
        if (entry && disposition == CERT_STORE_ADD_NEW)
            return fail(CRYPT_E_EXISTS);
    }
    if (!entry) {
        store->entries.push_back(Store::Entry{std::move(der), std::string()});
        // Taken after push_back, since the push may move every entry.
        entry = &store->entries.back();
    }
    // The context copies the entry; a newly added certificate has no container, while USE_EXISTING
    // keeps the container of the entry it found.
    if (added)
        *added = newContext(entry->der, entry->container);
    return TRUE;
}

// The handle is unregistered first so a second close fails; contexts from the store stay valid, as
// they own their bytes.
EXTERN_C BOOL WINAPI CertCloseStore(HCERTSTORE handle, DWORD) {
    if (!removeHandle(handle))
        return fail(ERROR_INVALID_HANDLE);
    delete static_cast<Store*>(handle);
    return TRUE;
}

// Only CERT_FIND_SHA1_HASH is served. `previous` is freed on every path, and the search resumes
// after the last entry with the same DER as `previous`. A hash that is not 20 bytes matches
// nothing.
EXTERN_C PCCERT_CONTEXT WINAPI CertFindCertificateInStore(HCERTSTORE handle, DWORD, DWORD,
                                                          DWORD findType, const void* findPara,
                                                          PCCERT_CONTEXT previous) {
    auto* store = static_cast<Store*>(handle);
    if (!isHandle(store) || findType != CERT_FIND_SHA1_HASH || !findPara) {
        if (previous)
            CertFreeCertificateContext(previous);
        SetLastError(isHandle(store) ? static_cast<DWORD>(E_INVALIDARG) : ERROR_INVALID_HANDLE);
        return nullptr;
    }
    const auto* hash = static_cast<const CRYPT_HASH_BLOB*>(findPara);
    size_t start = 0;
    if (Context* after = contextOf(previous)) {
        for (size_t i = 0; i < store->entries.size(); ++i)
            if (store->entries[i].der == after->der)
                start = i + 1;
        CertFreeCertificateContext(previous);
    }
    for (size_t i = start; i < store->entries.size(); ++i) {
        const Store::Entry& entry = store->entries[i];
        unsigned char digest[20];
        unsigned int length = 0;
        // Each entry's SHA-1 is computed over its DER on every search.
        if (hash->cbData != sizeof digest || !hash->pbData ||
            !EVP_Digest(entry.der.data(), entry.der.size(), digest, &length, EVP_sha1(), nullptr))
            continue;
        if (std::memcmp(digest, hash->pbData, sizeof digest) == 0)
            return newContext(entry.der, entry.container);
    }
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
}

// The new context has no container, so no private key can be acquired through it.
EXTERN_C PCCERT_CONTEXT WINAPI CertCreateCertificateContext(DWORD encoding, const BYTE* encoded,
                                                            DWORD length) {
    const KeepOpenSslErrors keep;
    if (!(encoding & X509_ASN_ENCODING) || !encoded) {
        SetLastError(static_cast<DWORD>(E_INVALIDARG));
        return nullptr;
    }
    if (!parseDer(encoded, length)) {
        SetLastError(CRYPT_E_ASN1_BADTAG);
        return nullptr;
    }
    return newContext(std::vector<BYTE>(encoded, encoded + length), std::string());
}

// Returns the same handle with one more reference; an unknown handle gives null.
EXTERN_C PCCERT_CONTEXT WINAPI CertDuplicateCertificateContext(PCCERT_CONTEXT handle) {
    Context* context = contextOf(handle);
    if (!context)
        return nullptr;
    ++context->references;
    return handle;
}

// Null succeeds; the last reference unregisters and deletes the context together with its DER.
EXTERN_C BOOL WINAPI CertFreeCertificateContext(PCCERT_CONTEXT handle) {
    if (!handle)
        return TRUE;
    Context* context = contextOf(handle);
    if (!context)
        return fail(ERROR_INVALID_HANDLE);
    if (--context->references == 0) {
        removeHandle(context);
        delete context;
    }
    return TRUE;
}

// Only CERT_NAME_SIMPLE_DISPLAY_TYPE and CERT_NAME_UPN_TYPE give text; other types and invalid
// handles give an empty name, which still counts 1 for its terminator.
EXTERN_C DWORD WINAPI CertGetNameStringW(PCCERT_CONTEXT handle, DWORD type, DWORD, void*,
                                         LPWSTR name, DWORD capacity) {
    std::wstring text;
    if (X509Ptr certificate = certificateOf(handle)) {
        if (type == CERT_NAME_SIMPLE_DISPLAY_TYPE)
            text = wide(displayName(certificate.get()));
        else if (type == CERT_NAME_UPN_TYPE)
            text = wide(userPrincipalName(certificate.get()));
    }
    // A name can not carry a zero within it.
    text = text.substr(0, text.find(L'\0'));
    // Counts include the terminating zero. Example: "server" with no buffer returns 7; into
    // capacity 4 it copies "ser", writes the zero and returns 4.
    if (!name)
        return static_cast<DWORD>(text.size() + 1);
    // A zero capacity returns 0 and writes nothing.
    if (capacity == 0)
        return 0;
    const size_t copied = std::min<size_t>(text.size(), capacity - 1);
    std::copy(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(copied), name);
    name[copied] = L'\0';
    return static_cast<DWORD>(copied + 1);
}

// Only CERT_KEY_PROV_INFO_PROP_ID is served, and only while the container's key can still be read.
// The buffer holds the struct, then the container name, then the provider name, each
// zero-terminated, and the struct's pointers point into that same buffer.
EXTERN_C BOOL WINAPI CertGetCertificateContextProperty(PCCERT_CONTEXT handle, DWORD propId,
                                                       void* data, DWORD* length) {
    Context* context = contextOf(handle);
    if (!context || !length)
        return fail(static_cast<DWORD>(E_INVALIDARG));
    if (propId != CERT_KEY_PROV_INFO_PROP_ID || context->container.empty())
        return fail(CRYPT_E_NOT_FOUND);
    KeyPtr key = containerKey(context->container);
    if (!key)
        return fail(CRYPT_E_NOT_FOUND);
    const std::wstring container = wide(context->container);
    const std::wstring provider = kProviderName;
    // The struct plus both strings with their zeros, counted in WCHAR-sized units.
    const size_t needed = sizeof(CRYPT_KEY_PROV_INFO) + (container.size() + 1) * sizeof(WCHAR) +
                          (provider.size() + 1) * sizeof(WCHAR);
    if (!data) {
        *length = static_cast<DWORD>(needed);
        return TRUE;
    }
    if (*length < needed) {
        *length = static_cast<DWORD>(needed);
        return fail(ERROR_MORE_DATA);
    }
    auto* info = static_cast<CRYPT_KEY_PROV_INFO*>(data);
    auto* strings = reinterpret_cast<WCHAR*>(info + 1);
    std::copy(container.begin(), container.end(), strings);
    strings[container.size()] = L'\0';
    WCHAR* providerText = strings + container.size() + 1;
    std::copy(provider.begin(), provider.end(), providerText);
    providerText[provider.size()] = L'\0';
    info->pwszContainerName = strings;
    info->pwszProvName = providerText;
    info->dwProvType = providerTypeOf(key.get());
    info->dwFlags = 0;
    info->cProvParam = 0;
    info->rgProvParam = nullptr;
    info->dwKeySpec = keySpecOf(key.get());
    *length = static_cast<DWORD>(needed);
    return TRUE;
}

// Opens a fresh provider on the container's key. Without a place to put it, the provider is
// released at once and callerMustFree reads FALSE, so the call only tells whether a key exists and
// its spec.
EXTERN_C BOOL WINAPI CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT handle, DWORD, void*,
                                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* provOrKey,
                                                       DWORD* keySpec, BOOL* callerMustFree) {
    Context* context = contextOf(handle);
    if (!context)
        return fail(static_cast<DWORD>(E_INVALIDARG));
    KeyPtr key = context->container.empty() ? KeyPtr() : containerKey(context->container);
    if (!key)
        return fail(CRYPT_E_NO_KEY_PROPERTY);
    const DWORD spec = keySpecOf(key.get());
    HCRYPTPROV provider = openProvider(std::move(key));
    if (keySpec)
        *keySpec = spec;
    if (callerMustFree)
        *callerMustFree = provOrKey ? TRUE : FALSE;
    if (provOrKey)
        *provOrKey = provider;
    else
        CryptReleaseContext(provider, 0);
    return TRUE;
}

EXTERN_C BOOL WINAPI CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR,
                                          DWORD provType, DWORD flags) {
    if (!prov || !container || flags != 0)
        return fail(static_cast<DWORD>(flags != 0 ? NTE_BAD_FLAGS : E_INVALIDARG));
    KeyPtr key = containerKey(win32::toUtf8(container));
    if (!key)
        return fail(NTE_BAD_KEYSET);
    if (provType != providerTypeOf(key.get()))
        return fail(NTE_BAD_TYPE);
    *prov = openProvider(std::move(key));
    return TRUE;
}

EXTERN_C BOOL WINAPI CryptReleaseContext(HCRYPTPROV handle, DWORD) {
    Provider* provider = providerOf(handle);
    if (!provider)
        return fail(ERROR_INVALID_HANDLE);
    releaseProvider(provider);
    return TRUE;
}

// A key handle is granted only for the provider's own spec and holds a provider reference, so
// releasing the context first leaves the key usable.
EXTERN_C BOOL WINAPI CryptGetUserKey(HCRYPTPROV handle, DWORD keySpec, HCRYPTKEY* key) {
    Provider* provider = providerOf(handle);
    if (!provider || !key)
        return fail(provider ? static_cast<DWORD>(E_INVALIDARG) : ERROR_INVALID_HANDLE);
    if (keySpec != provider->keySpec)
        return fail(NTE_NO_KEY);
    ++provider->references;
    auto* made = new Key{provider};
    addHandle(made);
    *key = reinterpret_cast<HCRYPTKEY>(made);
    return TRUE;
}

// removeHandle must succeed, so destroying the same key twice fails instead of releasing the
// provider twice.
EXTERN_C BOOL WINAPI CryptDestroyKey(HCRYPTKEY handle) {
    Key* key = keyOf(handle);
    if (!key || !removeHandle(key))
        return fail(ERROR_INVALID_HANDLE);
    releaseProvider(key->provider);
    delete key;
    return TRUE;
}

// Only a PUBLICKEYBLOB, with no wrapping key and no flags; the size query and copy follow copyOut
// with no slack.
EXTERN_C BOOL WINAPI CryptExportKey(HCRYPTKEY handle, HCRYPTKEY exportKey, DWORD blobType,
                                    DWORD flags, BYTE* data, DWORD* length) {
    Key* key = keyOf(handle);
    if (!key)
        return fail(NTE_BAD_KEY);
    if (!length || exportKey != 0 || flags != 0)
        return fail(static_cast<DWORD>(E_INVALIDARG));
    if (blobType != PUBLICKEYBLOB)
        return fail(NTE_BAD_TYPE);
    const std::vector<BYTE> blob = publicKeyBlob(key->provider->key.get());
    if (blob.empty())
        return fail(NTE_BAD_KEY);
    return copyOut(blob, data, length, 0);
}

// Builds CMS SignedData over the input buffers joined end to end, signed with the signing
// certificate and its container key.
EXTERN_C BOOL WINAPI CryptSignMessage(PCRYPT_SIGN_MESSAGE_PARA para, BOOL detached, DWORD count,
                                      const BYTE* data[], DWORD dataLengths[], BYTE* signedBlob,
                                      DWORD* signedLength) {
    if (!para || !signedLength || para->cbSize < sizeof(CRYPT_SIGN_MESSAGE_PARA) ||
        (count && (!data || !dataLengths)))
        return fail(static_cast<DWORD>(E_INVALIDARG));
    Context* signer = contextOf(para->pSigningCert);
    X509Ptr certificate = certificateOf(para->pSigningCert);
    if (!signer || !certificate)
        return fail(static_cast<DWORD>(E_INVALIDARG));
    KeyPtr key = signer->container.empty() ? KeyPtr() : containerKey(signer->container);
    if (!key)
        return fail(CRYPT_E_NO_KEY_PROPERTY);
    // szOID_RSA_SHA1RSA and the next identifier select SHA-1, the one after it SHA-256; any other
    // hash fails with NTE_BAD_ALGID.
    const char* oid = para->HashAlgorithm.pszObjId;
    const EVP_MD* digest = nullptr;
    if (oid && (std::strcmp(oid, szOID_RSA_SHA1RSA) == 0 || std::strcmp(oid, "1.3.14.3.2.26") == 0))
        digest = EVP_sha1();
    else if (oid && std::strcmp(oid, "2.16.840.1.101.3.4.2.1") == 0)
        digest = EVP_sha256();
    if (!digest)
        return fail(NTE_BAD_ALGID);

    std::string content;
    for (DWORD i = 0; i < count; ++i)
        content.append(reinterpret_cast<const char*>(data[i]), dataLengths[i]);
    BioPtr in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())));
    // CMS_PARTIAL lets the signer be added after CMS_sign; CMS_NOCERTS keeps the signer's
    // certificate out, so only the rgpMsgCert certificates are embedded. CMS_DETACHED leaves the
    // content out of the blob.
    const unsigned int cmsFlags =
        CMS_BINARY | CMS_PARTIAL | CMS_NOCERTS | (detached ? CMS_DETACHED : 0u);
    CMS_ContentInfo* cms = CMS_sign(nullptr, nullptr, nullptr, nullptr, cmsFlags);
    bool ok = cms && CMS_add1_signer(cms, certificate.get(), key.get(), digest,
                                     CMS_BINARY | CMS_NOCERTS) != nullptr;
    // One invalid message certificate handle fails the whole signing.
    for (DWORD i = 0; ok && i < para->cMsgCert; ++i) {
        X509Ptr extra = certificateOf(para->rgpMsgCert[i]);
        ok = extra && CMS_add1_cert(cms, extra.get()) == 1;
    }
    ok = ok && CMS_final(cms, in.get(), nullptr, cmsFlags) == 1;
    std::vector<BYTE> encoded;
    if (ok) {
        int size = i2d_CMS_ContentInfo(cms, nullptr);
        ok = size > 0;
        if (ok) {
            encoded.resize(static_cast<size_t>(size));
            unsigned char* out = encoded.data();
            i2d_CMS_ContentInfo(cms, &out);
        }
    }
    CMS_ContentInfo_free(cms);
    // Every signing failure is reported as NTE_BAD_KEY.
    if (!ok)
        return fail(NTE_BAD_KEY);
    // DSA and ECDSA signatures vary in length from one signing to the next:
    // the size asked for first leaves room for the longest.
    const size_t roomForSignatureSize = 16;
    // Each call signs anew. Example: a 1200-byte result reports 1216 on the size query; the second
    // call then copies its own result and sets its length.
    return copyOut(encoded, signedBlob, signedLength, roomForSignatureSize);
}

// Builds one simple chain with OpenSSL: "Root" store certificates are trusted, "CA" store
// certificates and the additional store's are untrusted intermediates, and CRLs from both folders
// feed revocation checks. Verification never stops at an error; the collected bits become each
// element's trust status.
EXTERN_C BOOL WINAPI CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT handle,
                                             const FILETIME* time, HCERTSTORE additionalStore,
                                             PCERT_CHAIN_PARA para, DWORD flags, void* reserved,
                                             PCCERT_CHAIN_CONTEXT* result) {
    const KeepOpenSslErrors keep;
    const auto* extra = static_cast<const Store*>(additionalStore);
    // Only the default chain engine (null) and no reserved pointer are accepted.
    if (engine || (extra && !isHandle(extra)) || reserved || !para || !result)
        return fail(static_cast<DWORD>(E_INVALIDARG));
    X509Ptr leaf = certificateOf(handle);
    if (!leaf)
        return fail(static_cast<DWORD>(E_INVALIDARG));

    X509_STORE* trusted = X509_STORE_new();
    STACK_OF(X509)* intermediates = sk_X509_new_null();
    for (const char* storeName : {"Root", "CA"}) {
        const bool root = std::strcmp(storeName, "Root") == 0;
        for (const fs::path& file : storeFiles(storeName)) {
            FileContent content = readStoreFile(file, false, true);
            if (content.certificate) {
                if (root)
                    X509_STORE_add_cert(trusted, content.certificate.get());
                else
                    sk_X509_push(intermediates, content.certificate.release());
            }
            for (X509_CRL* crl : content.crls) {
                // X509_STORE_add_crl takes its own reference, so the one from readStoreFile is
                // dropped right after.
                X509_STORE_add_crl(trusted, crl);
                X509_CRL_free(crl);
            }
        }
    }
    for (size_t i = 0; extra && intermediates && i < extra->entries.size(); ++i) {
        const std::vector<BYTE>& der = extra->entries[i].der;
        if (X509Ptr certificate = parseDer(der.data(), static_cast<DWORD>(der.size())))
            sk_X509_push(intermediates, certificate.release());
    }
    // A zero timeout means the default; with the accumulative flag every fetch of this chain
    // shares one deadline, otherwise each fetch gets the full timeout.
    win32::crl::Budget retrieval(para->dwUrlRetrievalTimeout,
                                 (flags & CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT) != 0);
    if (trusted)
        X509_STORE_set_lookup_crls(trusted, lookupCrls);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    Collected collected;
    collected.retrieval = &retrieval;
    bool ok = trusted && intermediates && context &&
              X509_STORE_CTX_init(context, trusted, leaf.get(), intermediates) == 1;
    if (ok) {
        X509_STORE_CTX_set_ex_data(context, collectedIndex(), &collected);
        X509_STORE_CTX_set_verify_cb(context, collectErrors);
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
        // Any of the three revocation flags turns CRL checks on; with END_CERT set only the leaf
        // is checked, otherwise every element, self-signed ones then excused by trustBits.
        if (flags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_END_CERT |
                     CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT))
            X509_VERIFY_PARAM_set_flags(
                param,
                X509_V_FLAG_CRL_CHECK |
                    (flags & CERT_CHAIN_REVOCATION_CHECK_END_CERT ? 0 : X509_V_FLAG_CRL_CHECK_ALL));
        // Without a time, OpenSSL checks against the current clock.
        if (time)
            X509_VERIFY_PARAM_set_time(param, toUnixTime(*time));
        // Server authentication wins when both usages are requested; other usages set no purpose.
        if (hasUsage(para->RequestedUsage, szOID_PKIX_KP_SERVER_AUTH))
            X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_SERVER);
        else if (hasUsage(para->RequestedUsage, szOID_PKIX_KP_CLIENT_AUTH))
            X509_STORE_CTX_set_purpose(context, X509_PURPOSE_SSL_CLIENT);
        // The result is not used: collectErrors has recorded each failure.
        X509_verify_cert(context);
    }
    auto* chain = new Chain;
    std::memset(&chain->context, 0, sizeof chain->context);
    std::memset(&chain->simple, 0, sizeof chain->simple);
    if (ok) {
        STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(context);
        const int count = built ? sk_X509_num(built) : 0;
        // An empty built chain still gives one element, for the leaf.
        chain->elements.resize(static_cast<size_t>(std::max(count, 1)));
        for (int i = 0; i < std::max(count, 1); ++i) {
            X509* certificate = count ? sk_X509_value(built, i) : leaf.get();
            CERT_CHAIN_ELEMENT& element = chain->elements[static_cast<size_t>(i)];
            std::memset(&element, 0, sizeof element);
            element.cbSize = sizeof element;
            // Each element gets its own context without a container; CertFreeCertificateChain
            // frees them.
            element.pCertContext = newContext(derOf(certificate), std::string());
            if (static_cast<size_t>(i) < collected.bits.size())
                element.TrustStatus.dwErrorStatus = collected.bits[static_cast<size_t>(i)];
        }
        // A chain that ends below a self-signed certificate is incomplete.
        X509* top = count ? sk_X509_value(built, count - 1) : leaf.get();
        if (!isSelfSigned(top))
            chain->elements.back().TrustStatus.dwErrorStatus |= CERT_TRUST_IS_PARTIAL_CHAIN;
    }
    // The contexts hold copies of the DER, so all OpenSSL objects of the build can go now.
    X509_STORE_CTX_free(context);
    sk_X509_pop_free(intermediates, X509_free);
    X509_STORE_free(trusted);
    if (!ok) {
        delete chain;
        return fail(static_cast<DWORD>(E_FAIL));
    }
    // The simple chain's and the context's status are the OR of every element's bits.
    for (CERT_CHAIN_ELEMENT& element : chain->elements) {
        chain->elementPointers.push_back(&element);
        chain->simple.TrustStatus.dwErrorStatus |= element.TrustStatus.dwErrorStatus;
    }
    chain->simple.cbSize = sizeof chain->simple;
    chain->simple.cElement = static_cast<DWORD>(chain->elements.size());
    chain->simple.rgpElement = chain->elementPointers.data();
    // The context points only into the Chain, so the returned handle stays valid until
    // CertFreeCertificateChain.
    chain->simples[0] = &chain->simple;
    chain->context.cbSize = sizeof chain->context;
    chain->context.TrustStatus = chain->simple.TrustStatus;
    chain->context.cChain = 1;
    chain->context.rgpChain = chain->simples;
    chain->leaf = std::move(leaf);
    addHandle(chain);
    *result = &chain->context;
    return TRUE;
}

// Unknown or already freed chains are ignored; removeHandle guards a second free.
EXTERN_C void WINAPI CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT handle) {
    Chain* chain = chainOf(handle);
    if (!chain || !removeHandle(chain))
        return;
    for (CERT_CHAIN_ELEMENT& element : chain->elements)
        CertFreeCertificateContext(element.pCertContext);
    delete chain;
}

// Returns TRUE with the verdict in status; FALSE only for an invalid chain handle, a missing
// status or an unsupported policy.
EXTERN_C BOOL WINAPI CertVerifyCertificateChainPolicy(LPCSTR policy, PCCERT_CHAIN_CONTEXT handle,
                                                      PCERT_CHAIN_POLICY_PARA para,
                                                      PCERT_CHAIN_POLICY_STATUS status) {
    Chain* chain = chainOf(handle);
    if (!chain || !status)
        return fail(static_cast<DWORD>(E_INVALIDARG));
    const DWORD flags = para ? para->dwFlags : 0;
    setStatus(status, 0, -1);
    // The basic-constraints policy looks at that one bit and nothing else.
    if (policy == CERT_CHAIN_POLICY_BASIC_CONSTRAINTS) {
        const LONG bad = elementWith(*chain, CERT_TRUST_INVALID_BASIC_CONSTRAINTS);
        if (bad >= 0)
            setStatus(status, TRUST_E_BASIC_CONSTRAINTS, bad);
        return TRUE;
    }
    if (policy != CERT_CHAIN_POLICY_BASE && policy != CERT_CHAIN_POLICY_SSL)
        return fail(static_cast<DWORD>(CRYPT_E_NOT_FOUND));

    // The chain's errors, most serious first.
    static const struct {
        DWORD bits;
        HRESULT error;
    } order[] = {
        {CERT_TRUST_IS_REVOKED, CRYPT_E_REVOKED},
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, TRUST_E_CERT_SIGNATURE},
        {CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_E_UNTRUSTEDROOT},
        {CERT_TRUST_IS_PARTIAL_CHAIN, CERT_E_CHAINING},
        {CERT_TRUST_IS_NOT_TIME_VALID, CERT_E_EXPIRED},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CERT_E_WRONG_USAGE},
        {CERT_TRUST_INVALID_EXTENSION, CERT_E_CRITICAL},
        {CERT_TRUST_INVALID_BASIC_CONSTRAINTS, TRUST_E_BASIC_CONSTRAINTS},
    };
    // The first entry of this order found anywhere in the chain decides the error, reported at the
    // leafmost element with it. Example: a revoked CA above an expired leaf reports
    // CRYPT_E_REVOKED at element 1.
    for (const auto& entry : order) {
        const LONG bad = elementWith(*chain, entry.bits);
        if (bad >= 0) {
            setStatus(status, entry.error, bad);
            return TRUE;
        }
    }
    // Unknown revocation counts only after every other error, and only where the flags do not
    // excuse it.
    const LONG unknown = unexcusedRevocationUnknown(*chain, flags);
    if (unknown >= 0) {
        const bool offline =
            chain->elements[static_cast<size_t>(unknown)].TrustStatus.dwErrorStatus &
            CERT_TRUST_IS_OFFLINE_REVOCATION;
        setStatus(status, offline ? CRYPT_E_REVOCATION_OFFLINE : CRYPT_E_NO_REVOCATION_CHECK,
                  unknown);
        return TRUE;
    }
    // The host name is checked last, for server authentication only and unless
    // SECURITY_FLAG_IGNORE_CERT_CN_INVALID is set; a mismatch is reported at element 0.
    if (policy == CERT_CHAIN_POLICY_SSL && para && para->pvExtraPolicyPara) {
        const auto* ssl = static_cast<const HTTPSPolicyCallbackData*>(para->pvExtraPolicyPara);
        if (ssl->dwAuthType == AUTHTYPE_SERVER && ssl->pwszServerName &&
            !(ssl->fdwChecks & SECURITY_FLAG_IGNORE_CERT_CN_INVALID) &&
            !nameMatches(chain->leaf.get(), win32::toUtf8(ssl->pwszServerName)))
            setStatus(status, CERT_E_CN_NO_MATCH, 0);
    }
    return TRUE;
}
