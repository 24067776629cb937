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

KeyPtr newKey() {
    KeyPtr key(EVP_EC_gen("P-256"));
    check(key != nullptr, "EVP_EC_gen");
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
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(commonName.c_str()), -1, -1,
                               0);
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

    crl_.reset(X509_CRL_new());
    check(crl_ != nullptr, "X509_CRL_new");
    X509_CRL_set_version(crl_.get(), 1);
    X509_CRL_set_issuer_name(crl_.get(), X509_get_subject_name(ca_.certificate.get()));
    ASN1_TIME* now = X509_gmtime_adj(nullptr, -60);
    ASN1_TIME* next = X509_gmtime_adj(nullptr, 7 * kSecondsPerDay);
    X509_CRL_set1_lastUpdate(crl_.get(), now);
    X509_CRL_set1_nextUpdate(crl_.get(), next);
    X509_REVOKED* entry = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(entry, X509_get_serialNumber(revoked_.certificate.get()));
    X509_REVOKED_set_revocationDate(entry, now);
    X509_CRL_add0_revoked(crl_.get(), entry);
    ASN1_TIME_free(now);
    ASN1_TIME_free(next);
    X509_CRL_sort(crl_.get());
    check(X509_CRL_sign(crl_.get(), ca_.key.get(), EVP_sha256()) > 0, "X509_CRL_sign");
}

TestPki::~TestPki() = default;

Credential TestPki::issue(const CertificateRequest& request) const {
    Credential issued;
    issued.key = newKey();
    // Serials only need to differ within this CA.
    long serial = nextSerial_++;
    issued.certificate = newCertificate(serial, request.commonName, issued.key.get(),
                                        request.notBeforeDays, request.notAfterDays);
    X509* certificate = issued.certificate.get();
    X509_set_issuer_name(certificate, X509_get_subject_name(ca_.certificate.get()));
    addExtension(certificate, ca_.certificate.get(), NID_basic_constraints, "critical,CA:FALSE");
    addExtension(certificate, ca_.certificate.get(), NID_key_usage,
                 "critical,digitalSignature,keyAgreement");
    addExtension(certificate, ca_.certificate.get(), NID_ext_key_usage,
                 request.server ? "serverAuth" : "clientAuth");
    addExtension(certificate, ca_.certificate.get(), NID_authority_key_identifier, "keyid:always");
    std::string names;
    for (const std::string& dns : request.dnsNames)
        names += (names.empty() ? "DNS:" : ",DNS:") + dns;
    for (const std::string& ip : request.ipAddresses)
        names += (names.empty() ? "IP:" : ",IP:") + ip;
    if (!names.empty())
        addExtension(certificate, ca_.certificate.get(), NID_subject_alt_name, names);
    check(X509_sign(certificate, ca_.key.get(), EVP_sha256()) > 0, "X509_sign");
    return issued;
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

std::string TestPki::commonName(const X509* certificate) {
    if (!certificate)
        return "";
    char text[256] = {};
    X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, text,
                              sizeof text);
    return text;
}

} // namespace httptest
