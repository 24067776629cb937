// The SSPI packages of secur32 against a real KDC: tokens, credentials, targets and buffers.
#include <security.h>
#include <windows.h>

#include <kdctest/TestKdc.h>

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

const char* const kUser = "alice";
const char* const kPassword = "alice-secret";
const wchar_t* const kTarget = L"HTTP/www.ostwick.test@OSTWICK.TEST";

// One realm for the program, with a user and a web service.
struct Realm {
    kdctest::TestKdc kdc;
    std::string keytab;
};

Realm* realm = nullptr;

class RealmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        realm = new Realm;
        ASSERT_TRUE(realm->kdc.start()) << realm->kdc.lastError();
        ASSERT_TRUE(realm->kdc.addUser(kUser, kPassword)) << realm->kdc.lastError();
        realm->keytab = realm->kdc.addService("HTTP/www.ostwick.test");
        ASSERT_FALSE(realm->keytab.empty()) << realm->kdc.lastError();
    }
    void TearDown() override { delete realm; }
};

[[maybe_unused]] auto* const environment =
    ::testing::AddGlobalTestEnvironment(new RealmEnvironment);

class Secur32 : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryW(L"secur32.dll");
        ASSERT_NE(module, nullptr) << GetLastError();
        auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(
            GetProcAddress(module, "InitSecurityInterfaceW"));
        ASSERT_NE(init, nullptr);
        table = init();
        ASSERT_NE(table, nullptr);
        ASSERT_TRUE(realm->kdc.obtainTickets(kUser, kPassword)) << realm->kdc.lastError();
    }
    void TearDown() override {
        if (module)
            FreeLibrary(module);
    }

    SECURITY_STATUS acquire(const wchar_t* package, void* identity, CredHandle& credential) {
        TimeStamp expiry;
        return table->AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(package),
                                                SECPKG_CRED_OUTBOUND, nullptr, identity, nullptr,
                                                nullptr, &credential, &expiry);
    }

    // The first token of a new context for the target, or the failure.
    SECURITY_STATUS firstToken(CredHandle& credential, const wchar_t* target, std::string& token) {
        CtxtHandle context = {};
        SecBuffer out = {0, SECBUFFER_TOKEN, nullptr};
        SecBufferDesc output = {SECBUFFER_VERSION, 1, &out};
        ULONG attributes = 0;
        TimeStamp expiry;
        const ULONG request = ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                              ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_INTEGRITY;
        EXPECT_EQ(request, 0x10114u);
        const SECURITY_STATUS status = table->InitializeSecurityContextW(
            &credential, nullptr, const_cast<wchar_t*>(target), request, 0, SECURITY_NATIVE_DREP,
            nullptr, 0, &context, &output, &attributes, &expiry);
        if (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) {
            token.assign(static_cast<const char*>(out.pvBuffer), out.cbBuffer);
            EXPECT_TRUE(attributes & ISC_RET_ALLOCATED_MEMORY);
            EXPECT_EQ(table->FreeContextBuffer(out.pvBuffer), SEC_E_OK);
            EXPECT_EQ(table->DeleteSecurityContext(&context), SEC_E_OK);
        } else {
            EXPECT_EQ(out.pvBuffer, nullptr);
            EXPECT_EQ(context.dwLower, 0u);
        }
        return status;
    }

    HMODULE module = nullptr;
    PSecurityFunctionTableW table = nullptr;
};

TEST_F(Secur32, PackagesAreNegotiateAndKerberosOnly) {
    for (const wchar_t* name : {L"Negotiate", L"Kerberos", L"kerberos"}) {
        PSecPkgInfoW info = nullptr;
        ASSERT_EQ(table->QuerySecurityPackageInfoW(const_cast<wchar_t*>(name), &info), SEC_E_OK);
        EXPECT_EQ(wcscasecmp(info->Name, name), 0);
        EXPECT_GT(info->cbMaxToken, 12000u);
        EXPECT_EQ(table->FreeContextBuffer(info), SEC_E_OK);
    }
    PSecPkgInfoW info = nullptr;
    EXPECT_EQ(table->QuerySecurityPackageInfoW(const_cast<wchar_t*>(L"NTLM"), &info),
              SEC_E_SECPKG_NOT_FOUND);
    EXPECT_EQ(info, nullptr);
    // The exports and the table are the same functions.
    EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module, "FreeContextBuffer")),
              reinterpret_cast<void*>(table->FreeContextBuffer));
}

TEST_F(Secur32, TokensOfBothPackagesAreAcceptedWithTheServiceKey) {
    struct Case {
        const wchar_t* package;
        const char* mechanism; // what the token opens with
    } cases[] = {{L"Negotiate", "1.3.6.1.5.5.2"}, {L"Kerberos", "1.2.840.113554.1.2.2"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.package);
        CredHandle credential = {};
        ASSERT_EQ(acquire(c.package, nullptr, credential), SEC_E_OK);
        std::string token;
        const SECURITY_STATUS status = firstToken(credential, kTarget, token);
        EXPECT_TRUE(status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED) << std::hex << status;
        ASSERT_FALSE(token.empty());
        EXPECT_EQ(kdctest::TestKdc::tokenMechanism(token), c.mechanism);

        // Either way Kerberos authenticates the user to the service.
        const kdctest::Acceptance accepted = realm->kdc.accept(token, realm->keytab);
        EXPECT_TRUE(accepted.accepted) << accepted.error;
        EXPECT_EQ(accepted.mechanism, "1.2.840.113554.1.2.2");
        EXPECT_EQ(accepted.initiator, "alice@OSTWICK.TEST");
        EXPECT_EQ(table->FreeCredentialsHandle(&credential), SEC_E_OK);
    }
}

