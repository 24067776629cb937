// The integration object's sends with a thin client that does not take
// them: a send in flight at shutdown keeps the send stream until it
// returns, a thin client that stops reading holds up no call of the client,
// and what was queued meanwhile arrives in order, each message either
// received or logged as failed.
#include "DovrelIntegration.h"
#include "IntegrationSupport.h"
#include "SendQueue.h"

#include <vdi/control.h>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <thread>

using namespace vdtest;
namespace vc = KorvaneUCClientsVC;

namespace {

// Short, so that a thin client that stops reading costs the tests little.
constexpr DWORD kSendTimeoutMs = 1000;
// One send time-out, and a generous margin for a loaded machine.
constexpr auto kCallBound = std::chrono::milliseconds(kSendTimeoutMs) + 4s;

const std::string kSendLine = "CKorvaneUcClientsDovrelCIntegration::SendMessage( ";
const std::string kFailedLine = "CKorvaneUcClientsDovrelCIntegration::SendMessage failed: ";

size_t linesStartingWith(const LogCapture& log, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& text : log.texts())
        n += text.rfind(prefix, 0) == 0;
    return n;
}

// The sends that failed with an error number (not the ones left out).
size_t failedSends(const LogCapture& log) {
    size_t n = 0;
    for (const std::string& text : log.texts())
        n += text.rfind(kFailedLine, 0) == 0 && text.size() > kFailedLine.size() &&
             std::isdigit(static_cast<unsigned char>(text[kFailedLine.size()])) &&
             text.find(' ', kFailedLine.size()) == std::string::npos;
    return n;
}

std::string startedBlock() {
    vc::DovrelCMessage message;
    message.set_type(vc::CONFIGURATION);
    message.mutable_configuration()->set_type(vc::DOVREL_STARTED);
    return message.SerializeAsString();
}

const std::string kFiller(8192, 'f');

// Stops `thin` reading, then sends kFiller with `send`, each time once the
// one before was sent, until one has timed out: the connection's buffers
// are full, and every later send waits the whole send time-out. The number
// of messages sent; 0 when none timed out.
size_t stopReadingUntilSendsTimeOut(vdi::ThinClient& thin, const LogCapture& log,
                                    const std::function<void(const std::string&)>& send) {
    thin.setReading(false);
    const std::string sent = kSendLine + "MUTE_RINGTONES";
    const size_t before = linesStartingWith(log, sent);
    for (size_t n = 1; n <= 2000; ++n) {
        send(kFiller);
        if (!eventually([&] { return linesStartingWith(log, sent) >= before + n; }))
            return 0;
        if (linesStartingWith(log, kFailedLine + std::to_string(ERROR_TIMEOUT)) > 0)
            return n;
    }
    return 0;
}

// Holds the sends on a stream while it lives.
class HeldSends {
public:
    explicit HeldSends(const char* stream) { CompatVdi_HoldSends(stream); }
    ~HeldSends() { CompatVdi_ReleaseSends(); }
    HeldSends(const HeldSends&) = delete;
    HeldSends& operator=(const HeldSends&) = delete;
};

TEST(SendQueue, AtShutdownTheSendStreamStaysUntilTheSendInFlightReturns) {
    registerRecorder();
    Harness h;
    ASSERT_TRUE(h.connect());
    vdi::ThinClient receiving("DovrelQ");
    ASSERT_EQ(receiving.connect(kWait), vdi::ThinClient::Connect::Connected);
    h.object->_onAddressPropertyChanged("10.0.0.1");
    h.object->_onSelectedPhoneDevicePropertyChanged("SEP1");
    h.messagesSoFar();

    // The thin client announces its start; the replay's first send is held
    // while the object is deleted.
    HeldSends held("DovrelcLibQ");
    const std::string started = startedBlock();
    ASSERT_EQ(receiving.send(started.data(), started.size()), 0);
    ASSERT_TRUE(eventually([] { return CompatVdi_HeldSends() == 1; }));
    std::thread shutdown([&] { h.object.reset(); });

    // The receive stream goes at once; the send stream is not given back
    // while its send runs.
    EXPECT_TRUE(receiving.waitDisconnected(kWait));
    EXPECT_TRUE(h.thin.isConnected());
    CompatVdi_ReleaseSends();
    shutdown.join();

    // The held message and the rest of the replay went out before it.
    std::vector<std::string> received;
    while (auto block = h.thin.receive(received.size() < 2 ? kWait : 0s)) {
        vc::DovrelCMessage message;
        message.ParseFromArray(block->data(), static_cast<int>(block->size()));
        received.push_back(message.ShortDebugString());
    }
    EXPECT_EQ(received,
              (std::vector<std::string>{
                  R"(type: CONFIGURATION configuration { type: TARNEL value: "10.0.0.1" })",
                  R"(type: CONFIGURATION configuration { type: DEVICENAME value: "SEP1" })"}));
    EXPECT_TRUE(h.thin.waitDisconnected(kWait));
}

