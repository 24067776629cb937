// A throw-away certificate authority for tests, made with OpenSSL at run time.
#include <httptest/TestPki.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace httptest {

void X509Deleter::operator()(X509* certificate) const {
    X509_free(certificate);
}
void KeyDeleter::operator()(EVP_PKEY* key) const {
    EVP_PKEY_free(key);
}
void CrlDeleter::operator()(X509_CRL* crl) const {
    X509_CRL_free(crl);
}
void StoreDeleter::operator()(X509_STORE* store) const {
    X509_STORE_free(store);
}

namespace {

const long kSecondsPerDay = 24 * 60 * 60;

void check(bool ok, const char* what) {
    if (!ok)
        throw std::runtime_error(std::string("test PKI: ") + what);
}

KeyPtr newKey(CertificateRequest::KeyType type = CertificateRequest::KeyType::EC) {
    KeyPtr key;
    if (type == CertificateRequest::KeyType::RSA) {
        key.reset(EVP_RSA_gen(2048));
    } else if (type == CertificateRequest::KeyType::DSA) {
        // 1024-bit p with a 160-bit q: the size CryptoAPI's DSS layout holds.
        EVP_PKEY_CTX* paramContext = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
        EVP_PKEY* params = nullptr;
        check(paramContext && EVP_PKEY_paramgen_init(paramContext) == 1 &&
                  EVP_PKEY_CTX_set_dsa_paramgen_bits(paramContext, 1024) == 1 &&
                  EVP_PKEY_CTX_set_dsa_paramgen_q_bits(paramContext, 160) == 1 &&
                  EVP_PKEY_paramgen(paramContext, &params) == 1,
              "DSA parameters");
        EVP_PKEY_CTX_free(paramContext);
        EVP_PKEY_CTX* keyContext = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
        EVP_PKEY* made = nullptr;
        check(keyContext && EVP_PKEY_keygen_init(keyContext) == 1 &&
                  EVP_PKEY_keygen(keyContext, &made) == 1,
              "DSA key");
        EVP_PKEY_CTX_free(keyContext);
        EVP_PKEY_free(params);
        key.reset(made);
    } else {
        key.reset(EVP_EC_gen("P-256"));
    }
    check(key != nullptr, "key generation");
    return key;
}

void addExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    check(extension != nullptr, "X509V3_EXT_conf_nid");
    check(X509_add_ext(certificate, extension, -1) == 1, "X509_add_ext");
    X509_EXTENSION_free(extension);
}

// A certificate for `key` with the given subject and validity, not yet signed.
X509Ptr newCertificate(long serial, const std::string& commonName, EVP_PKEY* key,
                       long notBeforeDays, long notAfterDays) {
    X509Ptr certificate(X509_new());
    check(certificate != nullptr, "X509_new");
    X509_set_version(certificate.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial);
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), notBeforeDays * kSecondsPerDay);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), notAfterDays * kSecondsPerDay);
    X509_NAME* name = X509_get_subject_name(certificate.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("Ostwick tests"), -1, -1, 0);
    if (!commonName.empty())
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(commonName.data()),
                                   static_cast<int>(commonName.size()), -1, 0);
    check(X509_set_pubkey(certificate.get(), key) == 1, "X509_set_pubkey");
    return certificate;
}

std::string bioText(BIO* bio) {
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<size_t>(length));
    BIO_free(bio);
    return text;
}

} // namespace

TestPki::TestPki() {
    ca_.key = newKey();
    ca_.certificate = newCertificate(nextSerial_++, "Ostwick Test CA", ca_.key.get(), -1, 365);
    X509_set_issuer_name(ca_.certificate.get(), X509_get_subject_name(ca_.certificate.get()));
    addExtension(ca_.certificate.get(), ca_.certificate.get(), NID_basic_constraints,
                 "critical,CA:TRUE");
    addExtension(ca_.certificate.get(), ca_.certificate.get(), NID_key_usage,
                 "critical,keyCertSign,cRLSign");
    addExtension(ca_.certificate.get(), ca_.certificate.get(), NID_subject_key_identifier, "hash");
    check(X509_sign(ca_.certificate.get(), ca_.key.get(), EVP_sha256()) > 0, "X509_sign CA");

    CertificateRequest server;
    server.commonName = "localhost";
    server.dnsNames = {"localhost"};
    server.ipAddresses = {"127.0.0.1", "::1"};
    server_ = issue(server);

    CertificateRequest expired = server;
    expired.notBeforeDays = -30;
    expired.notAfterDays = -1;
    expired_ = issue(expired);

    revoked_ = issue(server);

    CertificateRequest client;
    client.commonName = "test-client";
    client.server = false;
    client_ = issue(client);

    crl_ = crlOf(ca_, {revoked_.certificate.get()});
}

TestPki::~TestPki() = default;

Credential TestPki::issue(const CertificateRequest& request) const {
    return issueBy(ca_, request);
}

