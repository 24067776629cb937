// The CryptoAPI subset under the certificate provider, on the simulated machine's stores: names,
// key containers and export sizes, message signing, refusal of bad handles and names, and the
// chain engine: intermediates of an additional store, revocation lists fetched from distribution
// points, and the SSL policy's server names.
#include "CertificateTestSupport.h"

#include <httptest/CrlPublisher.h>

#include <windows.h>
#include <win32/crypt.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

using httptest::CertificateRequest;
using httptest::Credential;
using httptest::TestPki;
using idm_test::pki;

namespace {

class CryptoApi : public ::testing::Test {
protected:
    void SetUp() override { idm_test::clearStores(); }
    void TearDown() override { idm_test::clearStores(); }

    // The store's certificate with that fingerprint; released by the caller.
    static PCCERT_CONTEXT find(X509* certificate) {
        unsigned char digest[20];
        unsigned int length = 0;
        X509_digest(certificate, EVP_sha1(), digest, &length);
        CRYPT_HASH_BLOB hash{length, digest};
        HCERTSTORE store = CertOpenSystemStoreW(0, L"My");
        PCCERT_CONTEXT context = CertFindCertificateInStore(
            store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
        CertCloseStore(store, 0);
        return context;
    }
};

TEST_F(CryptoApi, NameStrings) {
    CertificateRequest request;
    request.server = false;
    request.commonName = "Alice Example";
    request.otherNames = {{szOID_NT_PRINCIPAL_NAME, "alice@corp.example"}};
    const Credential alice = pki().issue(request);
    request.commonName = "";
    request.otherNames = {};
    const Credential nameless = pki().issue(request);
    idm_test::putInStore("My", "alice.pem", alice.certificate.get(), alice.key.get());
    idm_test::putInStore("My", "nameless.pem", nameless.certificate.get());

    PCCERT_CONTEXT context = find(alice.certificate.get());
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0),
              14u);
    WCHAR name[64];
    EXPECT_EQ(CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64),
              14u);
    EXPECT_EQ(std::wstring(name), L"Alice Example");
    EXPECT_EQ(CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 6), 6u);
    EXPECT_EQ(std::wstring(name), L"Alice");
    CertGetNameStringW(context, CERT_NAME_UPN_TYPE, 0, nullptr, name, 64);
    EXPECT_EQ(std::wstring(name), L"alice@corp.example");
    CertFreeCertificateContext(context);

    // Without a common name the organisation names the certificate; without a
    // principal name the name is empty.
    context = find(nameless.certificate.get());
    ASSERT_NE(context, nullptr);
    CertGetNameStringW(context, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 64);
    EXPECT_EQ(std::wstring(name), L"Ostwick tests");
    EXPECT_EQ(CertGetNameStringW(context, CERT_NAME_UPN_TYPE, 0, nullptr, name, 64), 1u);
    EXPECT_EQ(std::wstring(name), L"");
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(context, 0, nullptr, &key, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);
    CertFreeCertificateContext(context);
}

