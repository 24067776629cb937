#include <fennic/Condition.h>
#include <fennic/ReadWriteLock.h>

#include "TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using people_test::eventually;

TEST(ConditionTest, WakeUpWithoutWaiterIsNotKept) {
    fennic::Condition condition;
    fennic::Mutex mutex;
    condition.signal();
    condition.broadcast();
    fennic::ScopedLock lock(&mutex);
    EXPECT_EQ(condition.wait(mutex, 30), 1); // timed out, mutex held again
}

TEST(ConditionTest, LateWaiterIsNotWokenByEarlierBroadcast) {
    fennic::Condition condition;
    fennic::Mutex mutex;
    std::atomic<bool> waiting{false};
    std::atomic<int> early{-1};
    std::thread earlier([&] {
        fennic::ScopedLock lock(&mutex);
        waiting = true;
        early = condition.wait(mutex);
    });
    ASSERT_TRUE(eventually([&] { return waiting.load(); }));
    {
        // Holding the mutex proves the earlier thread is inside wait; it cannot
        // return before we let go, so its wake-up is still pending below.
        fennic::ScopedLock lock(&mutex);
        condition.broadcast();
        fennic::Mutex other;
        fennic::ScopedLock otherLock(&other);
        EXPECT_EQ(condition.wait(other, 50), 1);
        EXPECT_EQ(early.load(), -1);
    }
    earlier.join();
    EXPECT_EQ(early.load(), 0);
}

TEST(ConditionTest, SignalWakesOneBroadcastWakesAll) {
    fennic::Condition condition;
    fennic::Mutex mutex;
    int waiting = 0;
    std::atomic<int> woken{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&] {
            fennic::ScopedLock lock(&mutex);
            ++waiting;
            if (condition.wait(mutex) == 0)
                ++woken;
        });
    ASSERT_TRUE(eventually([&] {
        fennic::ScopedLock lock(&mutex);
        return waiting == 3;
    }));
    condition.signal();
    ASSERT_TRUE(eventually([&] { return woken == 1; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(woken, 1);
    condition.broadcast();
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(woken, 3);
}

TEST(ReadWriteLockTest, ReadersShareTheLock) {
    fennic::ReadWriteLock lock;
    std::atomic<int> inside{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            fennic::ReadLock hold(lock);
            ++inside;
            // Only returns when all three hold the read lock at once.
            ASSERT_TRUE(eventually([&] { return inside == 3; }));
        });
    for (auto& reader : readers)
        reader.join();
}

TEST(ReadWriteLockTest, WaitingWriterGoesBeforeLaterReaders) {
    fennic::ReadWriteLock lock;
    std::vector<std::string> order;
    std::mutex orderLock;
    auto record = [&](const char* what) {
        std::lock_guard<std::mutex> guard(orderLock);
        order.push_back(what);
    };
    lock.readLock();
    std::atomic<bool> writerTrying{false}, readerTrying{false};
    std::thread writer([&] {
        writerTrying = true;
        fennic::WriteLock hold(lock);
        record("writer");
    });
    ASSERT_TRUE(eventually([&] { return writerTrying.load(); }));
    std::this_thread::sleep_for(100ms); // let the writer start waiting
    std::thread reader([&] {
        readerTrying = true;
        fennic::ReadLock hold(lock);
        record("reader");
    });
    ASSERT_TRUE(eventually([&] { return readerTrying.load(); }));
    std::this_thread::sleep_for(50ms);
    {
        std::lock_guard<std::mutex> guard(orderLock);
        EXPECT_TRUE(order.empty()); // the writer waits for us, the reader for the writer
    }
    lock.unlock();
    writer.join();
    reader.join();
    EXPECT_EQ(order, (std::vector<std::string>{"writer", "reader"}));
}

TEST(ReadWriteLockTest, WriterReleaseLetsAllWaitingReadersIn) {
    fennic::ReadWriteLock lock;
    EXPECT_EQ(lock.writeLock(), 0);
    std::atomic<int> trying{0}, inside{0};
    std::vector<std::thread> readers;
    for (int i = 0; i < 3; ++i)
        readers.emplace_back([&] {
            ++trying;
            fennic::ReadLock hold(lock);
            ++inside;
            ASSERT_TRUE(eventually([&] { return inside == 3; }));
        });
    ASSERT_TRUE(eventually([&] { return trying == 3; }));
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(inside, 0);
    EXPECT_EQ(lock.unlock(), 0);
    for (auto& reader : readers)
        reader.join();
}

TEST(EventTest, AutoResetLetsOneThroughManualLetsAll) {
    fennic::Event manual(false);
    manual.set();
    EXPECT_TRUE(manual.wait());
    EXPECT_TRUE(manual.wait());

    fennic::Event automatic(true);
    automatic.set();
    automatic.set(); // setting a set event does nothing
    EXPECT_TRUE(automatic.wait());
    std::atomic<bool> passed{false};
    std::thread waiter([&] {
        automatic.wait();
        passed = true;
    });
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(passed);
    automatic.set();
    waiter.join();
    EXPECT_TRUE(passed);
}

} // namespace