namespace {

// Signs `certificate` for `request` with `issuerKey` as `issuer` (itself when null).
void finish(X509* certificate, X509* issuer, EVP_PKEY* issuerKey,
            const CertificateRequest& request) {
    X509* signer = issuer ? issuer : certificate;
    X509_set_issuer_name(certificate, X509_get_subject_name(signer));
    addExtension(certificate, signer, NID_basic_constraints,
                 request.ca ? "critical,CA:TRUE" : "critical,CA:FALSE");
    if (request.ca)
        addExtension(certificate, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    else if (!request.keyUsage.empty())
        addExtension(certificate, signer, NID_key_usage, request.keyUsage);
    if (!request.ca)
        addExtension(certificate, signer, NID_ext_key_usage,
                     request.server ? "serverAuth" : "clientAuth");
    addExtension(certificate, signer, NID_subject_key_identifier, "hash");
    if (issuer)
        addExtension(certificate, signer, NID_authority_key_identifier, "keyid:always");
    std::string names;
    auto add = [&names](const std::string& entry) { names += (names.empty() ? "" : ",") + entry; };
    for (const std::string& dns : request.dnsNames)
        add("DNS:" + dns);
    for (const std::string& ip : request.ipAddresses)
        add("IP:" + ip);
    for (const auto& other : request.otherNames)
        add("otherName:" + other.first + ";UTF8:" + other.second);
    if (!names.empty())
        addExtension(certificate, signer, NID_subject_alt_name, names);
    if (!request.crlUri.empty())
        addExtension(certificate, signer, NID_crl_distribution_points, "URI:" + request.crlUri);
    const EVP_MD* digest =
        EVP_PKEY_get_base_id(issuerKey) == EVP_PKEY_DSA ? EVP_sha1() : EVP_sha256();
    check(X509_sign(certificate, issuerKey, digest) > 0, "X509_sign");
}

} // namespace

Credential TestPki::issueBy(const Credential& issuer, const CertificateRequest& request) const {
    Credential issued;
    issued.key = newKey(request.keyType);
    // Serials only need to differ within this CA.
    long serial = nextSerial_++;
    issued.certificate = newCertificate(serial, request.commonName, issued.key.get(),
                                        request.notBeforeDays, request.notAfterDays);
    finish(issued.certificate.get(), issuer.certificate.get(), issuer.key.get(), request);
    return issued;
}

CrlPtr TestPki::crlOf(const Credential& issuer, const std::vector<X509*>& revoked) const {
    CrlPtr crl(X509_CRL_new());
    check(crl != nullptr, "X509_CRL_new");
    X509_CRL_set_version(crl.get(), 1);
    X509_CRL_set_issuer_name(crl.get(), X509_get_subject_name(issuer.certificate.get()));
    ASN1_TIME* now = X509_gmtime_adj(nullptr, -60);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, 7 * kSecondsPerDay);
    X509_CRL_set1_lastUpdate(crl.get(), now);
    X509_CRL_set1_nextUpdate(crl.get(), next);
    for (X509* certificate : revoked) {
        X509_REVOKED* entry = X509_REVOKED_new();
        check(entry != nullptr, "X509_REVOKED_new");
        X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(certificate));
        X509_REVOKED_set_revocationDate(entry, now);
        X509_CRL_add0_revoked(crl.get(), entry);
    }
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_sort(crl.get());
    check(X509_CRL_sign(crl.get(), issuer.key.get(), EVP_sha256()) > 0, "X509_CRL_sign");
    return crl;
}

Credential TestPki::selfSigned(const CertificateRequest& request) const {
    Credential made;
    made.key = newKey(request.keyType);
    made.certificate = newCertificate(nextSerial_++, request.commonName, made.key.get(),
                                      request.notBeforeDays, request.notAfterDays);
    finish(made.certificate.get(), nullptr, made.key.get(), request);
    return made;
}

StorePtr TestPki::trustStore(bool checkRevocation) const {
    StorePtr store(X509_STORE_new());
    check(store != nullptr, "X509_STORE_new");
    check(X509_STORE_add_cert(store.get(), ca_.certificate.get()) == 1, "X509_STORE_add_cert");
    if (checkRevocation) {
        check(X509_STORE_add_crl(store.get(), crl_.get()) == 1, "X509_STORE_add_crl");
        X509_STORE_set_flags(store.get(), X509_V_FLAG_CRL_CHECK);
    }
    return store;
}

int TestPki::verify(X509* certificate, const std::string& host, bool checkRevocation) const {
    if (!certificate)
        return X509_V_ERR_UNSPECIFIED;
    StorePtr store = trustStore(checkRevocation);
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    check(context != nullptr, "X509_STORE_CTX_new");
    int result = X509_V_ERR_UNSPECIFIED;
    if (X509_STORE_CTX_init(context, store.get(), certificate, nullptr) == 1) {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context);
        if (!host.empty()) {
            // An address is matched against the IP names, anything else as a DNS name.
            if (X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) != 1)
                X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
        }
        result = X509_verify_cert(context) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(context);
    }
    X509_STORE_CTX_free(context);
    return result;
}

std::string TestPki::pem(X509* certificate) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, certificate);
    return bioText(bio);
}

std::string TestPki::pem(EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    return bioText(bio);
}

std::string TestPki::pem(X509_CRL* crl) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509_CRL(bio, crl);
    return bioText(bio);
}

namespace {

// The DER bytes `encode` (an OpenSSL i2d function) makes of `object`.
template <typename Object>
std::string derBytes(Object* object, int (*encode)(const Object*, unsigned char**),
                     const char* what) {
    unsigned char* bytes = nullptr;
    int length = encode(object, &bytes);
    check(length > 0, what);
    std::string encoded(reinterpret_cast<char*>(bytes), static_cast<size_t>(length));
    OPENSSL_free(bytes);
    return encoded;
}

} // namespace

std::string TestPki::der(X509* certificate) {
    return derBytes(certificate, i2d_X509, "i2d_X509");
}

std::string TestPki::der(X509_CRL* crl) {
    return derBytes(crl, i2d_X509_CRL, "i2d_X509_CRL");
}

std::string TestPki::commonName(const X509* certificate) {
    if (!certificate)
        return "";
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text,
                              sizeof text);
    return text;
}

} // namespace httptest
