// The test server's programs run under ThreadSanitizer with what cpp-httplib
// does itself left out (HttpTestServer.cpp). That must not hide a race of
// our own: a handler, run on the library's thread, that writes a field the
// test's thread writes too, unordered, is reported.
#include <httptest/HttpTestServer.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <unistd.h>

#if defined(__SANITIZE_THREAD__)
#define CANARY_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CANARY_TSAN 1
#endif
#endif

namespace {

#ifdef CANARY_TSAN
int g_count = 0;

__attribute__((noinline)) void canary_count_in_handler() {
    for (int i = 0; i < 100; ++i) {
        g_count++;
        usleep(500);
    }
}

__attribute__((noinline)) void canary_count_in_test() {
    for (int i = 0; i < 100; ++i) {
        g_count++;
        usleep(500);
    }
}

void aHandlerBesideTheTest() {
    httptest::HttpTestServer server;
    server.get("/", [](const httplib::Request&, httplib::Response& response) {
        canary_count_in_handler();
        response.set_content("done", "text/plain");
    });
    if (!server.start())
        std::exit(5);
    std::thread client([&server] {
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, server.url("/").c_str());
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                         +[](char*, size_t size, size_t count, void*) { return size * count; });
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
    });
    canary_count_in_test();
    client.join();
    std::exit(0);
}
#endif

TEST(HttpTestServerUnderThreadSanitizer, AHandlersRaceWithTheTestIsReported) {
#ifndef CANARY_TSAN
    GTEST_SKIP() << "only meaningful under ThreadSanitizer";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(aHandlerBesideTheTest(), testing::ExitedWithCode(66),
                "ThreadSanitizer: data race(.*canary_count_in_handler.*canary_count_in_test|"
                ".*canary_count_in_test.*canary_count_in_handler)");
#endif
}

} // namespace
