// The identity facade through the shared library: one instance for every thread, its
// components, user names by mode, capabilities and the global set-up and teardown.
#include <fennic/idm/HttpResponse.h>
#include <fennic/idm/Idm.h>
#include <fennic/idm/IdmUtils.h>

#include <FennicLogControl.h>
#include <httptest/HttpTestServer.h>
#include <httptest/TestPki.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <win32/crypt.h>
#include <win32/control.h>
#include <win32_testing.h>

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <latch>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using fennic::idm::GlobalCleanup;
using fennic::idm::GlobalInit;
using fennic::idm::HttpHelper;
using fennic::idm::Idm;
using fennic::idm::SsoMode;

class DebugLines : public ::testing::Environment {
public:
    void SetUp() override { fenniclogger::setLevel("fennic.idm", FennicLogLevel_Debug); }
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new DebugLines);

const char* const kBanner = "\n*****************************\n\tFennic IDM Version: "
                            "0.9.(3.0-snapshot)\n*****************************";

TEST(IdmFacade, OneInstanceForEveryThreadAndOneBanner) {
    fenniclogger::FennicLogCapture capture;
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<Idm*> seen(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            seen[t] = &Idm::getInstance();
        });
    }
    for (auto& thread : threads)
        thread.join();
    for (Idm* instance : seen)
        EXPECT_EQ(instance, seen[0]);
    EXPECT_EQ(&Idm::getInstance(), seen[0]);

    const auto banners = capture.find("Fennic IDM Version");
    ASSERT_EQ(banners.size(), 1u);
    EXPECT_EQ(banners[0].text, kBanner);
    EXPECT_EQ(banners[0].level, FennicLogLevel_Info);
}

TEST(IdmFacade, ComponentsStayTheSame) {
    Idm& idm = Idm::getInstance();
    ASSERT_NE(idm.getCertificateManager(), nullptr);
    ASSERT_NE(idm.getTokenManager(), nullptr);
    ASSERT_NE(idm.getHttpHelper(), nullptr);
    ASSERT_NE(idm.getProperties(), nullptr);
    EXPECT_EQ(idm.getCertificateManager(), Idm::getInstance().getCertificateManager());
    EXPECT_EQ(idm.getHttpHelper(), Idm::getInstance().getHttpHelper());
    EXPECT_EQ(idm.getProperties(), Idm::getInstance().getProperties());
}

TEST(IdmFacade, UserNameByMode) {
    Idm& idm = Idm::getInstance();
    fenniclogger::FennicLogCapture capture;
    std::string name = "before";
    EXPECT_EQ(idm.getUsername(SsoMode::CERTIFICATE, name), Idm::USERNAME_NOT_AVAILABLE);
    EXPECT_TRUE(capture.contains("CertificateManager result : 3 returning USERNAME_NOT_AVAILABLE"));
    EXPECT_EQ(idm.getUsername(static_cast<SsoMode::Mode>(2), name), Idm::SUCCESS);
    EXPECT_EQ(name, "before");

    CompatWin32_SetMachineSetting("user.name", "b\xc3\xb6rje");
    EXPECT_EQ(idm.getUsername(SsoMode::TOKEN, name), Idm::SUCCESS);
    EXPECT_EQ(name, "b\xc3\xb6rje");
    CompatWin32_SetMachineSetting("user.name", nullptr);
}

TEST(IdmFacade, CapabilitiesZeroToThree) {
    const std::vector<Idm::Capabilities> expected = {
        Idm::CERTIFICATE_SINGLE_SIGN_ON, Idm::TOKEN_SINGLE_SIGN_ON, Idm::SESSION_COOKIE_NAME,
        Idm::CONNECT_TIMEOUT};
    EXPECT_EQ(Idm::getCapabilities(), expected);
    for (int value = 0; value <= 3; ++value)
        EXPECT_TRUE(Idm::IdmSupportsFeature(static_cast<Idm::Capabilities>(value))) << value;
    EXPECT_FALSE(Idm::IdmSupportsFeature(static_cast<Idm::Capabilities>(4)));
    EXPECT_FALSE(Idm::IdmSupportsFeature(static_cast<Idm::Capabilities>(-1)));
}

