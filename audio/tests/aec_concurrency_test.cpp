// Process-wide pieces used from several threads: the transform and window
// tables built on first use, and the engine's log facility.
#include "audio_settings.h"
#include "filterbank.h"
#include "rfft768.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(AecConcurrency, FirstUseOfTheTablesFromManyThreadsGivesOneResult) {
    // Nothing in this program has touched the tables yet: every thread races
    // to build them and then transforms the same input.
    constexpr int kThreads = 8;
    std::vector<std::vector<float>> results(kThreads);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            analyse* a = analyse_create();
            std::vector<float> frame(AEC_FRAME_LEN);
            for (int n = 0; n < AEC_FRAME_LEN; ++n)
                frame[n] = float((n * 37) % 11) - 5.0f;
            analyse_begin_frame(a);
            analyse_process(a, frame.data(), analyse_window_for_frame(a));
            const float* s = analyse_spectrum(a);
            results[i].assign(s, s + AEC_SPECTRUM_FLOATS);
            analyse_free(a);
        });
    }
    go = true;
    for (auto& t : threads)
        t.join();
    for (int i = 1; i < kThreads; ++i)
        EXPECT_EQ(results[i], results[0]) << i;
    float energy = 0;
    for (float v : results[0])
        energy += v * v;
    EXPECT_GT(energy, 0.0f);
}

std::atomic<int> g_seen{0};
void Count(int, const char* text, void*) {
    if (text[0] == 'm')
        g_seen.fetch_add(1);
}

TEST(AecConcurrency, LoggingWhileTheCallbackChanges) {
    audio_log_set_level(600);
    audio_log_set_callback(Count, nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 4; ++i) {
        loggers.emplace_back([&, i] {
            for (int n = 0; n < 2000; ++n)
                audio_log(500, "message %d from %d", n, i);
        });
    }
    std::thread switcher([&] {
        for (int n = 0; n < 500 && !stop; ++n) {
            audio_log_set_callback(n % 2 ? Count : nullptr, nullptr);
            audio_log_set_level(n % 3 ? 600 : 0);
        }
    });
    for (auto& t : loggers)
        t.join();
    stop = true;
    switcher.join();
    audio_log_set_callback(nullptr, nullptr);
    audio_log_set_level(0);
    EXPECT_LE(g_seen.load(), 8000);
}

} // namespace
