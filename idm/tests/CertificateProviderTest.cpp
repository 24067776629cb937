// The CryptoAPI certificate provider: server-certificate chains and policies, selection from the
// store "My" with keys for OpenSSL, and the PUBLICKEYBLOB reader.
#include "CertificateTestSupport.h"

#include <FennicLogControl.h>
#include <PublicKeyBlob.h>
#include <WindowsCertificateProvider.h>
#include <fennic/idm/Properties.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>

using namespace fennic::idm;
using httptest::CertificateRequest;
using httptest::Credential;
using idm_test::pki;

namespace {

// Certificates the chain cases need beyond the PKI's own, made once.
struct ChainCertificates {
    // A plain server certificate for "localhost" signed by itself rather than by the PKI CA, so
    // the chain ends at a root no store holds.
    Credential selfSigned;   // a server certificate that is its own root
    Credential foreignRoot;  // a CA no store trusts
    Credential foreignLeaf;  // issued by foreignRoot
    Credential leafIssuer;   // CA:FALSE, no key usage: may not issue
    Credential underLeaf;    // issued by leafIssuer
    Credential otherName;    // valid, named other.example only
    Credential withCrlPoint; // valid, with a CRL distribution point

    // The requests are built on top of each other. The server request is reused for the foreign
    // leaf, the CA:FALSE issuer, the certificate under it and the one with a CRL point. Each copy
    // changes only the fields it sets, so all of them keep "localhost" as a DNS name.
    ChainCertificates() {
        CertificateRequest server;
        server.commonName = "localhost";
        server.dnsNames = {"localhost"};
        selfSigned = pki().selfSigned(server);

        CertificateRequest root;
        root.commonName = "Foreign Root";
        root.ca = true;
        foreignRoot = pki().selfSigned(root);
        foreignLeaf = pki().issueBy(foreignRoot, server);

        CertificateRequest issuer = server;
        issuer.commonName = "not a CA";
        // Clearing the key usage and leaving ca unset gives a certificate that the chain engine
        // must refuse as an issuer. That refusal is what the "CA:FALSE issuer" case expects as
        // BASIC_CONSTRAINTS.
        issuer.keyUsage.clear();
        leafIssuer = pki().issue(issuer);
        underLeaf = pki().issueBy(leafIssuer, server);

        CertificateRequest other;
        other.commonName = "other.example";
        other.dnsNames = {"other.example"};
        otherName = pki().issue(other);

        CertificateRequest distributed = server;
        // A distribution point where nothing answers (the port is closed).
        distributed.crlUri = "http://127.0.0.1:1/ca.crl";
        withCrlPoint = pki().issue(distributed);
    }
};

// Built on the first call and never deleted, so every credential stays alive for all tests and no
// destructor runs at process exit. Later calls return the same object, so certificate pointers
// handed out by the cases stay valid.
const ChainCertificates& chains() {
    static const ChainCertificates* const made = new ChainCertificates;
    return *made;
}

class CertificateProviderTest : public ::testing::Test {
protected:
    // Clearing in both SetUp and TearDown means no test sees certificates or keys left in the
    // stores by an earlier one, and none leaves its own behind.
    void SetUp() override { idm_test::clearStores(); }
    void TearDown() override { idm_test::clearStores(); }
};

// One row of the chain table. certificate and stores are functions so the credentials are made and
// the stores filled only inside the loop, after the per-case clear. withHost picks between the
// overload that checks the name and the one that does not; when withHost is false, host is unused.
struct ChainCase {
    const char* name;
    std::function<X509*()> certificate;
    std::function<void()> stores;
    bool withHost;
    std::string host;
    const char* revocationRequired; // null: no Properties at all
    CertificateError::Error expected;
};

TEST_F(CertificateProviderTest, ChainTable) {
    // trustPki's flag decides whether the CRLs are installed with the trusted CA. With false, the
    // same chain is trusted but revocation cannot be checked, which drives the "missing CRL" rows.
    auto trusted = [] { idm_test::trustPki(true); };
    auto noCrl = [] { idm_test::trustPki(false); };
    // The foreign root goes in "CA", not in a root store, so the chain can be built to it but
    // still ends at an untrusted root. Without it the row becomes "issuer missing", where the
    // expected result is UNKNOWN instead.
    auto foreignInCa = [] {
        idm_test::trustPki(true);
        idm_test::putInStore("CA", "foreign.pem", chains().foreignRoot.certificate.get());
    };
    auto leafIssuerInCa = [] {
        idm_test::trustPki(true);
        idm_test::putInStore("CA", "leaf-issuer.pem", chains().leafIssuer.certificate.get());
    };
    auto server = [] { return pki().server().certificate.get(); };
    const ChainCase cases[] = {
        {"valid", server, trusted, true, "localhost", nullptr, CertificateError::VALID},
        {"valid by address", server, trusted, true, "127.0.0.1", nullptr, CertificateError::VALID},
        {"expired", [] { return pki().expired().certificate.get(); }, trusted, true, "localhost",
         nullptr, CertificateError::EXPIRED},
        {"self-signed", [] { return chains().selfSigned.certificate.get(); }, trusted, true,
         "localhost", nullptr, CertificateError::UNTRUSTED_ROOT},
        {"untrusted root", [] { return chains().foreignLeaf.certificate.get(); }, foreignInCa, true,
         "localhost", nullptr, CertificateError::UNTRUSTED_ROOT},
        {"issuer missing", [] { return chains().foreignLeaf.certificate.get(); }, trusted, true,
         "localhost", nullptr, CertificateError::UNKNOWN},
        {"client certificate", [] { return pki().client().certificate.get(); }, trusted, true, "",
         nullptr, CertificateError::WRONG_USAGE},
        {"CA:FALSE issuer", [] { return chains().underLeaf.certificate.get(); }, leafIssuerInCa,
         true, "localhost", nullptr, CertificateError::BASIC_CONSTRAINTS},
        {"name mismatch", [] { return chains().otherName.certificate.get(); }, trusted, true,
         "localhost", nullptr, CertificateError::CN_NO_MATCH},
        {"empty host", server, trusted, true, "", nullptr, CertificateError::CN_NO_MATCH},
        {"IPv6 address as URLs write it", server, trusted, true, "[::1]", nullptr,
         CertificateError::VALID},
        {"other IPv6 address", server, trusted, true, "[::2]", nullptr,
         CertificateError::CN_NO_MATCH},
        {"name mismatch, no name check", [] { return chains().otherName.certificate.get(); },
         trusted, false, "", nullptr, CertificateError::VALID},
        {"host with a zero inside", server, trusted, true, std::string("localhost\0.evil", 15),
         nullptr, CertificateError::CN_NO_MATCH},
        {"wildcard-free mismatch", server, trusted, true, "www.localhost", nullptr,
         CertificateError::CN_NO_MATCH},
        {"revoked", [] { return pki().revoked().certificate.get(); }, trusted, true, "localhost",
         nullptr, CertificateError::INVALID_REVOKED},
        {"revoked, revocation not required", [] { return pki().revoked().certificate.get(); },
         trusted, true, "localhost", "false", CertificateError::INVALID_REVOKED},
        {"missing CRL", server, noCrl, true, "localhost", nullptr,
         CertificateError::NO_REVOCATION_CHECK},
        {"missing CRL, switch on", server, noCrl, true, "localhost", "true",
         CertificateError::NO_REVOCATION_CHECK},
        {"missing CRL, switch off", server, noCrl, true, "localhost", "false",
         CertificateError::VALID},
        {"unreachable CRL", [] { return chains().withCrlPoint.certificate.get(); }, noCrl, true,
         "localhost", nullptr, CertificateError::REVOCATION_OFFLINE},
        {"unreachable CRL, switch off", [] { return chains().withCrlPoint.certificate.get(); },
         noCrl, true, "localhost", "0", CertificateError::VALID},
    };
    // In this table, "revoked, revocation not required" still yields INVALID_REVOKED. Only a
    // missing or unreachable CRL is excused by the "false" or "0" switch. With no Properties at
    // all, it behaves as "true".
    for (const ChainCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared for every row because SetUp runs once per test and each row installs a different
        // set of stores.
        idm_test::clearStores();
        c.stores();
        WindowsCertificateProvider provider;
        Properties properties;
        // When revocationRequired is null, setProperties is never called. This tests the
        // provider's default, which the rows show matches "true".
        if (c.revocationRequired) {
            properties.setValue(Properties::REVOCATION_INFO_REQUIRED, c.revocationRequired);
            provider.setProperties(&properties);
        }
        // The one-argument overload skips the name check. That is why "name mismatch, no name
        // check" is VALID while "empty host" with the name check is CN_NO_MATCH.
        const CertificateError::Error error =
            c.withHost ? provider.verifyCertificate(c.certificate(), c.host)
                       : provider.verifyCertificate(c.certificate());
        EXPECT_EQ(error, c.expected);
    }
}

TEST_F(CertificateProviderTest, ChainLogLinesAndNullCertificate) {
    // No CRL and no host: the name errors are ignored, and the remaining result is the missing
    // revocation check, as the log lines below record.
    idm_test::trustPki(false);
    WindowsCertificateProvider provider;
    fenniclogger::FennicLogCapture capture;
    EXPECT_EQ(provider.verifyCertificate(pki().server().certificate.get()),
              CertificateError::NO_REVOCATION_CHECK);
    EXPECT_TRUE(capture.contains("Ignoring errors due to Invalid CN"));
    EXPECT_TRUE(capture.contains("Validating certificate"));
    EXPECT_TRUE(capture.contains("Certificate check Chain status 0x40 Policy status 0x80092012"));
    EXPECT_TRUE(capture.contains("result is : NO_REVOCATION_CHECK"));

    // Cleared so the next checks see only lines written by the null-certificate call.
    capture.clear();
    // A null certificate fails at the conversion to a CryptoAPI context. That gives INTERNAL_ERROR
    // rather than a chain result.
    EXPECT_EQ(provider.verifyCertificate(nullptr, "localhost"), CertificateError::INTERNAL_ERROR);
    EXPECT_TRUE(capture.contains("Failed to convert to Windows Certificate Context "));
    EXPECT_EQ(provider.getCertificateName(nullptr), "");
}

TEST_F(CertificateProviderTest, ConversionTable) {
    WindowsCertificateProvider provider;
    // Chain status bits and HRESULT policy errors, as the policy status's DWORD
    // carries them.
    const struct {
        // Typed HRESULT so one column can hold both chain status bit masks and policy HRESULTs.
        // Each is cast to DWORD, as the converter takes it.
        HRESULT windows;
        CertificateError::Error expected;
    } rows[] = {
        {CERT_TRUST_IS_NOT_SIGNATURE_VALID, CertificateError::INVALID_SIGNATURE},
        {TRUST_E_CERT_SIGNATURE, CertificateError::INVALID_SIGNATURE},
        {CERT_TRUST_IS_NOT_VALID_FOR_USAGE, CertificateError::WRONG_USAGE},
        {CERT_E_CRITICAL, CertificateError::WRONG_USAGE},
        {CERT_E_PURPOSE, CertificateError::WRONG_USAGE},
        {CERT_E_WRONG_USAGE, CertificateError::WRONG_USAGE},
        {CRYPT_E_NO_REVOCATION_CHECK, CertificateError::NO_REVOCATION_CHECK},
        {CRYPT_E_REVOCATION_OFFLINE, CertificateError::REVOCATION_OFFLINE},
        {TRUST_E_BASIC_CONSTRAINTS, CertificateError::BASIC_CONSTRAINTS},
        {CERT_E_ROLE, CertificateError::BASIC_CONSTRAINTS},
        {CERT_E_EXPIRED, CertificateError::EXPIRED},
        {CERT_E_UNTRUSTEDROOT, CertificateError::UNTRUSTED_ROOT},
        {CERT_E_REVOCATION_FAILURE, CertificateError::REVOCATION_FAILURE},
        {CERT_E_CN_NO_MATCH, CertificateError::CN_NO_MATCH},
        {CERT_E_INVALID_POLICY, CertificateError::INVALID_POLICY},
        {CERT_E_INVALID_NAME, CertificateError::INVALID_NAME},
        {CRYPT_E_REVOKED, CertificateError::UNKNOWN},
        {CERT_E_CHAINING, CertificateError::UNKNOWN},
    };
    // On failure, the streamed hex value identifies which Windows code was mapped wrongly.
    // CRYPT_E_REVOKED and CERT_E_CHAINING both fall through to UNKNOWN.
    for (const auto& row : rows)
        EXPECT_EQ(provider.convertWindowsCertificateErrorToCertificateError(
                      static_cast<DWORD>(row.windows)),
                  row.expected)
            << std::hex << row.windows;
}

// Client certificates in "My", made once: RSA with a user principal name,
// DSA, EC (whose key CryptoAPI exports in no layout the provider reads), and
// one stored without its key.
struct UserCertificates {
    Credential rsa, dsa, ec, keyless, pkcs12;
    // One request is reused, and each step overwrites only what it names. So keyless keeps the EC
    // key type from the step before, and pkcs12 must set RSA again. Each otherNames entry carries
    // the text that selection later reports as the user name; keyless has none.
    UserCertificates() {
        CertificateRequest request;
        request.server = false;
        request.commonName = "Alice Example";
        request.keyType = CertificateRequest::KeyType::RSA;
        request.otherNames = {{"1.3.6.1.4.1.311.20.2.3", "alice@corp.example"}};
        rsa = pki().issue(request);
        request.commonName = "Dora DSA";
        request.keyType = CertificateRequest::KeyType::DSA;
        request.otherNames = {{"1.3.6.1.4.1.311.20.2.3", "dora@corp.example"}};
        dsa = pki().issue(request);
        request.commonName = "Eve Curve";
        request.keyType = CertificateRequest::KeyType::EC;
        request.otherNames = {{"1.3.6.1.4.1.311.20.2.3", "eve@corp.example"}};
        ec = pki().issue(request);
        request.commonName = "Kim Keyless";
        request.otherNames = {};
        keyless = pki().issue(request);
        request.commonName = "Pat Pkcs";
        request.keyType = CertificateRequest::KeyType::RSA;
        request.otherNames = {{"1.3.6.1.4.1.311.20.2.3", "pat@corp.example"}};
        pkcs12 = pki().issue(request);
    }
};

const UserCertificates& users() {
    static const UserCertificates* const made = new UserCertificates;
    return *made;
}

// Kim is stored with no key, so it can be found by fingerprint but selection fails on its private
// key. Pat goes in through PKCS#12 to cover that import path alongside the PEM ones.
void fillMy() {
    const UserCertificates& u = users();
    idm_test::putInStore("My", "alice.pem", u.rsa.certificate.get(), u.rsa.key.get());
    idm_test::putInStore("My", "dora.pem", u.dsa.certificate.get(), u.dsa.key.get());
    idm_test::putInStore("My", "eve.pem", u.ec.certificate.get(), u.ec.key.get());
    idm_test::putInStore("My", "kim.pem", u.keyless.certificate.get());
    idm_test::putPkcs12InStore("My", "pat.pfx", u.pkcs12.certificate.get(), u.pkcs12.key.get());
}

// The cast to unsigned char keeps std::tolower defined for bytes above 127, which would be
// negative as plain char.
std::string lower(std::string text) {
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// select is the expected result of selectUserCertificate. userName is the value the name must hold
// afterwards, starting from "previous". certificate and key are the expected results of the two
// OpenSSL getters called after the selection.
struct SelectionCase {
    const char* name;
    std::function<std::string()> fingerprint;
    CertificateProvider::Result select;
    const char* userName;
    CertificateProvider::Result certificate;
    CertificateProvider::Result key;
    const char* logged; // a line the case must write, or null
};

TEST_F(CertificateProviderTest, SelectionTable) {
    fillMy();
    const UserCertificates& u = users();
    // Failed selections leave both getters at FINGERPRINT_NOT_SET. The keyless and not-found rows
    // still overwrite the name with "". An empty fingerprint is rejected before the name is
    // touched, so "previous" survives.
    const SelectionCase cases[] = {
        {"RSA, upper case", [&] { return idm_test::fingerprintOf(u.rsa.certificate.get()); },
         CertificateProvider::SUCCESS, "alice@corp.example", CertificateProvider::SUCCESS,
         CertificateProvider::SUCCESS, "was retrieved from the certificate store"},
        {"RSA, lower case", [&] { return lower(idm_test::fingerprintOf(u.rsa.certificate.get())); },
         CertificateProvider::SUCCESS, "alice@corp.example", CertificateProvider::SUCCESS,
         CertificateProvider::SUCCESS, nullptr},
        {"DSA", [&] { return idm_test::fingerprintOf(u.dsa.certificate.get()); },
         CertificateProvider::SUCCESS, "dora@corp.example", CertificateProvider::SUCCESS,
         CertificateProvider::SUCCESS, nullptr},
        {"PKCS#12", [&] { return idm_test::fingerprintOf(u.pkcs12.certificate.get()); },
         CertificateProvider::SUCCESS, "pat@corp.example", CertificateProvider::SUCCESS,
         CertificateProvider::SUCCESS, nullptr},
        {"EC key", [&] { return idm_test::fingerprintOf(u.ec.certificate.get()); },
         CertificateProvider::SUCCESS, "eve@corp.example", CertificateProvider::SUCCESS,
         CertificateProvider::KEY_NOT_ACCESSIBLE, "Incorrect Key Type"},
        {"no private key", [&] { return idm_test::fingerprintOf(u.keyless.certificate.get()); },
         CertificateProvider::PRIVATE_KEY_NOT_ACCESSIBLE, "",
         CertificateProvider::FINGERPRINT_NOT_SET, CertificateProvider::FINGERPRINT_NOT_SET,
         "is currently not accessible GETLASTERROR"},
        {"not in the store", [] { return std::string(40, 'A'); },
         CertificateProvider::SELECTION_FAILED, "", CertificateProvider::FINGERPRINT_NOT_SET,
         CertificateProvider::FINGERPRINT_NOT_SET, "Cannot find the certificate with fingerprint"},
        {"empty", [] { return std::string(); }, CertificateProvider::SELECTION_FAILED, "previous",
         CertificateProvider::FINGERPRINT_NOT_SET, CertificateProvider::FINGERPRINT_NOT_SET,
         "Finger Print is empty"},
    };
    // A fresh provider per row, so no earlier selection can satisfy the getters of a failing row.
    for (const SelectionCase& c : cases) {
        SCOPED_TRACE(c.name);
        WindowsCertificateProvider provider;
        std::string fingerprint = c.fingerprint();
        std::string userName = "previous";
        bool changed = false;
        fenniclogger::FennicLogCapture capture;
        EXPECT_EQ(provider.selectUserCertificate(fingerprint, userName, changed), c.select);
        EXPECT_EQ(userName, c.userName);

        X509* certificate = nullptr;
        EXPECT_EQ(provider.getX509FromCertificate(&certificate), c.certificate);
        EVP_PKEY* key = nullptr;
        EXPECT_EQ(provider.getEVP_PKEYFromCertificate(&key), c.key);
        // Both pointers are non-null only where the getters succeeded. For the EC row, the key is
        // still null.
        if (certificate && key) {
            // The key OpenSSL gets is the certificate's private key.
            EXPECT_EQ(X509_check_private_key(certificate, key), 1);
        }
        // Both OpenSSL free functions do nothing on null, so rows where a getter failed need no
        // branch here.
        X509_free(certificate);
        EVP_PKEY_free(key);
        if (c.logged) {
            EXPECT_TRUE(capture.contains(c.logged));
        }
    }
}

// Each step starts changed at the opposite of the expected value, so the check fails unless the
// call writes the flag. The flag follows the fingerprint text, not the certificate: the lower-case
// form of the same thumbprint reports a change, and only an identical repeat reports none.
TEST_F(CertificateProviderTest, ChangedFlagFollowsTheExactText) {
    fillMy();
    const std::string upper = idm_test::fingerprintOf(users().rsa.certificate.get());
    WindowsCertificateProvider provider;
    std::string userName;
    const struct {
        std::string fingerprint;
        bool changed;
    } steps[] = {{upper, true}, {upper, false}, {lower(upper), true}, {lower(upper), false}};
    for (const auto& step : steps) {
        std::string fingerprint = step.fingerprint;
        bool changed = !step.changed;
        EXPECT_EQ(provider.selectUserCertificate(fingerprint, userName, changed),
                  CertificateProvider::SUCCESS);
        EXPECT_EQ(changed, step.changed) << step.fingerprint;
    }
}

// The null out-parameter checks come first and need no selection, so INVALID_PARAMETER is returned
// before any store or engine work.
TEST_F(CertificateProviderTest, EngineSwitchAndNullArguments) {
    fillMy();
    std::string fingerprint = idm_test::fingerprintOf(users().rsa.certificate.get());
    std::string userName;
    bool changed = false;
    WindowsCertificateProvider provider;
    EXPECT_EQ(provider.getX509FromCertificate(nullptr), CertificateProvider::INVALID_PARAMETER);
    EXPECT_EQ(provider.getEVP_PKEYFromCertificate(nullptr), CertificateProvider::INVALID_PARAMETER);

    // With the engine off, both selection and key export report ENGINE_NOT_AVAILABLE, even though
    // the certificate is in "My".
    provider.disableOpenSSLEngine();
    EXPECT_EQ(provider.selectUserCertificate(fingerprint, userName, changed),
              CertificateProvider::ENGINE_NOT_AVAILABLE);
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(provider.getEVP_PKEYFromCertificate(&key), CertificateProvider::ENGINE_NOT_AVAILABLE);

    provider.enableOpenSSLEngine();
    // The capture starts between the two enables, so the "already installed" line it finds must
    // come from the second call.
    fenniclogger::FennicLogCapture capture;
    provider.enableOpenSSLEngine();
    EXPECT_TRUE(capture.contains("CAPI Engine already installed"));
    EXPECT_EQ(provider.selectUserCertificate(fingerprint, userName, changed),
              CertificateProvider::SUCCESS);
    EXPECT_EQ(provider.getEVP_PKEYFromCertificate(&key), CertificateProvider::SUCCESS);
    EVP_PKEY_free(key);
}

// Clearing the stores after a successful selection shows that all three later calls look the
// certificate up again at use time. The certificate getter and the signature report
// CERTIFICATE_NOT_FOUND, while the key getter reports KEY_NOT_ACCESSIBLE.
TEST_F(CertificateProviderTest, RemovedCertificateIsNotFoundAtNextUse) {
    fillMy();
    std::string fingerprint = idm_test::fingerprintOf(users().rsa.certificate.get());
    std::string userName;
    bool changed = false;
    WindowsCertificateProvider provider;
    ASSERT_EQ(provider.selectUserCertificate(fingerprint, userName, changed),
              CertificateProvider::SUCCESS);
    EXPECT_EQ(provider.authenticateWithSmartCard(), CertificateProvider::SUCCESS);
    idm_test::clearStores();
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    EXPECT_EQ(provider.getX509FromCertificate(&certificate),
              CertificateProvider::CERTIFICATE_NOT_FOUND);
    EXPECT_EQ(provider.getEVP_PKEYFromCertificate(&key), CertificateProvider::KEY_NOT_ACCESSIBLE);
    EXPECT_EQ(provider.authenticateWithSmartCard(), CertificateProvider::CERTIFICATE_NOT_FOUND);
}

TEST_F(CertificateProviderTest, SmartCardSignatureNeedsTheKey) {
    fillMy();
    WindowsCertificateProvider provider;
    // Before any selection, there is no certificate to sign with.
    EXPECT_EQ(provider.authenticateWithSmartCard(), CertificateProvider::CERTIFICATE_NOT_FOUND);
    // EC signs successfully here even though its key cannot be exported to OpenSSL. The signature
    // path and the key export read the key in different ways.
    for (const Credential* user : {&users().rsa, &users().dsa, &users().ec}) {
        std::string fingerprint = idm_test::fingerprintOf(user->certificate.get());
        std::string userName;
        bool changed = false;
        ASSERT_EQ(provider.selectUserCertificate(fingerprint, userName, changed),
                  CertificateProvider::SUCCESS);
        EXPECT_EQ(provider.authenticateWithSmartCard(), CertificateProvider::SUCCESS);
    }
    // The key file goes away after selection: the signature fails.
    std::string fingerprint = idm_test::fingerprintOf(users().rsa.certificate.get());
    std::string userName;
    bool changed = false;
    ASSERT_EQ(provider.selectUserCertificate(fingerprint, userName, changed),
              CertificateProvider::SUCCESS);
    // Storing alice.pem again without a key replaces the entry that held it. The selection made
    // above still succeeds, but the signature it needs now fails and is reported as INVALID_PIN.
    idm_test::putInStore("My", "alice.pem", users().rsa.certificate.get());
    fenniclogger::FennicLogCapture capture;
    EXPECT_EQ(provider.authenticateWithSmartCard(), CertificateProvider::INVALID_PIN);
    EXPECT_TRUE(capture.contains("Invalid Pin was entered"));
}

// The PUBLICKEYBLOB the stand-in container exports for a stored key.
std::vector<unsigned char> exportedBlob(const Credential& user) {
    // The stores are cleared so the container named below holds only this user's key.
    idm_test::clearStores();
    idm_test::putInStore("My", "key.pem", user.certificate.get(), user.key.get());
    HCRYPTPROV provider = 0;
    // The container name is the store name and file name given to putInStore just above.
    const std::wstring container = L"My\\key.pem";
    // DSA keys need the DSS provider type. RSA and EC both use PROV_RSA_FULL.
    const DWORD type =
        EVP_PKEY_get_base_id(user.key.get()) == EVP_PKEY_DSA ? PROV_DSS : PROV_RSA_FULL;
    std::vector<unsigned char> blob;
    if (!CryptAcquireContextW(&provider, container.c_str(), nullptr, type, 0))
        return blob;
    HCRYPTKEY key = 0;
    // RSA is stored as a key-exchange key and the others as signature keys, so the matching spec
    // must be asked for.
    const DWORD spec =
        EVP_PKEY_get_base_id(user.key.get()) == EVP_PKEY_RSA ? AT_KEYEXCHANGE : AT_SIGNATURE;
    DWORD length = 0;
    // The first export passes a null buffer to learn the length, and the second fills it. Any
    // failure returns an empty blob, which the size assertions below reject.
    if (CryptGetUserKey(provider, spec, &key) &&
        CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &length)) {
        blob.resize(length);
        if (!CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &length))
            blob.clear();
    }
    CryptDestroyKey(key);
    CryptReleaseContext(provider, 0);
    return blob;
}