TEST_F(CryptoApi, SignedMessageVerifiesWithTheCertificate) {
    CertificateRequest request;
    request.server = false;
    request.commonName = "Signer";
    request.keyType = CertificateRequest::KeyType::RSA;
    const Credential signer = pki().issue(request);
    idm_test::putInStore("My", "signer.pem", signer.certificate.get(), signer.key.get());
    PCCERT_CONTEXT context = find(signer.certificate.get());
    ASSERT_NE(context, nullptr);

    const std::string text = "signed text";
    CRYPT_SIGN_MESSAGE_PARA para = {};
    para.cbSize = sizeof para;
    para.dwMsgEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    para.pSigningCert = context;
    para.HashAlgorithm.pszObjId = const_cast<LPSTR>(szOID_RSA_SHA1RSA);
    para.cMsgCert = 1;
    para.rgpMsgCert = &context;
    const BYTE* blocks[] = {reinterpret_cast<const BYTE*>(text.data())};
    DWORD lengths[] = {static_cast<DWORD>(text.size())};
    DWORD size = 0;
    ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, blocks, lengths, nullptr, &size));
    std::vector<BYTE> message(size);
    DWORD tooSmall = 10;
    EXPECT_FALSE(CryptSignMessage(&para, FALSE, 1, blocks, lengths, message.data(), &tooSmall));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    ASSERT_TRUE(CryptSignMessage(&para, FALSE, 1, blocks, lengths, message.data(), &size));
    ASSERT_LE(size, message.size());

    const unsigned char* p = message.data();
    CMS_ContentInfo* cms = d2i_CMS_ContentInfo(nullptr, &p, size);
    ASSERT_NE(cms, nullptr);
    httptest::StorePtr trust = pki().trustStore(false);
    BIO* out = BIO_new(BIO_s_mem());
    // The certificate travels in the message; usage is not what is checked here.
    EXPECT_EQ(
        CMS_verify(cms, nullptr, trust.get(), nullptr, out, CMS_BINARY | CMS_NO_SIGNER_CERT_VERIFY),
        1);
    char* data = nullptr;
    const long length = BIO_get_mem_data(out, &data);
    EXPECT_EQ(std::string(data, static_cast<size_t>(length)), text);
    BIO_free(out);
    CMS_ContentInfo_free(cms);

    para.HashAlgorithm.pszObjId = const_cast<LPSTR>("1.2.3");
    EXPECT_FALSE(CryptSignMessage(&para, FALSE, 1, blocks, lengths, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
    CertFreeCertificateContext(context);
}

TEST_F(CryptoApi, ContainersAndExportSizes) {
    CertificateRequest request;
    request.server = false;
    request.commonName = "Rita RSA";
    request.keyType = CertificateRequest::KeyType::RSA;
    const Credential rita = pki().issue(request);
    idm_test::putInStore("My", "rita.pem", rita.certificate.get());
    // The key beside the certificate, as "<name>.key".
    {
        const std::string keyText = httptest::TestPki::pem(rita.key.get());
        FILE* file = std::fopen((ostwick::crypt::storeFolder("My") + "/rita.key").c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fwrite(keyText.data(), 1, keyText.size(), file);
        std::fclose(file);
    }
    HCRYPTPROV provider = 0;
    EXPECT_FALSE(CryptAcquireContextW(&provider, L"My\\rita.pem", nullptr, PROV_DSS, 0));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
    for (const wchar_t* escape : {L"My\\..\\My\\rita.pem", L"My/rita.pem", L"..\\x", L"rita.pem"}) {
        EXPECT_FALSE(CryptAcquireContextW(&provider, escape, nullptr, PROV_RSA_FULL, 0));
        EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
    }
    ASSERT_TRUE(CryptAcquireContextW(&provider, L"my\\rita.pem", nullptr, PROV_RSA_FULL, 0));
    HCRYPTKEY key = 0;
    EXPECT_FALSE(CryptGetUserKey(provider, AT_SIGNATURE, &key));
    EXPECT_EQ(GetLastError(), NTE_NO_KEY);
    ASSERT_TRUE(CryptGetUserKey(provider, AT_KEYEXCHANGE, &key));
    // The key keeps its container alive.
    EXPECT_TRUE(CryptReleaseContext(provider, 0));

    DWORD size = 0;
    ASSERT_TRUE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(size, 8u + 12u + 256u);
    std::vector<BYTE> blob(size);
    DWORD small = size - 1;
    EXPECT_FALSE(CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &small));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
    EXPECT_EQ(small, size);
    EXPECT_FALSE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_TYPE);
    EVP_PKEY* openSsl = ostwick::crypt::openSslKey(key);
    ASSERT_NE(openSsl, nullptr);
    EXPECT_EQ(EVP_PKEY_eq(openSsl, rita.key.get()), 1);
    EVP_PKEY_free(openSsl);
    EXPECT_TRUE(CryptDestroyKey(key));

    // Released handles are refused, not followed.
    EXPECT_FALSE(CryptDestroyKey(key));
    EXPECT_FALSE(CryptReleaseContext(provider, 0));
    EXPECT_EQ(ostwick::crypt::openSslKey(key), nullptr);
    EXPECT_FALSE(CertFreeCertificateContext(reinterpret_cast<PCCERT_CONTEXT>(&size)));
}

