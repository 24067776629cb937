// The CryptoAPI subset under the certificate provider, on the simulated machine's stores: names,
// key containers and export sizes, message signing, and refusal of bad handles and names.
#include "CertificateTestSupport.h"

#include <windows.h>
#include <win32/crypt.h>

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

using httptest::CertificateRequest;
using httptest::Credential;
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

} // namespace
