// Sign-outs and sign-ins from Lync's event threads racing the staged
// initialisation, presence events and operations from several callers.
// Built for ThreadSanitizer; the end state shows the model consistent.
#include "BridgeTestSupport.h"
#include "Utils.h"

#include <LyncBridge/ILyncModelHandler.h>
#include <lync/LyncSimulator.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

extern "C" HRESULT DllRegisterServer();

namespace {

using namespace LyncBridge;
using bridgetest::eventually;
using lyncsim::Control;

TEST(BridgeStress, SignOutsRaceInitialisationAndOperations) {
    CompatWin32_SetTimeScale(bridgetest::kTimeScale);
    ASSERT_EQ(DllRegisterServer(), S_OK);
    win32testing::Process lync = bridgetest::runProgramNamed("lync");
    ASSERT_TRUE(eventually([] { return isProcessRunning("lync.exe"); }));
    Control::Reset();
    Control::SetEventThreads(4);
    Control::SetSelf(L"sip:me@example.com");
    for (int i = 0; i < 5; ++i) {
        lyncsim::ContactSpec contact;
        contact.uri = L"sip:c" + std::to_wstring(i) + L"@example.com";
        contact.availability = 3500;
        contact.phones[40] = L"+1 555 010 000" + std::to_wstring(i);
        Control::AddContact(contact);
    }
    Control::SetClientState(3);
    bridgetest::setUpAndRunning(2);

    ILyncModelHandler* handler = GetLyncModelHandler();
    bridgetest::CountingObserver signIn;
    handler->SetSignInHandler(signIn.function);
    auto presence = std::make_shared<PresenceObserver>(
        [](const std::wstring&, FennicUnified::PresenceStateEnum::PresenceState,
           const std::wstring&, unsigned int) {});
    handler->RegisterForPresenceEvents(presence);
    handler->Init();
    ASSERT_TRUE(eventually([&] { return signIn.calls >= 1; }));

    std::atomic<bool> stop{false};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int i = 0; !stop; ++i) {
                const std::wstring uri = L"c" + std::to_wstring((t + i) % 5) + L"@example.com";
                handler->IsSignedIn();
                handler->GetContact(uri);
                handler->GetContactNumber(uri);
                handler->GetSelfPresence();
                handler->StartWatching(uri);
                handler->EnqueueForPresenceWatching(uri);
                if (i % 7 == 0)
                    handler->StopWatching(uri);
            }
        });
    std::thread presenceChanges([&] {
        for (int i = 0; !stop; ++i)
            Control::SetPresence(L"sip:c" + std::to_wstring(i % 5) + L"@example.com",
                                 i % 2 ? 6500 : 3500, L"x");
    });
    for (int i = 0; i < 30; ++i) {
        Control::SignOut();
        Control::SignIn();
    }
    stop = true;
    for (auto& caller : callers)
        caller.join();
    presenceChanges.join();
    Control::WaitForEvents();

    // Whatever order the events ran in, one more sign-in leaves the model
    // signed in and answering.
    Control::SignIn();
    Control::WaitForEvents();
    ASSERT_TRUE(eventually([&] { return handler->IsSignedIn(); }));
    EXPECT_EQ(handler->GetSelfContactUri(), L"sip:me@example.com");
    ASSERT_NE(handler->GetContactNumber(L"c1@example.com"), nullptr);
    EXPECT_EQ(handler->GetContactNumber(L"c1@example.com")->size(), 1u);
    Control::WaitForEvents();
}

} // namespace