TEST_F(CryptoApi, FindNeedsAWholeSha1AndAParsableEncoding) {
    idm_test::putInStore("My", "server.pem", pki().server().certificate.get());
    unsigned char digest[20];
    unsigned int length = 0;
    X509_digest(pki().server().certificate.get(), EVP_sha1(), digest, &length);
    HCERTSTORE store = CertOpenSystemStoreW(0, L"My");
    ASSERT_NE(store, nullptr);
    CRYPT_HASH_BLOB shortHash{19, digest};
    EXPECT_EQ(CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH,
                                         &shortHash, nullptr),
              nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
    CRYPT_HASH_BLOB hash{20, digest};
    PCCERT_CONTEXT found = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0,
                                                      CERT_FIND_SHA1_HASH, &hash, nullptr);
    ASSERT_NE(found, nullptr);
    // Searching on from the match finds nothing more and releases it.
    EXPECT_EQ(
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, found),
        nullptr);
    EXPECT_TRUE(CertCloseStore(store, 0));
    EXPECT_FALSE(CertCloseStore(store, 0));
    EXPECT_EQ(CertOpenSystemStoreW(0, L"..\\My"), nullptr);

    const std::string der = httptest::TestPki::der(pki().server().certificate.get());
    const BYTE* bytes = reinterpret_cast<const BYTE*>(der.data());
    EXPECT_EQ(
        CertCreateCertificateContext(X509_ASN_ENCODING, bytes, static_cast<DWORD>(der.size() - 1)),
        nullptr);
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
    std::string trailing = der + "x";
    EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING,
                                           reinterpret_cast<const BYTE*>(trailing.data()),
                                           static_cast<DWORD>(trailing.size())),
              nullptr);
}

// --- Chains ------------------------------------------------------------------

const DWORD kCheckChain = CERT_CHAIN_REVOCATION_CHECK_CHAIN;

// A root of its own in "Root" (without a local revocation list), an
// intermediate CA under it, and server certificates whose distribution
// points lie at a publisher the test controls.
class Chains : public CryptoApi {
protected:
    void SetUp() override {
        CryptoApi::SetUp();
        ASSERT_TRUE(publisher.started());
        CertificateRequest ca;
        ca.commonName = "Distribution Root";
        ca.ca = true;
        root = pki().selfSigned(ca);
        idm_test::putInStore("Root", "root.pem", root.certificate.get());
    }

    // A CA under the root whose revocation is published under `rootList`.
    Credential intermediateCa(const std::string& rootList) const {
        CertificateRequest ca;
        ca.commonName = "Distribution Intermediate";
        ca.ca = true;
        ca.crlUri = rootList.empty() ? "" : publisher.url(rootList);
        return pki().issueBy(root, ca);
    }
    // A server certificate for localhost whose revocation is published under `list`.
    Credential server(const Credential& issuer, const std::string& list) const {
        CertificateRequest request;
        request.commonName = "localhost";
        request.dnsNames = {"localhost"};
        request.crlUri = list.empty() ? "" : publisher.url(list);
        return pki().issueBy(issuer, request);
    }

    // The SSL policy's verdict on the chain built for `leaf`.
    static DWORD policyError(X509* leaf, HCERTSTORE extra = nullptr, DWORD flags = kCheckChain,
                             DWORD timeoutMs = 5000, const wchar_t* name = L"localhost") {
        const std::string der = TestPki::der(leaf);
        PCCERT_CONTEXT context = CertCreateCertificateContext(
            X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()));
        EXPECT_NE(context, nullptr);
        LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
        CERT_CHAIN_PARA para = {};
        para.cbSize = sizeof para;
        para.RequestedUsage.Usage.cUsageIdentifier = 1;
        para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
        para.dwUrlRetrievalTimeout = timeoutMs;
        PCCERT_CHAIN_CONTEXT chain = nullptr;
        EXPECT_TRUE(
            CertGetCertificateChain(nullptr, context, nullptr, extra, &para, flags, nullptr, &chain));
        std::wstring server = name ? name : L"";
        HTTPSPolicyCallbackData ssl = {};
        ssl.cbSize = sizeof ssl;
        ssl.dwAuthType = AUTHTYPE_SERVER;
        ssl.pwszServerName = name ? server.data() : nullptr;
        CERT_CHAIN_POLICY_PARA policy = {};
        policy.cbSize = sizeof policy;
        policy.pvExtraPolicyPara = &ssl;
        CERT_CHAIN_POLICY_STATUS status = {};
        status.cbSize = sizeof status;
        EXPECT_TRUE(CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status));
        CertFreeCertificateChain(chain);
        CertFreeCertificateContext(context);
        return status.dwError;
    }

    // A memory store holding the certificate.
    static HCERTSTORE storeWith(X509* certificate) {
        HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
        const std::string der = TestPki::der(certificate);
        EXPECT_TRUE(CertAddEncodedCertificateToStore(
            store, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
            static_cast<DWORD>(der.size()), CERT_STORE_ADD_ALWAYS, nullptr));
        return store;
    }

    httptest::CrlPublisher publisher;
    Credential root;
};

