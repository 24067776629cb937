// Set-up shared by the identity library's test programs.
#include "IdmTestSupport.h"

#include <FennicLogControl.h>

#include <cstdio>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <set>

namespace idm_test {

namespace {

std::mutex secretsMutex;
std::set<std::string>& secrets() {
    static auto* used = new std::set<std::string>;
    return *used;
}

// Log lines go to a private folder, debug lines included, so the tests can
// look for them; libcurl's global state is set up once, as the host does.
// Every line of the program is kept and searched for the secrets its cases
// used once they have all run.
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
        everyLine = std::make_unique<fenniclogger::FennicLogCapture>();
    }
    void TearDown() override {
        {
            std::lock_guard<std::mutex> lock(secretsMutex);
            for (const fenniclogger::CapturedLine& line : everyLine->lines())
                for (const std::string& secret : secrets())
                    if (line.text.find(secret) != std::string::npos)
                        ADD_FAILURE() << "a secret in the log line of " << line.function << ": "
                                      << line.text;
        }
        everyLine.reset();
        curl_global_cleanup();
        std::error_code ignored;
        std::filesystem::remove_all(root, ignored);
    }

private:
    std::string root;
    std::unique_ptr<fenniclogger::FennicLogCapture> everyLine;
};

[[maybe_unused]] auto* const environment = ::testing::AddGlobalTestEnvironment(new IdmEnvironment);

} // namespace

void usedSecret(const std::string& value) {
    if (value.empty())
        return;
    std::lock_guard<std::mutex> lock(secretsMutex);
    secrets().insert(value);
}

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
