// The integration object under load: client threads report properties and
// authentication while the thin client connects and disconnects the send
// stream again and again, so dispatchers come and go under their posts.
// Every pair handed to a dispatcher reaches the settings agent, and the
// pair left stored goes to the next one.
#include "IntegrationSupport.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

using namespace vdtest;

namespace {

struct Report {
    std::string deviceName;
    std::string tftpAddress;
    int result = -1;
};

// The thin client's phases: each connect or disconnect starts one. The
// clients run a few rounds in each phase, and the next change comes while
// they are still at it.
class Phases {
public:
    // The next phase, once every client has started its rounds of this one.
    void next(int clients) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_ >= clients; });
        started_ = 0;
        ++phase_;
        changed_.notify_all();
    }
    void finish() {
        std::lock_guard lock(mutex_);
        finished_ = true;
        ++phase_;
        changed_.notify_all();
    }
    // Waits for a phase after `seen` and counts this client in; false once
    // the thin client is done.
    bool enter(int& seen) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return phase_ != seen; });
        seen = phase_;
        ++started_;
        changed_.notify_all();
        return !finished_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int phase_ = 0;
    int started_ = 0;
    bool finished_ = false;
};

TEST(IntegrationStress, ReportsWhileTheSendStreamComesAndGoes) {
    constexpr int kClients = 3;
    constexpr int kRoundsPerPhase = 3;
    constexpr int kToggles = 8;
    registerRecorder();
    HeldAgent agent; // one agent process for all the dispatchers
    ASSERT_TRUE(agent.holds());
    LogCapture log("DovrelCIntegration");
    Harness h;
    CKorvaneUcClientsDovrelCIntegration& o = *h.object;

    std::vector<std::vector<Report>> reports(kClients);
    Phases phases;
    std::vector<std::thread> clients;
    for (int t = 0; t < kClients; ++t) {
        clients.emplace_back([&, t] {
            int seen = 0, i = 0;
            while (phases.enter(seen)) {
                for (int r = 0; r < kRoundsPerPhase; ++r, ++i) {
                    const std::string n = std::to_string(t) + "." + std::to_string(i);
                    o._onAddressPropertyChanged("10.0." + n);
                    o._onSelectedPhoneDevicePropertyChanged("SEP" + n);
                    o._onHealthStatusPropertyChanged(i % 2 ? "OK" : "DEGRADED");
                    o._onVolumeChanged(i);
                    o._onLocalePropertyChanged("sv_SE");
                    o._onCurrentLocalePropertyChanged(i % 2 ? 1033 : 1036);
                    Report report{"SEP-" + n, "10.9." + n};
                    report.result =
                        o._onUserAuthenticationStatusChanged(report.deviceName, report.tftpAddress);
                    reports[t].push_back(report);
                    o._triggerDovrelSettingsDeviceMenu(t * 1000 + i);
                    if (i % 4 == 0)
                        o.sendCachedSettingsToDovrel(); // as on the thin client's start
                    o.kept();
                    o.isSendStreamAvailable();
                }
            }
        });
    }
    bool toggled = true;
    for (int n = 0; n < kToggles && toggled; ++n) {
        phases.next(n == 0 ? 0 : kClients);
        toggled = h.connect();
        phases.next(kClients);
        toggled = toggled && h.disconnect();
    }
    phases.next(kClients);
    phases.finish();
    for (std::thread& c : clients)
        c.join();
    ASSERT_TRUE(toggled);

    // The pair left stored (if any) goes to the next dispatcher.
    const CKorvaneUcClientsDovrelCIntegration::KeptValues left = o.kept();
    ASSERT_TRUE(h.connect());
    if (!left.authTftpAddress.empty()) {
        EXPECT_TRUE(waitForCall("onUserAuthenticationStatusChanged " + left.authDeviceName + "|" +
                                left.authTftpAddress));
    }
    EXPECT_TRUE(o.kept().authTftpAddress.empty());

    size_t handed = 0;
    for (const auto& client : reports)
        for (const Report& r : client) {
            EXPECT_TRUE(r.result == 0 || r.result == 6) << r.result;
            if (r.result != 0)
                continue;
            ++handed;
            EXPECT_TRUE(waitForCall("onUserAuthenticationStatusChanged " + r.deviceName + "|" +
                                    r.tftpAddress))
                << r.deviceName;
        }
    EXPECT_GT(handed, 0u);
    // Dispatchers are made under an in-process lock: no named mutex is left
    // open, one per availability.
    EXPECT_EQ(OpenMutexW(SYNCHRONIZE, FALSE,
                         L"Local\\KorvaneDovrelCIntegrationDovrelSettingsDispatcherMutex"),
              nullptr);
    // No post was lost to a queue that was not ready or a thread that went:
    // the only errors are sends while no thin client was connected.
    for (const std::string& line : errorLines(log))
        EXPECT_EQ(line.rfind("CKorvaneUcClientsDovrelCIntegration::SendMessage failed: ", 0), 0u)
            << line;
}

} // namespace