TEST(SendQueue, AThinClientThatStopsReadingHoldsUpNoCallOfTheClient) {
    // No settings agent: the dispatcher ends at once and keeps no thread
    // for the shutdown to wait for.
    unregisterSettingsClass();
    CompatVdi_SetSendTimeout(kSendTimeoutMs);
    LogCapture log("DovrelCIntegration");
    const DovrelCHandle handle = GetDovrelCHandle();
    ASSERT_NE(handle, nullptr);
    AvailabilityObserver observer;
    addDovrelObserver(handle, &observer);
    vdi::ThinClient thin("DovrelcLibQ");
    ASSERT_EQ(thin.connect(kWait), vdi::ThinClient::Connect::Connected);
    ASSERT_TRUE(observer.waitFor(1, true));
    vdi::ThinClient receiving("DovrelQ");
    ASSERT_EQ(receiving.connect(kWait), vdi::ThinClient::Connect::Connected);

    // Seven values for each replay.
    onAddressPropertyChanged(handle, "10.0.0.1");
    onSelectedPhoneDevicePropertyChanged(handle, "SEP1");
    onCertificateEventSafe(handle, "cert", 4);
    onSrtpEventSafe(handle, "inline:abc", 10, "k", 1);
    onLocalePropertyChanged(handle, "sv_SE");
    onMediaStartOptionPropertyChanged(handle, "audio");
    onUcClientStartUp(handle, "Pellum", "9.1.2");

    ASSERT_GT(
        stopReadingUntilSendsTimeOut(
            thin, log, [&](const std::string& text) { onMuteRingtoneSafe(handle, text.c_str()); }),
        0u);
    // Two start announcements: fourteen messages that each wait the whole
    // send time-out.
    const std::string started = startedBlock();
    ASSERT_EQ(receiving.send(started.data(), started.size()), 0);
    ASSERT_EQ(receiving.send(started.data(), started.size()), 0);
    ASSERT_TRUE(eventually([&] { return hasLine(log, "Sending Cached Info "); }));

    const std::string bytes = "data";
    bool available = false;
    const struct {
        const char* name;
        std::function<int()> call;
    } calls[] = {
        {"onAddressPropertyChanged", [&] { return onAddressPropertyChanged(handle, "10.0.0.2"); }},
        {"onAddressPropertyChanged, empty", [&] { return onAddressPropertyChanged(handle, ""); }},
        {"onSelectedPhoneDevicePropertyChanged",
         [&] { return onSelectedPhoneDevicePropertyChanged(handle, "SEP2"); }},
        {"onHealthStatusPropertyChanged",
         [&] { return onHealthStatusPropertyChanged(handle, "OK"); }},
        {"onMediaStartOptionPropertyChanged",
         [&] { return onMediaStartOptionPropertyChanged(handle, "video"); }},
        {"onLogLevelPropertyChanged", [&] { return onLogLevelPropertyChanged(handle, "DEBUG"); }},
        {"onLocalePropertyChanged", [&] { return onLocalePropertyChanged(handle, "fr_FR"); }},
        {"onCurrentLocalePropertyChanged",
         [&] { return onCurrentLocalePropertyChanged(handle, 1033); }},
        {"onUcClientStartUp", [&] { return onUcClientStartUp(handle, "Pellum", "9.1.3"); }},
        {"onUserAuthenticationStatusChanged",
         [&] { return onUserAuthenticationStatusChanged(handle, "SEP2", "10.0.0.2"); }},
        {"onVolumeChanged", [&] { return onVolumeChanged(handle, 7); }},
        {"triggerTestAudioSound", [&] { return triggerTestAudioSound(handle); }},
        {"triggerDovrelSettingsDeviceMenu",
         [&] { return triggerDovrelSettingsDeviceMenu(handle, 42); }},
        {"isSendIStreamAvailable", [&] { return isSendIStreamAvailable(handle, &available); }},
        {"onSrtpEvent", [&] { return onSrtpEvent(handle, "inline:def", "k2"); }},
        {"onSrtpEventSafe", [&] { return onSrtpEventSafe(handle, "inline:ghi", 10, "k3", 2); }},
        {"onCertificateEvent", [&] { return onCertificateEvent(handle, bytes); }},
        {"onCertificateEventSafe", [&] { return onCertificateEventSafe(handle, "cert2", 5); }},
        {"onRingtoneChange", [&] { return onRingtoneChange(handle, bytes); }},
        {"onRingtoneChangeSafe", [&] { return onRingtoneChangeSafe(handle, "chime"); }},
        {"onMuteRingtone", [&] { return onMuteRingtone(handle, bytes); }},
        {"onMuteRingtoneSafe", [&] { return onMuteRingtoneSafe(handle, "true"); }},
        {"onDNDStateChange", [&] { return onDNDStateChange(handle, bytes); }},
        {"onDNDStateChangeSafe", [&] { return onDNDStateChangeSafe(handle, "on"); }},
    };
    for (const auto& c : calls) {
        SCOPED_TRACE(c.name);
        const auto begin = std::chrono::steady_clock::now();
        c.call();
        EXPECT_LT(std::chrono::steady_clock::now() - begin, kCallBound);
    }
    // The shutdown waits for the send in flight alone; what is still queued
    // is dropped once that send failed.
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(ShutdownDovrelC(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, kCallBound);
    EXPECT_EQ(linesStartingWith(log, kFailedLine) - failedSends(log), 1u); // the drop
    CompatVdi_SetSendTimeout(0);
}

TEST(SendQueue, AFullQueueLeavesOutTheNewestAndTheRestArrivesInOrder) {
    registerRecorder();
    CompatVdi_SetSendTimeout(kSendTimeoutMs);
    LogCapture log("DovrelCIntegration");
    Harness h;
    ASSERT_TRUE(h.connect());
    const size_t filled = stopReadingUntilSendsTimeOut(
        h.thin, log, [&](const std::string& text) { h.object->_onMuteRingtonesEvent(text); });
    ASSERT_GT(filled, 0u);

    // Twice what the queue holds, while its thread waits on the thin client.
    const int calls = static_cast<int>(2 * SendQueue::kCapacity);
    for (int level = 0; level < calls; ++level)
        h.object->_onVolumeChanged(level);
    const size_t leftOut = linesStartingWith(log, kFailedLine + "send queue full");
    EXPECT_GE(leftOut, SendQueue::kCapacity / 2);
    const size_t queued = static_cast<size_t>(calls) - leftOut;

    // Reading again, the thin client gets the queued messages in the order
    // of the calls (the marker goes once the queue has room); each message
    // that it does not get failed in the log.
    h.thin.setReading(true);
    ASSERT_TRUE(eventually(
        [&] { return linesStartingWith(log, kSendLine + "CONFIGURATION VOLUME") == queued; }));
    std::vector<int> levels;
    size_t fillers = 0;
    for (const std::string& text : h.messagesSoFar()) {
        vc::DovrelCMessage message;
        ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message)) << text;
        if (message.configuration().type() == vc::VOLUME)
            levels.push_back(message.configuration().volume().volumelevel());
        else
            fillers += message.muteringtones() == kFiller;
    }
    EXPECT_TRUE(std::is_sorted(levels.begin(), levels.end()));
    EXPECT_EQ(std::adjacent_find(levels.begin(), levels.end()), levels.end());
    EXPECT_EQ(levels.size() + fillers + failedSends(log), queued + filled);
    CompatVdi_SetSendTimeout(0);
}

} // namespace
