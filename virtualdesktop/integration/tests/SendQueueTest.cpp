// The integration object's sends with a thin client that is slow to take
// them or takes none: a thin client that reads gets every message of a
// burst, in order; a send in flight at shutdown keeps the send stream until
// it returns; a thin client that stops reading holds up no call of the
// client longer than one send time-out, and what was queued meanwhile
// arrives in order, each message either received or logged as failed.
#include "DovrelIntegration.h"
#include "IntegrationSupport.h"
#include "SendQueue.h"

#include <vdi/control.h>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <mutex>
#include <thread>

using namespace vdtest;
namespace vc = KorvaneUCClientsVC;

namespace {

// Short, so that a thin client that stops reading costs the tests little.
constexpr DWORD kSendTimeoutMs = 1000;
// One send time-out, and a generous margin for a loaded machine.
constexpr auto kCallBound = std::chrono::milliseconds(kSendTimeoutMs) + 4s;
// The longest a call waits for room in the send queue, and the same margin.
constexpr auto kRoomBound = SendQueue::kSendTimeout + 4s;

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

// The thin client's end of the send stream as a thin client that takes a
// few milliseconds over each block it gets: while it is busy it reads
// nothing, so once the connection's buffers are full every send waits for
// it. Set on the thin client before it connects; the blocks it got outlive
// the test's own objects (the reader thread may still be in a block).
class SlowReader {
public:
    static constexpr auto kPerBlock = std::chrono::milliseconds(2);

    explicit SlowReader(vdi::ThinClient& thin) : state_(std::make_shared<State>()) {
        thin.setHandler([state = state_](const uint8_t* data, size_t size) {
            vc::DovrelCMessage message;
            std::string text = message.ParseFromArray(data, static_cast<int>(size))
                                   ? message.ShortDebugString()
                                   : "(not a message)";
            {
                std::lock_guard lock(state->mutex);
                state->received.push_back(std::move(text));
            }
            state->changed.notify_all();
            std::this_thread::sleep_for(kPerBlock);
        });
    }

