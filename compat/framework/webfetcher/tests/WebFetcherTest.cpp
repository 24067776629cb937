// The SSL set-up: after it, SSL contexts and connections are made from
// several threads at once.
#include <WebFetcher.h>

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <atomic>
#include <thread>
#include <vector>

TEST(WebFetcher, SetUpOnceThenSslServesSeveralThreads) {
    ASSERT_EQ(1, openssl_thread_setup());
    EXPECT_EQ(1, openssl_thread_setup());

    std::atomic<int> made{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                SSL_CTX* context = SSL_CTX_new(TLS_client_method());
                SSL* connection = context ? SSL_new(context) : nullptr;
                if (connection)
                    ++made;
                SSL_free(connection);
                SSL_CTX_free(context);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(100, made.load());
}
