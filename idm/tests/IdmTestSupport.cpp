// Set-up shared by the identity library's test programs.
#include "IdmTestSupport.h"

#include <FennicLogControl.h>

#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <gtest/gtest.h>

namespace idm_test {

namespace {

// Log lines go to a private folder, debug lines included, so the tests can
// look for them; libcurl's global state is set up once, as the host does.
class IdmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        char pattern[] = "/tmp/ostwick-idm-test-XXXXXX";
        if (!mkdtemp(pattern)) {
            std::perror("mkdtemp");
            std::abort();
        }
        root = pattern;
        setenv("OSTWICK_MACHINE_ROOT", pattern, 1);
        fenniclogger::reconfigure();
        fenniclogger::setLevel("fennic.idm", FennicLogLevel_Debug);
        curl_global_init(CURL_GLOBAL_DEFAULT);
    }
    void TearDown() override {
        curl_global_cleanup();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

private:
    std::string root;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new IdmEnvironment);

} // namespace

const httptest::TestPki& pki() {
    static const httptest::TestPki* const shared = new httptest::TestPki;
    return *shared;
}

httptest::TlsConfig serverTls() {
    httptest::TlsConfig tls;
    tls.certificate = pki().server().certificate.get();
    tls.key = pki().server().key.get();
    tls.clientCa = pki().ca().certificate.get();
    return tls;
}

} // namespace idm_test
