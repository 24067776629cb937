#include <fennic/Thread.h>
#include <fennic/ThreadPool.h>

#include "TestSupport.h"
#include "WorkerPool.h"

#include <FennicLogControl.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using people_test::eventually;
using people_test::Gate;

class FunctionTask : public fennic::Task {
public:
    explicit FunctionTask(std::function<void()> body, std::atomic<int>* destroyed = nullptr)
        : body_(std::move(body)), destroyed_(destroyed) {}
    ~FunctionTask() override {
        if (destroyed_)
            ++*destroyed_;
    }
    void execute() override { body_(); }

private:
    std::function<void()> body_;
    std::atomic<int>* destroyed_;
};

std::shared_ptr<fennic::Task> task(std::function<void()> body,
                                   std::atomic<int>* destroyed = nullptr) {
    return std::make_shared<FunctionTask>(std::move(body), destroyed);
}

// Counts a pool's own threads: its tasks call mark(), and a thread-local
// record takes the mark back when the thread ends. Threads that other tests
// left behind, or helper threads of the runtime, are never counted. The
// counts are shared with the records, since pool threads may outlive a test.
class PoolThreads {
public:
    void mark() {
        Marks& marks = threadMarks();
        for (const auto& counts : marks.counts)
            if (counts == counts_)
                return;
        marks.counts.push_back(counts_);
        ++counts_->seen;
        ++counts_->live;
    }
    // Threads that marked themselves and have not ended.
    int live() const { return counts_->live; }
    // Threads that ever marked themselves.
    int seen() const { return counts_->seen; }

private:
    struct Counts {
        std::atomic<int> seen{0};
        std::atomic<int> live{0};
    };
    struct Marks {
        std::vector<std::shared_ptr<Counts>> counts;
        ~Marks() {
            for (const auto& c : counts)
                --c->live;
        }
    };
    static Marks& threadMarks() {
        thread_local Marks marks;
        return marks;
    }

    std::shared_ptr<Counts> counts_ = std::make_shared<Counts>();
};

TEST(ThreadPoolTest, UrgentTasksStartBeforeWaitingNormalOnes) {
    fennic::ThreadPool pool(1, 1, 60);
    Gate gate;
    std::atomic<bool> running{false};
    std::mutex orderLock;
    std::vector<std::string> order;
    auto record = [&](const char* name) {
        return task([&, name] {
            std::lock_guard<std::mutex> guard(orderLock);
            order.push_back(name);
        });
    };
    pool.enqueue(task([&] {
                     running = true;
                     gate.pass();
                 }),
                 false, false);
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    pool.enqueue(record("normal 1"), false, false);
    pool.enqueue(record("normal 2"), false, false);
    pool.enqueue(record("urgent 1"), false, true);
    pool.enqueue(record("urgent 2"), false, true);
    gate.open();
    pool.enqueue(record("last"), true, false);
    EXPECT_EQ(order,
              (std::vector<std::string>{"urgent 1", "urgent 2", "normal 1", "normal 2", "last"}));
}

TEST(ThreadPoolTest, OneThreadPoolRunsTasksOneAfterAnother) {
    fennic::ThreadPool pool(1, 1, 60);
    std::atomic<int> inside{0}, most{0}, done{0};
    std::set<std::thread::id> threads;
    std::mutex threadsLock;
    for (int i = 0; i < 20; ++i)
        pool.enqueue(task([&] {
                         most = std::max(most.load(), ++inside);
                         {
                             std::lock_guard<std::mutex> guard(threadsLock);
                             threads.insert(std::this_thread::get_id());
                         }
                         std::this_thread::sleep_for(1ms);
                         --inside;
                         ++done;
                     }),
                     false, false);
    ASSERT_TRUE(eventually([&] { return done == 20; }));
    EXPECT_EQ(most, 1);
    EXPECT_EQ(threads.size(), 1u);
}

TEST(ThreadPoolTest, KeptThreadsRunTogether) {
    PoolThreads threads;
    fennic::ThreadPool pool(2, 2, 60);
    std::atomic<int> inside{0}, done{0};
    for (int i = 0; i < 2; ++i)
        pool.enqueue(task([&] {
                         threads.mark();
                         ++inside;
                         // Both tasks are only done once they ran at the same time.
                         eventually([&] { return inside == 2; });
                         ++done;
                     }),
                     false, false);
    ASSERT_TRUE(eventually([&] { return done == 2; }));
    EXPECT_EQ(inside, 2);
    EXPECT_EQ(threads.live(), 2);
}

TEST(ThreadPoolTest, NoMoreThreadsThanMaximum) {
    // Every pool thread takes one of the tasks and holds it at the gate, so
    // each of them marks itself.
    PoolThreads threads;
    fennic::ThreadPool pool(4, 2, 60);
    Gate gate;
    std::atomic<int> done{0};
    for (int i = 0; i < 6; ++i)
        pool.enqueue(task([&] {
                         threads.mark();
                         gate.pass();
                         ++done;
                     }),
                     false, false);
    EXPECT_TRUE(eventually([&] { return threads.live() == 2; }));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(threads.live(), 2);
    gate.open();
    ASSERT_TRUE(eventually([&] { return done == 6; }));
    EXPECT_EQ(threads.seen(), 2);
}