    // The blocks received so far, once there are at least `count` (or the
    // wait gave up).
    std::vector<std::string> waitFor(size_t count) {
        std::unique_lock lock(state_->mutex);
        state_->changed.wait_for(lock, 2 * kWait, [&] { return state_->received.size() >= count; });
        return state_->received;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::string> received;
    };
    std::shared_ptr<State> state_;
};

std::string volumeText(int level) {
    return "type: CONFIGURATION configuration { type: VOLUME volume { volumeType: CALL "
           "volumeLevel: " +
           std::to_string(level) + " } }";
}

std::string addressText(const std::string& address) {
    return R"(type: CONFIGURATION configuration { type: TARNEL value: ")" + address + R"(" })";
}

// Where `received` first differs from `expected` ("" when it does not), in
// a few words rather than a thousand lines.
std::string firstDifference(const std::vector<std::string>& received,
                            const std::vector<std::string>& expected) {
    const auto [r, e] =
        std::mismatch(received.begin(), received.end(), expected.begin(), expected.end());
    if (r == received.end() && e == expected.end())
        return "";
    return std::to_string(received.size()) + " received of " + std::to_string(expected.size()) +
           "; at " + std::to_string(r - received.begin()) + ": " +
           (r == received.end() ? "(nothing)" : *r) + " instead of " +
           (e == expected.end() ? "(nothing)" : *e);
}

TEST(SendQueue, WhileTheThinClientReadsEveryMessageOfABurstArrivesInOrder) {
    // No settings agent: nothing but the burst goes to the thin client.
    unregisterSettingsClass();
    const struct {
        const char* what;
        std::function<void(CKorvaneUcClientsDovrelCIntegration&)> burst;
        std::vector<std::string> expected;
        std::string keptAddress;
    } cases[] = {
        {
            .what = "1,000 volume changes, then a test sound",
            .burst =
                [](CKorvaneUcClientsDovrelCIntegration& object) {
                    for (int level = 1; level <= 1000; ++level)
                        EXPECT_EQ(object._onVolumeChanged(level), 0);
                    EXPECT_EQ(object._triggerTestAudioSound(), 0);
                },
            .expected =
                [] {
                    std::vector<std::string> texts;
                    for (int level = 1; level <= 1000; ++level)
                        texts.push_back(volumeText(level));
                    texts.push_back("type: TEST_AUDIO");
                    return texts;
                }(),
            .keptAddress = "",
        },
        {
            .what = "200 address changes",
            .burst =
                [](CKorvaneUcClientsDovrelCIntegration& object) {
                    for (int n = 1; n <= 200; ++n)
                        EXPECT_EQ(object._onAddressPropertyChanged("10.1.0." + std::to_string(n)),
                                  0);
                },
            .expected =
                [] {
                    std::vector<std::string> texts;
                    for (int n = 1; n <= 200; ++n)
                        texts.push_back(addressText("10.1.0." + std::to_string(n)));
                    return texts;
                }(),
            .keptAddress = "10.1.0.200",
        },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture log("DovrelCIntegration");
        Harness h;
        SlowReader reader(h.thin);
        ASSERT_TRUE(h.connect());

        c.burst(*h.object);
        EXPECT_EQ(firstDifference(reader.waitFor(c.expected.size()), c.expected), "");
        EXPECT_EQ(h.object->kept().address, c.keptAddress);
        EXPECT_EQ(linesStartingWith(log, kFailedLine), 0u);
    }
}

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

TEST(SendQueue, AFullQueueHoldsNoCallLongerThanOneSendTimeOutAndTheRestArrivesInOrder) {
    unregisterSettingsClass();
    LogCapture log("DovrelCIntegration");
    Harness h;
    ASSERT_TRUE(h.connect());
    h.object->_onAddressPropertyChanged("10.1.0.1");
    EXPECT_EQ(h.messagesSoFar(), std::vector<std::string>{addressText("10.1.0.1")});
    const std::string addresses[] = {"10.1.0.2", "10.1.0.3", "10.1.0.4"};
    std::vector<std::string> expected;
    {
        // A thin client that takes nothing: the send in flight does not
        // return, and the queue fills behind it.
        HeldSends held("DovrelcLibQ");
        h.object->_onVolumeChanged(0);
        ASSERT_TRUE(eventually([] { return CompatVdi_HeldSends() == 1; }));
        for (int level = 1; level <= static_cast<int>(SendQueue::kCapacity); ++level)
            h.object->_onVolumeChanged(level);
        for (int level = 0; level <= static_cast<int>(SendQueue::kCapacity); ++level)
            expected.push_back(volumeText(level));
        EXPECT_EQ(linesStartingWith(log, kFailedLine), 0u);

        // Three clients change the address at once: each call waits for
        // room, the later ones also for the send order, and none longer than
        // one send time-out; then each counts as a failed send, its value
        // kept.
        std::vector<std::thread> clients;
        std::vector<std::chrono::steady_clock::duration> took(std::size(addresses));
        for (size_t i = 0; i < std::size(addresses); ++i)
            clients.emplace_back([&, i] {
                const auto begin = std::chrono::steady_clock::now();
                EXPECT_EQ(h.object->_onAddressPropertyChanged(addresses[i]), 0);
                took[i] = std::chrono::steady_clock::now() - begin;
            });
        for (std::thread& client : clients)
            client.join();
        for (size_t i = 0; i < std::size(addresses); ++i) {
            SCOPED_TRACE(addresses[i]);
            EXPECT_LT(took[i], kRoomBound);
        }
        EXPECT_EQ(linesStartingWith(log, kFailedLine + "send queue full"), std::size(addresses));
    }
    // Taking blocks again, the thin client gets what was queued, in the
    // order of the calls, and the next replay brings the kept address.
    const std::string kept = h.object->kept().address;
    EXPECT_NE(kept, "10.1.0.1");
    h.object->sendCachedSettingsToDovrel();
    expected.push_back(addressText(kept));
    EXPECT_EQ(firstDifference(h.messagesSoFar(), expected), "");
    EXPECT_EQ(linesStartingWith(log, kFailedLine), std::size(addresses));
}

TEST(SendQueue, APushWaitingForRoomFailsOnceTheShutdownBegins) {
    const struct {
        const char* what;
        std::function<void(SendQueue&)> begin;
    } cases[] = {
        {"endWaits", [](SendQueue& queue) { queue.endWaits(); }},
        {"stop", [](SendQueue& queue) { queue.stop(); }},
    };
    const auto message = [] { return SendQueue::Message{std::vector<unsigned char>(16), "TEST"}; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        DovrelCommunication::IStream* stream = nullptr;
        ASSERT_EQ(CreateStream(&stream, "SendQueueWaits", 0, 0, 1), 0);
        std::unique_ptr<SendQueue> queue = SendQueue::start(stream);
        ASSERT_TRUE(queue);
        // Far beyond the test: only the shutdown ends this push's wait.
        const auto never = std::chrono::steady_clock::now() + 2 * kWait;
        CompatVdi_HoldSends("SendQueueWaits");
        EXPECT_TRUE(queue->push(message(), never));
        EXPECT_TRUE(eventually([] { return CompatVdi_HeldSends() == 1; }));
        for (size_t n = 0; n < SendQueue::kCapacity; ++n)
            EXPECT_TRUE(queue->push(message(), never));

        std::atomic<bool> pushing{false};
        auto waiting = std::async(std::launch::async, [&] {
            pushing = true;
            return queue->push(message(), never);
        });
        EXPECT_TRUE(eventually([&] { return pushing.load(); }));
        std::thread shutdown([&] { c.begin(*queue); });
        EXPECT_EQ(waiting.wait_for(kWait), std::future_status::ready);
        EXPECT_FALSE(waiting.get());
        // From now on a push that finds the queue full fails at once.
        EXPECT_FALSE(queue->push(message(), never));

        CompatVdi_ReleaseSends();
        shutdown.join();
        queue->stop();
        queue.reset();
        ReleaseStream(stream);
    }
}

} // namespace
