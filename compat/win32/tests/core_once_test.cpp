// One-time initialisation: one run however many threads race, waiting
// callers see the finished result, failures are tried again; and the same
// from C.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

extern "C" BOOL core_once_c_add(LONG amount);
extern "C" LONG core_once_c_runs(void);
extern "C" LONG core_once_c_total(void);

namespace {

struct Counters {
    std::atomic<int> runs{0};
    std::atomic<bool> release{false};
    int value = 0;
};

BOOL WINAPI slowInit(PINIT_ONCE, PVOID parameter, PVOID* context) {
    auto* counters = static_cast<Counters*>(parameter);
    ++counters->runs;
    while (!counters->release.load())
        std::this_thread::yield();
    counters->value = 42;
    *context = &counters->value;
    return TRUE;
}

TEST(InitOnce, RunsOnceWhileOthersWaitForTheResult) {
    INIT_ONCE once = INIT_ONCE_STATIC_INIT;
    Counters counters;
    std::vector<std::thread> threads;
    std::atomic<int> sawValue{0};
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&] {
            void* context = nullptr;
            if (InitOnceExecuteOnce(&once, slowInit, &counters, &context) &&
                context == &counters.value && *static_cast<int*>(context) == 42)
                ++sawValue;
        });
    }
    while (counters.runs.load() == 0)
        std::this_thread::yield();
    counters.release = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(counters.runs.load(), 1);
    EXPECT_EQ(sawValue.load(), 8);
}

BOOL WINAPI failingInit(PINIT_ONCE, PVOID parameter, PVOID*) {
    return ++*static_cast<int*>(parameter) >= 2 ? TRUE : FALSE;
}

TEST(InitOnce, AFailedRunIsTriedAgainAndArgumentsAreChecked) {
    INIT_ONCE once;
    InitOnceInitialize(&once);
    int attempts = 0;
    EXPECT_FALSE(InitOnceExecuteOnce(&once, failingInit, &attempts, nullptr));
    EXPECT_TRUE(InitOnceExecuteOnce(&once, failingInit, &attempts, nullptr));
    EXPECT_TRUE(InitOnceExecuteOnce(&once, failingInit, &attempts, nullptr));
    EXPECT_EQ(attempts, 2);
    EXPECT_FALSE(InitOnceExecuteOnce(nullptr, failingInit, &attempts, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST(InitOnce, FromCGuardingACriticalSection) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([] {
            for (int n = 0; n < 1000; ++n)
                EXPECT_TRUE(core_once_c_add(1));
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(core_once_c_runs(), 1);
    EXPECT_EQ(core_once_c_total(), 4000);
}

} // namespace
