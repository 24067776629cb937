// The browser pop with its notifications on several framework threads while
// the user-interface thread signs in again (a new browser manager each
// time) or lets go of the plugin.
#include "UrlPopRig.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <utility>
#include <vector>

using namespace urlpoptest;

namespace {

TEST(UrlPopPluginThreads, CallsPopOnceEachWhileSignInsReplaceTheManager) {
    constexpr int kThreads = 3;
    constexpr int kCalls = 4;
    Rig rig(L"Navigate");
    rig.signIn();
    std::atomic<bool> done{false};
    std::latch started(kThreads + 1);
    std::thread ui([&] {
        started.arrive_and_wait();
        while (!done)
            rig.plugin->loggedIn();
    });
    std::vector<std::thread> framework;
    for (int t = 0; t < kThreads; ++t) {
        framework.emplace_back([&] {
            started.arrive_and_wait();
            for (int i = 0; i < kCalls; ++i) {
                auto call = rig.call(Received, {RingIn, Connected}, annLee());
                call->getParticipants()[0]->fireChanged();
                call->setCallState(Hold);
                call->setCallState(Connected);
                rig.telephony->endConversation(call);
            }
        });
    }
    for (auto& thread : framework)
        thread.join();
    done = true;
    ui.join();
    EXPECT_EQ(Rig::navigations().size(), size_t(kThreads * kCalls));
}

TEST(UrlPopPluginThreads, ACallConnectedOnTwoThreadsAtOncePopsOnce) {
    Rig rig;
    rig.signIn();
    constexpr int kCalls = 8;
    for (int i = 0; i < kCalls; ++i) {
        auto call = rig.call(Received, {RingIn});
        std::latch start(2);
        auto connect = [&] {
            start.arrive_and_wait();
            call->setCallState(Connected);
        };
        std::thread first(connect), second(connect);
        first.join();
        second.join();
    }
    EXPECT_EQ(Rig::navigations().size(), size_t(kCalls));
}

TEST(UrlPopPluginThreads, ThePluginMayGoWhileCallsAreNotified) {
    Rig rig;
    rig.signIn();
    std::atomic<bool> done{false};
    std::latch popped(1);
    std::thread framework([&] {
        bool first = true;
        while (!done) {
            rig.call(Received, {RingIn, Connected});
            if (std::exchange(first, false))
                popped.count_down();
        }
    });
    popped.wait();
    UrlPopPlugin* gone = std::exchange(rig.plugin, new UrlPopPlugin);
    gone->Release();
    const size_t pops = Rig::navigations().size();
    rig.call(Received, {RingIn, Connected});
    done = true;
    framework.join();
    // A pop running when the plugin went was finished first; none came after.
    EXPECT_EQ(Rig::navigations().size(), pops);
    EXPECT_GE(pops, 1u);
}

} // namespace
