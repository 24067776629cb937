// Process-wide pieces used from several threads: the transform and window
// tables built on first use, and the engine's log facility.
#include "audio_settings.h"
#include "filterbank.h"
#include "rfft768.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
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

// What a callback's user pointer leads to. The owner retires it (and could
// free it) once setting another callback has returned; a use after that
// counts as a misuse.
struct Sink {
    char owner = 0; // the callback it belongs to
    std::atomic<bool> retired{false};
    std::atomic<int> calls{0};
};
std::atomic<int> g_misuses{0};

void use(char callback, void* user) {
    auto* sink = static_cast<Sink*>(user);
    if (sink->owner != callback)
        ++g_misuses;               // handed another callback's data
    for (int i = 0; i < 20; ++i) { // a call takes a while; retiring must wait for it
        if (sink->retired.load()) {
            ++g_misuses;
            break;
        }
        std::this_thread::yield();
    }
    ++sink->calls;
}
void CallbackA(int, const char*, void* user) {
    use('a', user);
}
void CallbackB(int, const char*, void* user) {
    use('b', user);
}

TEST(AecConcurrency, NoCallbackRunsWithItsDataOnceItIsReplaced) {
    audio_log_set_level(600);
    std::atomic<bool> stop{false};
    std::vector<std::thread> loggers;
    for (int i = 0; i < 4; ++i) {
        loggers.emplace_back([&, i] {
            for (int n = 0; !stop; ++n)
                audio_log(500, "message %d from %d", n, i);
        });
    }
    // A setter that did not wait for the calls under way is caught hundreds
    // of times in these switches; more only cost time on a loaded machine,
    // where every yield below may wait for another thread's time slice.
    constexpr int kSwitches = 60;
    std::vector<std::unique_ptr<Sink>> sinks; // kept, so that a late use is seen, not a crash
    for (int n = 0; n < kSwitches; ++n) {
        auto sink = std::make_unique<Sink>();
        sink->owner = n % 2 ? 'a' : 'b';
        Sink* previous = sinks.empty() ? nullptr : sinks.back().get();
        if (n % 3 == 0)
            audio_log_set_callback(nullptr, nullptr); // unset in between, now and then
        audio_log_set_callback(n % 2 ? CallbackA : CallbackB, sink.get());
        if (previous)
            previous->retired = true;
        // Let the loggers reach the new callback before it is replaced; the
        // limit only keeps a broken build from hanging here.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (sink->calls.load() == 0 && std::chrono::steady_clock::now() < limit)
            std::this_thread::yield();
        sinks.push_back(std::move(sink));
    }
    audio_log_set_callback(nullptr, nullptr);
    sinks.back()->retired = true;
    stop = true;
    for (auto& t : loggers)
        t.join();
    audio_log_set_level(0);
    EXPECT_EQ(g_misuses.load(), 0);
    for (const auto& sink : sinks)
        EXPECT_GT(sink->calls.load(), 0);
}

} // namespace
