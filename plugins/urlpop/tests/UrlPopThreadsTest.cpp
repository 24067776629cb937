// The browser pop with its notifications on several framework threads while
// the user-interface thread signs in again (a new browser manager each
// time) or lets go of the plugin.
#include "UrlPopRig.h"

#include <exdisp.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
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

// Internet Explorer's class object while the browser is slow to come up:
// it says when it is asked for a browser and makes none (E_FAIL) once the
// test lets it go on.
class SlowBrowserFactory : public IClassFactory {
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        if (riid != IID_IUnknown && riid != IID_IClassFactory) {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID, void** out) override {
        *out = nullptr;
        asked.set_value();
        going.wait_for(std::chrono::seconds(120));
        return E_FAIL;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }

    std::promise<void> asked;
    std::promise<void> goOn;
    std::shared_future<void> going = goOn.get_future().share();
};

// While a pop waits for the browser, the user-interface thread signs in
// again and another call's notification is handled: neither waits for the
// browser.
TEST(UrlPopPluginThreads, APopInProgressHoldsUpNeitherSignInNorOtherCalls) {
    ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED)));
    SlowBrowserFactory browser;
    auto asked = browser.asked.get_future();
    DWORD cookie = 0;
    ASSERT_EQ(CoRegisterClassObject(CLSID_InternetExplorer, &browser, CLSCTX_INPROC_SERVER,
                                    REGCLS_MULTIPLEUSE, &cookie),
              S_OK);
    {
        Rig rig;
        rig.signIn();
        std::thread popping([&] { rig.call(Received, {RingIn, Connected}); });
        ASSERT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);

        std::promise<void> signedIn;
        auto signIn = signedIn.get_future();
        std::thread ui([&] {
            rig.plugin->loggedIn();
            signedIn.set_value();
        });
        const bool signInWentOn =
            signIn.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
        bool otherHandled = false;
        if (signInWentOn) {
            auto other = rig.call(Received, {RingIn, Hold});
            otherHandled = rig.plugin->isHandledCall(other);
        }
        browser.goOn.set_value();
        popping.join();
        ui.join();
        EXPECT_TRUE(signInWentOn);
        EXPECT_TRUE(otherHandled);
    }
    CoRevokeClassObject(cookie);
    CoUninitialize();
}

} // namespace