TEST_F(Chains, IntermediatesComeFromTheAdditionalStore) {
    const Credential intermediate = intermediateCa("");
    const Credential leaf = server(intermediate, "");
    EXPECT_EQ(policyError(leaf.certificate.get(), nullptr, 0), CERT_E_CHAINING);
    HCERTSTORE sent = storeWith(intermediate.certificate.get());
    EXPECT_EQ(policyError(leaf.certificate.get(), sent, 0), 0u);
    // A root in the additional store is no trusted root.
    CertificateRequest ca;
    ca.commonName = "Sent Root";
    ca.ca = true;
    const Credential sentRoot = pki().selfSigned(ca);
    HCERTSTORE rootOnly = storeWith(sentRoot.certificate.get());
    EXPECT_EQ(policyError(server(sentRoot, "").certificate.get(), rootOnly, 0),
              CERT_E_UNTRUSTEDROOT);

    // Adding: the dispositions, and what is no certificate.
    const std::string der = TestPki::der(intermediate.certificate.get());
    const auto* bytes = reinterpret_cast<const BYTE*>(der.data());
    const auto length = static_cast<DWORD>(der.size());
    PCCERT_CONTEXT added = nullptr;
    EXPECT_FALSE(CertAddEncodedCertificateToStore(sent, X509_ASN_ENCODING, bytes, length,
                                                  CERT_STORE_ADD_NEW, &added));
    EXPECT_EQ(GetLastError(), CRYPT_E_EXISTS);
    EXPECT_EQ(added, nullptr);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(sent, X509_ASN_ENCODING, bytes, length,
                                                 CERT_STORE_ADD_USE_EXISTING, &added));
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(added->pbCertEncoded), added->cbCertEncoded),
              der);
    CertFreeCertificateContext(added);
    EXPECT_FALSE(CertAddEncodedCertificateToStore(sent, X509_ASN_ENCODING, bytes, length - 1,
                                                  CERT_STORE_ADD_ALWAYS, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_ASN1_BADTAG);
    EXPECT_TRUE(CertCloseStore(sent, 0));
    EXPECT_TRUE(CertCloseStore(rootOnly, 0));
    EXPECT_EQ(CertOpenStore(reinterpret_cast<LPCSTR>(1), 0, 0, 0, nullptr), nullptr);

    // A handle that is no store is refused, not followed.
    const std::string leafDer = TestPki::der(leaf.certificate.get());
    PCCERT_CONTEXT context = CertCreateCertificateContext(
        X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(leafDer.data()),
        static_cast<DWORD>(leafDer.size()));
    CERT_CHAIN_PARA para = {};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    int notAStore = 0;
    EXPECT_FALSE(
        CertGetCertificateChain(nullptr, context, nullptr, &notAStore, &para, 0, nullptr, &chain));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(E_INVALIDARG));
    CertFreeCertificateContext(context);
}

