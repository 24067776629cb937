// The deferred event manager: which tasks reach the services dispatcher, in
// which order, for each sequence of states.
#include "FeatureSetEventManagerOstwick.h"

#include <FennicLogControl.h>
#include <FennicUnified/UnifiedFactory.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace FennicUnified;

namespace {

struct Ran {
    std::mutex mutex;
    std::vector<int> ids;
    void add(int id) {
        std::lock_guard lock(mutex);
        ids.push_back(id);
    }
    std::vector<int> get() {
        std::lock_guard lock(mutex);
        return ids;
    }
};

class RecordingTask : public fennic::Task {
public:
    RecordingTask(std::shared_ptr<Ran> ran, int id) : ran_(std::move(ran)), id_(id) {}
    void execute() override { ran_->add(id_); }

private:
    std::shared_ptr<Ran> ran_;
    int id_;
};

const char* const kLogger = "fennic-unified.imp.PresenceAdapter.FeatureSetEventManagerOstwick";

struct EventManagerTest : ::testing::Test {
    void SetUp() override {
        fenniclogger::setLevel(kLogger, FennicLogLevel_Debug);
        factory->getServicesDispatcher()->setManualDrain(true);
    }
    void TearDown() override { fenniclogger::reconfigure(); }

    std::shared_ptr<UnifiedFactory> factory = std::make_shared<UnifiedFactory>();
    FeatureSetEventManagerOstwick manager{factory};
    std::shared_ptr<Ran> ran = std::make_shared<Ran>();
    fenniclogger::FennicLogCapture log;
};

// A script is a string of steps: a digit sets that state, 't' adds the next
// task (ids 1, 2, ...).
struct Sequence {
    const char* script;
    std::vector<int> expected;
    const char* line; // a debug line the sequence must write, or null
};

TEST_F(EventManagerTest, StateSequencesDecideWhichTasksRunInWhatOrder) {
    const Sequence table[] = {
        {"t", {}, nullptr},       // fresh: discard
        {"0t", {}, nullptr},      // discard
        {"2tt", {1, 2}, nullptr}, // straight through
        {"1ttt2t", {1, 2, 3, 4}, "Adding 3 deferred events to the service dispatcher"},
        {"1tt0t", {}, "Discarding 2 deferred events"},
        {"1tt0t2t", {4}, "Discarding 2 deferred events"},
        {"2t7tt", {1}, nullptr}, // unknown state drops
        {"7t2t", {2}, nullptr},
        {"1t", {}, nullptr}, // held, never handed over
        {"2t0t1t2t", {1, 3, 4}, "Adding 1 deferred events to the service dispatcher"},
    };
    for (const Sequence& row : table) {
        SCOPED_TRACE(row.script);
        auto factory = std::make_shared<UnifiedFactory>();
        factory->getServicesDispatcher()->setManualDrain(true);
        FeatureSetEventManagerOstwick m(factory);
        auto ran = std::make_shared<Ran>();
        log.clear();
        int next = 0;
        for (const char* step = row.script; *step; ++step) {
            if (*step == 't')
                m.addTask(std::make_shared<RecordingTask>(ran, ++next));
            else
                m.setState(*step - '0');
        }
        factory->getServicesDispatcher()->runPending();
        EXPECT_EQ(ran->get(), row.expected);
        if (row.line) {
            EXPECT_TRUE(log.contains(row.line));
        }
    }
}

TEST_F(EventManagerTest, SwitchingWithoutAQueueWritesNoLine) {
    manager.setState(2);
    manager.setState(0);
    manager.setState(2);
    EXPECT_FALSE(log.contains("deferred events"));
}

TEST_F(EventManagerTest, AFactoryWithoutDispatcherDropsTheTask) {
    FeatureSetEventManagerOstwick m(nullptr);
    m.setState(2);
    m.addTask(std::make_shared<RecordingTask>(ran, 1)); // no crash, dropped
    EXPECT_TRUE(log.contains("No services dispatcher"));
    EXPECT_TRUE(ran->get().empty());
}

// Tasks added from several threads while the state switches reach the
// dispatcher whole, each at most once, and those of one thread in order.
TEST(EventManagerConcurrency, AddTaskRacesSetState) {
    auto factory = std::make_shared<UnifiedFactory>();
    FeatureSetEventManagerOstwick manager(factory);
    auto ran = std::make_shared<Ran>();
    constexpr int kThreads = 4, kPerThread = 500;
    std::atomic<bool> go{false};
    std::vector<std::thread> adders;
    for (int t = 0; t < kThreads; ++t)
        adders.emplace_back([&, t] {
            while (!go)
                std::this_thread::yield();
            for (int i = 0; i < kPerThread; ++i)
                manager.addTask(std::make_shared<RecordingTask>(ran, t * kPerThread + i));
        });
    std::thread switcher([&] {
        while (!go)
            std::this_thread::yield();
        for (int i = 0; i < 300; ++i)
            manager.setState(i % 3 == 0 ? 1 : (i % 3 == 1 ? 2 : 0));
        manager.setState(2);
    });
    go = true;
    for (auto& a : adders)
        a.join();
    switcher.join();
    factory->getServicesDispatcher()->waitIdle();

    std::vector<int> ids = ran->get();
    std::vector<int> last(kThreads, -1);
    std::vector<bool> seen(kThreads * kPerThread, false);
    for (int id : ids) {
        ASSERT_GE(id, 0);
        ASSERT_LT(id, kThreads * kPerThread);
        EXPECT_FALSE(seen[id]) << "task " << id << " ran twice";
        seen[id] = true;
        int thread = id / kPerThread;
        EXPECT_GT(id, last[thread]) << "tasks of one thread out of order";
        last[thread] = id;
    }
}

} // namespace
