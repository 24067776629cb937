// Transfers on several threads: each TLS handshake sees its own transfer's verifier and client
// certificate.
#include "IdmTestSupport.h"

#include <fennic/idm/HttpUtilsImpl.h>

#include <gtest/gtest.h>
#include <thread>

namespace {

using fennic::idm::HttpUtils;
using fennic::idm::HttpUtilsImpl;
using fennic::idm::HttpUtilsResult;
using httptest::HttpTestServer;
using idm_test::RecordingVerifier;

TEST(TransferLock, ConcurrentTransfersKeepTheirOwnVerifierAndCertificate) {
    HttpTestServer server(idm_test::serverTls());
    server.get("/", [](const httplib::Request& request, httplib::Response& response) {
        response.set_content(request.get_header_value("X-Worker"), "text/plain");
    });
    ASSERT_TRUE(server.start());

    constexpr int kWorkers = 3;
    constexpr int kRequests = 6;
    RecordingVerifier verifiers[kWorkers];
    int failures[kWorkers] = {};
    std::thread::id ids[kWorkers];
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            ids[w] = std::this_thread::get_id();
            for (int r = 0; r < kRequests; ++r) {
                // A new instance per request, so every request makes a new
                // connection and runs the TLS callbacks.
                HttpUtilsImpl transport;
                transport.setCertVerifier(&verifiers[w]);
                // Only the first worker presents the client certificate.
                if (w == 0)
                    transport.setClientCertificateInfo(idm_test::pki().client().certificate.get(),
                                                       idm_test::pki().client().key.get());
                HttpUtils::Request request;
                request.url = server.url("/");
                request.headers = {{"X-Worker", std::to_string(w)}};
                HttpUtils::Response response;
                if (transport.execute(request, response) != HttpUtilsResult::SUCCESS ||
                    response.body != std::to_string(w))
                    ++failures[w];
            }
        });
    }
    for (auto& worker : workers)
        worker.join();

    for (int w = 0; w < kWorkers; ++w) {
        EXPECT_EQ(failures[w], 0) << "worker " << w;
        const auto threads = verifiers[w].seenThreads();
        EXPECT_EQ(threads.size(), static_cast<size_t>(kRequests)) << "worker " << w;
        for (const auto& id : threads)
            EXPECT_EQ(id, ids[w]) << "verifier of worker " << w << " ran for another transfer";
    }
    for (const auto& request : server.requests())
        EXPECT_EQ(request.clientCommonName, request.header("X-Worker") == "0" ? "test-client" : "")
            << "worker " << request.header("X-Worker");
}

} // namespace