TEST(ThreadPoolTest, ExtraThreadEndsWhenIdleKeptThreadStays) {
    PoolThreads threads;
    fennic::ThreadPool pool(1, 2, 1);
    Gate gate;
    std::atomic<int> running{0}, done{0};
    auto blocked = [&] {
        return task([&] {
            threads.mark();
            ++running;
            gate.pass();
            ++done;
        });
    };
    pool.enqueue(blocked(), false, false);
    ASSERT_TRUE(eventually([&] { return running == 1; }));
    // The kept thread is busy, so the second task starts an extra thread.
    pool.enqueue(blocked(), false, false);
    ASSERT_TRUE(eventually([&] { return running == 2; }));
    EXPECT_EQ(threads.live(), 2);
    gate.open();
    ASSERT_TRUE(eventually([&] { return done == 2; }));
    // After the idle second the extra thread ends; the kept one never does.
    EXPECT_TRUE(eventually([&] { return threads.live() == 1; }));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(threads.live(), 1);
    std::atomic<bool> ran{false};
    pool.enqueue(task([&] { ran = true; }), true, false);
    EXPECT_TRUE(ran);
}

TEST(ThreadPoolTest, DestroyingThePoolDropsQueuedTasksAndLeavesRunningOnesAlone) {
    PoolThreads threads;
    Gate gate;
    std::atomic<bool> running{false}, finished{false}, droppedRan{false};
    std::atomic<int> destroyed{0};
    {
        auto pool = std::make_unique<fennic::ThreadPool>(1, 1, 60);
        pool->enqueue(task(
                          [&] {
                              threads.mark();
                              running = true;
                              gate.pass();
                              finished = true;
                          },
                          &destroyed),
                      false, false);
        ASSERT_TRUE(eventually([&] { return running.load(); }));
        pool->enqueue(task([&] { droppedRan = true; }, &destroyed), false, false);
        pool->enqueue(task([&] { droppedRan = true; }, &destroyed), false, true);
        pool.reset(); // returns while the first task still runs
    }
    EXPECT_FALSE(finished);
    EXPECT_EQ(destroyed, 2);
    gate.open();
    ASSERT_TRUE(eventually([&] { return destroyed == 3; }));
    EXPECT_TRUE(finished);
    EXPECT_FALSE(droppedRan);
    EXPECT_TRUE(eventually([&] { return threads.live() == 0; }));
}

TEST(ThreadPoolTest, WaitingSubmitterReturnsAfterItsTaskRanOrWasDropped) {
    fennic::ThreadPool pool(1, 1, 60);
    std::atomic<bool> ran{false};
    pool.enqueue(task([&] { ran = true; }), true, false);
    EXPECT_TRUE(ran);

    auto done = std::make_shared<fennic::Event>(false);
    {
        fennic::BlockingTask dropped(task([&] { ran = false; }), done);
    }
    EXPECT_TRUE(done->wait());
    EXPECT_TRUE(ran);
}

TEST(ThreadPoolTest, TasksMayQueueTasks) {
    fennic::ThreadPool pool(1, 1, 60);
    std::atomic<bool> inner{false};
    pool.enqueue(task([&] { pool.enqueue(task([&] { inner = true; }), false, false); }), false,
                 false);
    EXPECT_TRUE(eventually([&] { return inner.load(); }));
}

TEST(ThreadPoolTest, WorkerPoolRunsTwoTasksAtOnce) {
    std::atomic<int> inside{0}, done{0};
    for (int i = 0; i < 2; ++i)
        fennic::person::runInWorkerPool(task([&] {
            ++inside;
            eventually([&] { return inside == 2; });
            ++done;
        }));
    ASSERT_TRUE(eventually([&] { return done == 2; }));
    EXPECT_EQ(inside, 2);
}

TEST(TaskTest, ToStringNamesTypeAndAddress) {
    auto t = task([] {});
    const std::string text = t->toString();
    char address[32];
    std::snprintf(address, sizeof address, "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(t.get())));
    const std::string suffix = std::string("FunctionTask [") + address + "]";
    ASSERT_GE(text.size(), suffix.size());
    EXPECT_EQ(text.substr(text.size() - suffix.size()), suffix);
}

class Flag : public fennic::Runnable {
public:
    void run() override { ran = true; }
    std::atomic<bool> ran{false};
};

TEST(ThreadTest, StartRunsAndJoinWaits) {
    fennic::Thread thread("worker");
    Flag flag;
    EXPECT_EQ(thread.start(&flag), 0);
    EXPECT_EQ(thread.join(), 0);
    EXPECT_TRUE(flag.ran);
    EXPECT_FALSE(thread.isRunning());
}

TEST(ThreadTest, JoinWithoutThreadReportsTheFailedWait) {
    fennic::Thread thread("never started");
    fenniclogger::FennicLogCapture log;
    EXPECT_EQ(thread.join(), 0);
    const auto lines = log.find("Error waiting for thread: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, FennicLogLevel_Error);
}

} // namespace