// After the host's libcurl clean-up nothing sets libcurl up again behind its
// back: a new certificate makes no transport, a request fails without
// reaching the server, until the host sets libcurl up anew.
TEST(IdmFacade, NoTransferBetweenGlobalCleanupAndGlobalInit) {
    Idm& idm = Idm::getInstance();
    httptest::HttpTestServer server;
    server.get("/", [](const httplib::Request&, httplib::Response& response) {
        response.set_content("page", "text/plain");
    });
    ASSERT_TRUE(server.start());
    const httptest::TestPki pki;
    httptest::CertificateRequest request;
    request.commonName = "Alice";
    request.server = false;
    request.keyType = httptest::CertificateRequest::KeyType::RSA;
    const httptest::Credential alice = pki.issue(request);
    std::ofstream(ostwick::crypt::storeFolder("My") + "/alice.pem")
        << httptest::TestPki::pem(alice.certificate.get())
        << httptest::TestPki::pem(alice.key.get());
    unsigned char digest[20];
    unsigned int length = 0;
    X509_digest(alice.certificate.get(), EVP_sha1(), digest, &length);
    std::string fingerprint = fennic::idm::IdmUtils::bytesToString(digest, length);

    auto page = [&idm, &server] {
        std::vector<std::string> cookies;
        fennic::idm::HttpResponse* response = nullptr;
        const HttpHelper::Result result =
            idm.getHttpHelper()->doGet(SsoMode::TOKEN, server.url("/"), cookies, response);
        delete response;
        return result;
    };
    ASSERT_EQ(GlobalInit(), 0);
    EXPECT_EQ(page(), HttpHelper::SUCCESS);
    GlobalCleanup();

    fenniclogger::FennicLogCapture capture;
    EXPECT_EQ(idm.getCertificateManager()->selectUserCertificate(fingerprint),
              fennic::idm::CertificateManager::SUCCESS);
    EXPECT_TRUE(capture.contains("libcurl is cleaned up (GlobalCleanup): no new httpUtils instance"));
    EXPECT_FALSE(capture.contains("new cert selected, creating new httpUtils instance"));
    EXPECT_EQ(page(), HttpHelper::UNKNOWN_ERROR);
    EXPECT_EQ(server.requests().size(), 1u) << "only the request made before the clean-up";

    ASSERT_EQ(GlobalInit(), 0);
    EXPECT_EQ(page(), HttpHelper::SUCCESS);
    EXPECT_EQ(server.requests().size(), 2u);
    idm.getCertificateManager()->clearSelectedCertificate();
    GlobalCleanup();
}

// A host's whole life: the facade before libcurl's set-up, a request, a
// certificate event, the teardown, and the facade's destruction at exit.
WIN32_TEST_CHILD(hostLifetime) {
    fenniclogger::setLevel("fennic.idm", FennicLogLevel_Debug);
    Idm& idm = Idm::getInstance();
    if (GlobalInit() != 0)
        return 2;
    {
        httptest::HttpTestServer server;
        server.get("/", [](const httplib::Request&, httplib::Response& response) {
            response.status = 302;
            response.set_header("Location", "http://idp.example/sso/UI/Login");
        });
        if (!server.start())
            return 3;
        idm.getProperties()->setValue(fennic::idm::Properties::CONNECT_TIMEOUT_MS, "5000");
        std::string idpServer;
        if (idm.getHttpHelper()->getIdpServer(SsoMode::TOKEN, server.url("/"), idpServer) !=
                HttpHelper::SUCCESS ||
            idpServer != "idp.example")
            return 4;
        idm.getCertificateManager()->clearSelectedCertificate();
    }
    GlobalCleanup();
    std::exit(0); // as a host ends: exit handlers run
}

TEST(IdmFacade, TeardownAfterGlobalCleanupAtExit) {
    EXPECT_EQ(GlobalInit(), 0);
    GlobalCleanup();

    auto child = win32testing::spawnChild("hostLifetime");
    ASSERT_EQ(child.wait(), 0);
    std::ifstream file(fenniclogger::logFilePath());
    std::stringstream text;
    text << file.rdbuf();
    const std::string log = text.str();
    const size_t cleanup = log.rfind("libcurl global cleanup");
    const size_t destroyed = log.rfind("Destroying WindowsTokenProvider");
    ASSERT_NE(cleanup, std::string::npos);
    ASSERT_NE(destroyed, std::string::npos) << "the facade is destroyed at exit";
    EXPECT_LT(cleanup, destroyed);
}

} // namespace