TEST_F(Secur32, UnknownTargetsAndMissingTicketsAreTold) {
    for (const wchar_t* package : {L"Negotiate", L"Kerberos"}) {
        SCOPED_TRACE(testing::Message() << package);
        CredHandle credential = {};
        ASSERT_EQ(acquire(package, nullptr, credential), SEC_E_OK);
        std::string token;
        for (const wchar_t* target :
             {L"HTTP/nobody.ostwick.test@OSTWICK.TEST", L"HTTP/www.ostwick.test@ELSEWHERE.TEST"}) {
            SCOPED_TRACE(testing::Message() << target);
            const SECURITY_STATUS status = firstToken(credential, target, token);
            if (std::wstring(target).find(L"ELSEWHERE") == std::wstring::npos) {
                EXPECT_EQ(status, SEC_E_TARGET_UNKNOWN) << std::hex << status;
            } else {
                EXPECT_LT(status, 0) << std::hex << status;
            }
        }
        EXPECT_EQ(table->FreeCredentialsHandle(&credential), SEC_E_OK);
    }

    ASSERT_TRUE(realm->kdc.destroyTickets());
    for (const wchar_t* package : {L"Negotiate", L"Kerberos"}) {
        CredHandle none = {};
        EXPECT_EQ(acquire(package, nullptr, none), SEC_E_NO_CREDENTIALS);
    }
}

TEST_F(Secur32, ExplicitCredentialsLogOnWithThePassword) {
    ASSERT_TRUE(realm->kdc.destroyTickets());
    struct Case {
        const wchar_t* user;
        const wchar_t* domain;
        const wchar_t* password;
        SECURITY_STATUS expected;
    } cases[] = {
        {L"alice", L"ostwick.test", L"alice-secret", SEC_E_OK},
        {L"alice@OSTWICK.TEST", L"", L"alice-secret", SEC_E_OK},
        {L"alice", L"ostwick.test", L"wrong", SEC_E_LOGON_DENIED},
        {L"mallory", L"ostwick.test", L"alice-secret", SEC_E_LOGON_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.user << " " << c.password);
        std::wstring user = c.user, domain = c.domain, password = c.password;
        SEC_WINNT_AUTH_IDENTITY_W identity = {user.data(),
                                              ULONG(user.size()),
                                              domain.data(),
                                              ULONG(domain.size()),
                                              password.data(),
                                              ULONG(password.size()),
                                              SEC_WINNT_AUTH_IDENTITY_UNICODE};
        CredHandle credential = {};
        ASSERT_EQ(acquire(L"Kerberos", &identity, credential), c.expected);
        if (c.expected != SEC_E_OK)
            continue;
        std::string token;
        ASSERT_EQ(firstToken(credential, kTarget, token), SEC_E_OK);
        const kdctest::Acceptance accepted = realm->kdc.accept(token, realm->keytab);
        EXPECT_TRUE(accepted.accepted) << accepted.error;
        EXPECT_EQ(accepted.initiator, "alice@OSTWICK.TEST");
        EXPECT_EQ(table->FreeCredentialsHandle(&credential), SEC_E_OK);
    }
}

TEST_F(Secur32, CallerBuffersAndHandlesAreChecked) {
    CredHandle credential = {};
    ASSERT_EQ(acquire(L"Kerberos", nullptr, credential), SEC_E_OK);
    char small[8];
    SecBuffer out = {sizeof small, SECBUFFER_TOKEN, small};
    SecBufferDesc output = {SECBUFFER_VERSION, 1, &out};
    CtxtHandle context = {};
    ULONG attributes = 0;
    EXPECT_EQ(table->InitializeSecurityContextW(&credential, nullptr, const_cast<wchar_t*>(kTarget),
                                                ISC_REQ_INTEGRITY, 0, SECURITY_NATIVE_DREP, nullptr,
                                                0, &context, &output, &attributes, nullptr),
              SEC_E_BUFFER_TOO_SMALL);
    EXPECT_EQ(context.dwLower, 0u);

    std::string large(16384, '\0');
    out = {ULONG(large.size()), SECBUFFER_TOKEN, large.data()};
    ASSERT_EQ(table->InitializeSecurityContextW(&credential, nullptr, const_cast<wchar_t*>(kTarget),
                                                ISC_REQ_INTEGRITY, 0, SECURITY_NATIVE_DREP, nullptr,
                                                0, &context, &output, &attributes, nullptr),
              SEC_E_OK);
    EXPECT_GT(out.cbBuffer, 100u);
    EXPECT_EQ(out.pvBuffer, large.data());
    EXPECT_FALSE(attributes & ISC_RET_ALLOCATED_MEMORY);

    CtxtHandle stale = context;
    EXPECT_EQ(table->DeleteSecurityContext(&context), SEC_E_OK);
    EXPECT_EQ(table->DeleteSecurityContext(&stale), SEC_E_INVALID_HANDLE);
    CredHandle staleCredential = credential;
    EXPECT_EQ(table->FreeCredentialsHandle(&credential), SEC_E_OK);
    EXPECT_EQ(table->FreeCredentialsHandle(&staleCredential), SEC_E_INVALID_HANDLE);
    EXPECT_EQ(table->InitializeSecurityContextW(
                  &staleCredential, nullptr, const_cast<wchar_t*>(kTarget), ISC_REQ_INTEGRITY, 0,
                  SECURITY_NATIVE_DREP, nullptr, 0, &context, &output, &attributes, nullptr),
              SEC_E_INVALID_HANDLE);
}

} // namespace
