// A bridge against the simulated Lync client, found through COM activation:
// a stand-in Lync process, Lync's value "UpAndRunning" 2, a directory with
// the user and one contact (Anna, in the group "Team"), and counting sign-in,
// sign-out and shut-down observers. start() lets the watcher find Lync.
#pragma once

#include "BridgeTestSupport.h"
#include "Utils.h"

#include <FennicLogControl.h>
#include <LyncBridge/ILyncModelHandler.h>
#include <lync/LyncSimulator.h>

#include <gtest/gtest.h>

#include <mutex>
#include <tuple>
#include <vector>

// Registers the simulated client as UCOfficeIntegration's server.
extern "C" HRESULT DllRegisterServer();

namespace bridgetest {

using namespace LyncBridge;
using lyncsim::Control;

// Every contact-presence observer call.
struct PresenceLog {
    std::mutex mutex;
    std::vector<std::tuple<std::wstring, int, std::wstring>> calls;
    std::shared_ptr<PresenceObserver> function = std::make_shared<PresenceObserver>(
        [this](const std::wstring& uri, FennicUnified::PresenceStateEnum::PresenceState state,
               const std::wstring& activity, unsigned int) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(uri, state, activity);
        });
    size_t size() {
        std::lock_guard<std::mutex> lock(mutex);
        return calls.size();
    }
    int count(const std::wstring& uri, int state) {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& [u, s, a] : calls)
            n += u == uri && s == state;
        return n;
    }
};

inline const wchar_t kAnna[] = L"sip:anna@example.com";

class LyncLifecycle : public ::testing::Test {
public:
    void SetUp() override {
        CompatWin32_SetTimeScale(bridgetest::kTimeScale);
        ASSERT_EQ(DllRegisterServer(), S_OK);
        lync = bridgetest::runProgramNamed("lync");
        ASSERT_TRUE(eventually([] { return isProcessRunning("lync.exe"); }));
        Control::Reset();
        Control::SetSelf(L"sip:me@example.com");
        lyncsim::ContactSpec anna;
        anna.uri = kAnna;
        anna.availability = 3500;
        anna.activity = L"Available";
        anna.phones[42] = L"+1 (555) 123-4567";
        Control::AddContact(anna);
        Control::AddGroup(L"Team", {kAnna});
        bridgetest::setUpAndRunning(2);
        handler = GetLyncModelHandler();
        handler->SetSignInHandler(signIn.function);
        handler->SetSignOutHandler(signOut.function);
        handler->SetShutDownHandler(shutDown.function);
    }
    void TearDown() override { Control::WaitForEvents(); }

    // Lets the watcher find Lync in the given client state.
    void start(LONG clientState) {
        Control::SetClientState(clientState);
        handler->Init();
    }
    // Lync signed in and the bridge fully initialised.
    void startSignedIn() {
        start(3);
        ASSERT_TRUE(eventually([&] { return signIn.calls == 1; }));
    }
    size_t lines(const char* text) { return capture.find(text).size(); }

    fenniclogger::FennicLogCapture capture;
    win32testing::Process lync;
    ILyncModelHandler* handler = nullptr;
    CountingObserver signIn, signOut, shutDown;
};

} // namespace bridgetest