TEST_F(CertificateProviderTest, PublicKeyBlobTable) {
    const std::vector<unsigned char> rsa = exportedBlob(users().rsa);
    const std::vector<unsigned char> dss = exportedBlob(users().dsa);
    const std::vector<unsigned char> ec = exportedBlob(users().ec);
    // RSA: 8-byte BLOBHEADER, 12-byte RSAPUBKEY (magic, bit length, exponent), then a 256-byte
    // modulus for a 2048-bit key.
    ASSERT_EQ(rsa.size(), 8u + 12u + 256u);
    // DSS with a 1024-bit p: 8-byte header, 8 bytes of magic and bit length, p, g and y at 128
    // bytes each, q at 20 bytes, then a 24-byte seed structure.
    ASSERT_EQ(dss.size(), 8u + 8u + 3u * 128u + 20u + 24u);
    ASSERT_FALSE(ec.empty());
    // RSA1 / DSS1 stored little-endian, bit length after it.
    EXPECT_EQ(std::string(rsa.begin() + 8, rsa.begin() + 12), "RSA1");
    // Bytes 8 to 11 follow the 8-byte header, so they hold the magic.
    EXPECT_EQ(std::string(dss.begin() + 8, dss.begin() + 12), "DSS1");

    // The blob is taken by value, so each row gets its own altered copy and the originals stay
    // intact.
    auto changed = [](std::vector<unsigned char> blob, size_t at, unsigned char value) {
        blob[at] = value;
        return blob;
    };
    auto cut = [](const std::vector<unsigned char>& blob, size_t length) {
        return std::vector<unsigned char>(blob.begin(), blob.begin() + length);
    };
    const struct {
        const char* name;
        std::vector<unsigned char> blob;
        EVP_PKEY* expectedKey; // null: the parse fails
        const char* failure;
    } rows[] = {
        {"RSA", rsa, users().rsa.key.get(), nullptr},
        {"RSA as signature key", changed(rsa, 5, 0x24), users().rsa.key.get(), nullptr},
        {"DSS", dss, users().dsa.key.get(), nullptr},
        {"DSS without its seed", cut(dss, dss.size() - 24), users().dsa.key.get(), nullptr},
        {"private key blob", changed(rsa, 0, 0x7), nullptr, "Not a public key type"},
        {"RSA, wrong magic", changed(rsa, 8, 'X'), nullptr, "Incorrect Magic Number"},
        {"DSS, wrong magic", changed(dss, 11, '2'), nullptr, "Incorrect Magic Number"},
        {"elliptic curve", ec, nullptr, "Incorrect Key Type"},
        {"empty", {}, nullptr, "Not a public key type"},
        {"header only", cut(rsa, 8), nullptr, "Public key blob is truncated"},
        {"RSA, modulus cut", cut(rsa, rsa.size() - 1), nullptr, "Public key blob is truncated"},
        {"RSA, bit length zero", changed(changed(rsa, 12, 0), 13, 0), nullptr,
         "Public key blob is truncated"},
        {"DSS, y cut", cut(dss, 16 + 3 * 128 + 19), nullptr, "Public key blob is truncated"},
        {"DSS, huge bit length", changed(dss, 15, 0x7F), nullptr, "Public key blob is truncated"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Starting from a non-null value lets the success branch prove the parser clears the
        // failure text rather than leaving it untouched.
        const char* failure = "unset";
        EVP_PKEY* key = publicKeyFromBlob(row.blob.data(), row.blob.size(), failure);
        if (row.expectedKey) {
            // ASSERT stops the row before EVP_PKEY_eq could be called with a null key, and prints
            // whatever failure text the parser gave.
            ASSERT_NE(key, nullptr) << (failure ? failure : "");
            EXPECT_EQ(EVP_PKEY_eq(key, row.expectedKey), 1);
            EXPECT_EQ(failure, nullptr);
        } else {
            EXPECT_EQ(key, nullptr);
            // ASSERT keeps EXPECT_STREQ from comparing a null pointer.
            ASSERT_NE(failure, nullptr);
            EXPECT_STREQ(failure, row.failure);
        }
        EVP_PKEY_free(key);
    }
}

} // namespace
