// Tests of fennic::Mutex and fennic::ScopedLock.
#include "fennic/Mutex.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// A static mutex needs no dynamic initialisation.
constinit fennic::Mutex s_staticMutex;

// Takes and gives back the mutex on another thread; a mutex left held makes
// this hang until the test's time limit.
void takenByAnotherThread(fennic::Mutex& mutex) {
    std::thread([&] {
        EXPECT_EQ(mutex.lock(), 0);
        EXPECT_EQ(mutex.unlock(), 0);
    }).join();
}

TEST(MutexTest, LockAndScopedLockEdgeCases) {
    fennic::Mutex mutex;

    // Recursive for its owner: twice in, twice out leaves it free.
    EXPECT_EQ(mutex.lock(), 0);
    EXPECT_EQ(mutex.lock(), 0);
    EXPECT_EQ(mutex.unlock(), 0);
    EXPECT_EQ(mutex.unlock(), 0);
    takenByAnotherThread(mutex);

    // release() unlocks once; again, and in the destructor, it does nothing.
    {
        fennic::ScopedLock lock(&mutex);
        EXPECT_EQ(lock.release(), 0);
        takenByAnotherThread(mutex);
        EXPECT_EQ(lock.release(), 0);
    }
    takenByAnotherThread(mutex);

    // A scoped lock left by an exception unlocks.
    EXPECT_THROW(
        {
            fennic::ScopedLock lock(&mutex);
            throw std::runtime_error("leaving the scope");
        },
        std::runtime_error);
    takenByAnotherThread(mutex);

    // A scoped lock without a mutex holds nothing.
    fennic::ScopedLock none(nullptr);
    EXPECT_EQ(none.release(), 0);

    fennic::ScopedLock nested(&s_staticMutex);
    { fennic::ScopedLock again(&s_staticMutex); }
    nested.release();
    takenByAnotherThread(s_staticMutex);
}

TEST(MutexTest, ExcludesOtherThreads) {
    fennic::Mutex mutex;
    long counter = 0; // guarded by mutex
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                fennic::ScopedLock lock(&mutex);
                fennic::ScopedLock inner(&mutex);
                long seen = counter;
                counter = seen + 1;
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(counter, long(kThreads) * kRounds);
}

} // namespace