TEST_F(Chains, RevocationListsFromDistributionPoints) {
    const Credential foreignCa = pki().selfSigned([] {
        CertificateRequest ca;
        ca.commonName = "Foreign CA";
        ca.ca = true;
        return ca;
    }());
    struct Case {
        const char* name;
        // What the publisher serves under the case's name, for the leaf.
        std::function<void(const std::string& list, X509* leaf)> publish;
        HRESULT expected;
        int fetchesForTwoChains; // 1 when the first answer is a list, kept
    };
    const Case cases[] = {
        {"current list without the certificate",
         [&](const std::string& list, X509*) { publisher.publish(list, pki().crlOf(root).get()); },
         0, 1},
        {"certificate listed",
         [&](const std::string& list, X509* leaf) {
             publisher.publish(list, pki().crlOf(root, {leaf}).get());
         },
         CRYPT_E_REVOKED, 1},
        {"listed, served as PEM",
         [&](const std::string& list, X509* leaf) {
             publisher.publishBytes(list, TestPki::pem(pki().crlOf(root, {leaf}).get()));
         },
         CRYPT_E_REVOKED, 1},
        {"nothing published", [](const std::string&, X509*) {}, CRYPT_E_REVOCATION_OFFLINE, 2},
        {"no list", [&](const std::string& list, X509*) { publisher.publishBytes(list, "x"); },
         CRYPT_E_REVOCATION_OFFLINE, 2},
        {"list of another CA",
         [&](const std::string& list, X509* leaf) {
             publisher.publish(list, pki().crlOf(foreignCa, {leaf}).get());
         },
         CRYPT_E_REVOCATION_OFFLINE, 1},
        // A list with more than 16 MiB after it is not read, whatever it
        // begins with.
        {"over the size limit",
         [&](const std::string& list, X509* leaf) {
             publisher.publishBytes(list, TestPki::der(pki().crlOf(root, {leaf}).get()) +
                                              std::string(16u << 20, '\0'));
         },
         CRYPT_E_REVOCATION_OFFLINE, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string list = std::string(c.name) + ".crl";
        std::replace_if(list.begin(), list.end(), [](char ch) { return ch == ' ' || ch == ','; }, '-');
        const Credential leaf = server(root, list);
        c.publish(list, leaf.certificate.get());
        EXPECT_EQ(policyError(leaf.certificate.get()), DWORD(c.expected));
        EXPECT_EQ(publisher.fetches(list), 1);
        // A list once fetched is kept: the next chain asks nobody.
        EXPECT_EQ(policyError(leaf.certificate.get()), DWORD(c.expected));
        EXPECT_EQ(publisher.fetches(list), c.fetchesForTwoChains);
        // Without a revocation flag nothing is fetched.
        EXPECT_EQ(policyError(leaf.certificate.get(), nullptr, 0), 0u);
    }

    // Through an intermediate: each CA's list at its own point, the
    // intermediate's own revocation included.
    for (bool intermediateRevoked : {false, true}) {
        SCOPED_TRACE(intermediateRevoked);
        const std::string rootList = intermediateRevoked ? "root-revoking.crl" : "root.crl";
        const std::string intermediateList =
            intermediateRevoked ? "intermediate-2.crl" : "intermediate.crl";
        const Credential intermediate = intermediateCa(rootList);
        const Credential leaf = server(intermediate, intermediateList);
        publisher.publish(intermediateList, pki().crlOf(intermediate).get());
        std::vector<X509*> revoked;
        if (intermediateRevoked)
            revoked.push_back(intermediate.certificate.get());
        publisher.publish(rootList, pki().crlOf(root, revoked).get());
        HCERTSTORE sent = storeWith(intermediate.certificate.get());
        EXPECT_EQ(policyError(leaf.certificate.get(), sent),
                  intermediateRevoked ? CRYPT_E_REVOKED : 0u);
        EXPECT_EQ(publisher.fetches(rootList), 1);
        EXPECT_EQ(publisher.fetches(intermediateList), 1);
        CertCloseStore(sent, 0);
    }
}

// Distribution points that never answer: each retrieval ends at the chain's
// time-out, and an accumulative time-out leaves nothing for later ones. No
// time is measured: a retrieval that did not end would keep the chain from
// ever being built, and one that outlasted the shared time-out would reach
// the intermediate's point.
TEST_F(Chains, StalledDistributionPointsEndAtTheRetrievalTimeOut) {
    for (bool accumulative : {true, false}) {
        SCOPED_TRACE(accumulative);
        const std::string suffix = accumulative ? "-shared.crl" : "-each.crl";
        const Credential intermediate = intermediateCa("root" + suffix);
        const Credential leaf = server(intermediate, "leaf" + suffix);
        publisher.stall("root" + suffix);
        publisher.stall("leaf" + suffix);
        HCERTSTORE sent = storeWith(intermediate.certificate.get());
        const DWORD flags =
            kCheckChain | (accumulative ? CERT_CHAIN_REVOCATION_ACCUMULATIVE_TIMEOUT : 0);
        EXPECT_EQ(policyError(leaf.certificate.get(), sent, flags, 3000),
                  CRYPT_E_REVOCATION_OFFLINE);
        EXPECT_EQ(publisher.fetches("leaf" + suffix), 1);
        EXPECT_EQ(publisher.fetches("root" + suffix), accumulative ? 0 : 1);
        CertCloseStore(sent, 0);
    }
}

TEST_F(Chains, SslPolicyServerNames) {
    idm_test::trustPki(true);
    X509* server = pki().server().certificate.get(); // localhost, 127.0.0.1 and ::1
    const struct {
        const wchar_t* name;
        HRESULT expected;
    } cases[] = {
        {L"localhost", 0},
        {L"LOCALHOST", 0},
        {L"127.0.0.1", 0},
        {L"::1", 0},
        {L"[::1]", 0},
        {L"[0:0::1]", 0},
        {L"[::2]", CERT_E_CN_NO_MATCH},
        {L"[127.0.0.1]", CERT_E_CN_NO_MATCH},
        {L"[localhost]", CERT_E_CN_NO_MATCH},
        {L"other.example", CERT_E_CN_NO_MATCH},
        {L"", CERT_E_CN_NO_MATCH},
        {nullptr, 0}, // no name to check
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name ? std::string(c.name, c.name + std::wcslen(c.name)) : "null");
        EXPECT_EQ(policyError(server, nullptr, 0, 5000, c.name), DWORD(c.expected));
    }
}

} // namespace
