// Delivery while the host changes registrations: sinks that unregister
// themselves or each other from within OnResponse, registrations changing on
// another thread, and first use of the library's objects from many threads.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <mtgxmlbridge/condll.h>

#include "connection_points.h"
#include "sinks.h"

using namespace mtgxml;
using sinks::DeliveryLog;
using sinks::RecordingSink;

namespace {

class DeliveryTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(S_OK, container_->FindConnectionPoint(IID_IMeetingApiEvents, &point_));
    }
    void TearDown() override {
        point_->Release();
        container_->Release();
    }

    void fire() {
        std::wstring text = L"<answer/>";
        container_->FireOnResponse(11, &text);
    }

    CTriConnectionPointContainer* container_ = new CTriConnectionPointContainer;
    conIConnectionPoint* point_ = nullptr;
};

TEST_F(DeliveryTest, ASinkThatUnadvisesItselfInOnResponseOutlivesItsCall) {
    DeliveryLog log;
    // The host keeps no reference: the registration's is the only one, so
    // the sink goes as soon as the point lets it go.
    auto* self = new RecordingSink(1, &log);
    self->deleteAtZero = true;
    RecordingSink after(2, &log);
    ULONG selfCookie = 0, afterCookie = 0;
    ASSERT_EQ(S_OK, point_->AdviseEx(self, 1, &selfCookie));
    ASSERT_EQ(S_OK, point_->Advise(&after, &afterCookie));
    self->onResponse = [this, selfCookie, self] {
        point_->Unadvise(selfCookie);
        // Still alive: the delivery holds it until the call is over.
        EXPECT_EQ(1, self->refs());
    };

    fire();
    fire();
    EXPECT_EQ((std::vector<int>{1, 2, 2}), log.sinkOrder());
    point_->Unadvise(afterCookie);
    EXPECT_EQ(0, after.refs());
}

TEST_F(DeliveryTest, ASinkUnadvisedByAnEarlierSinkIsSkippedInTheSameDelivery) {
    DeliveryLog log;
    RecordingSink first(1, &log), second(2, &log), third(3, &log);
    ULONG cookie1 = 0, cookie2 = 0, cookie3 = 0;
    point_->AdviseEx(&first, 1, &cookie1);
    point_->Advise(&second, &cookie2);
    point_->Advise(&third, &cookie3);
    // The first sink takes away the whole order the next two stand on.
    first.onResponse = [&] {
        point_->Unadvise(cookie2);
        point_->Unadvise(cookie3);
    };
    fire();
    EXPECT_EQ(std::vector<int>{1}, log.sinkOrder());
    EXPECT_EQ(0, second.refs());
    EXPECT_EQ(0, third.refs());
    point_->Unadvise(cookie1);
}

TEST_F(DeliveryTest, ASinkAdvisedDuringADeliveryWaitsForTheNextOne) {
    DeliveryLog log;
    RecordingSink first(1, &log), late(2, &log);
    ULONG cookie1 = 0, lateCookie = 0;
    point_->Advise(&first, &cookie1);
    first.onResponse = [&] {
        if (!lateCookie)
            point_->AdviseEx(&late, 9, &lateCookie);
    };
    fire();
    fire();
    EXPECT_EQ((std::vector<int>{1, 1, 2}), log.sinkOrder());
    point_->Unadvise(cookie1);
    point_->Unadvise(lateCookie);
}

TEST_F(DeliveryTest, RegistrationsChangeOnAnotherThreadWhileAnswersAreDelivered) {
    constexpr int kDeliveries = 300;
    constexpr int kRounds = 300;
    RecordingSink steady(0);
    ULONG steadyCookie = 0;
    ASSERT_EQ(S_OK, point_->Advise(&steady, &steadyCookie));

    std::latch start(2);
    std::thread deliverer([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kDeliveries; ++i)
            fire();
    });
    std::thread host([&] {
        start.arrive_and_wait();
        for (int i = 0; i < kRounds; ++i) {
            auto* passing = new RecordingSink(i + 1);
            passing->deleteAtZero = true;
            ULONG cookie = 0;
            ASSERT_EQ(S_OK, point_->AdviseEx(passing, ULONG(i % 7), &cookie));
            // A point for another interface changes the container's map.
            conIConnectionPoint* other = nullptr;
            GUID iid = {ULONG(i), 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
            container_->FindConnectionPoint(iid, &other);
            other->Release();
            point_->Unadvise(cookie);
        }
    });
    deliverer.join();
    host.join();

    EXPECT_EQ(kDeliveries, steady.calls());
    point_->Unadvise(steadyCookie);
    EXPECT_EQ(0, steady.refs());
}

TEST(FirstUse, ThreadsThatAskAtOnceGetTheSameObjects) {
    constexpr int kThreads = 8;
    std::latch start(kThreads);
    std::vector<void*> factories(kThreads), containers(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            void* out = nullptr;
            const GUID& iid = i % 2 ? IID_conIConnectionPointContainer : IID_conIUnknown;
            EXPECT_EQ(S_OK, conDllGetClassObject(&CLSID_MtgXmlBridge, &iid, nullptr, &out));
            static_cast<conIUnknown*>(out)->Release();
            factories[i] = TriClassFactory();
            containers[i] = TriConnectionPointContainer();
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    for (int i = 1; i < kThreads; ++i) {
        EXPECT_EQ(factories[0], factories[i]);
        EXPECT_EQ(containers[0], containers[i]);
    }
}

} // namespace
