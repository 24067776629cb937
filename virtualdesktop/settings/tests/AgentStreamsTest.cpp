// The config store and the media-engine check on the real stream component,
// with the thin client's end in the test, and the config store's caches
// under threads.
#include "ConfigStore.h"
#include "QuintarInfo.h"

#include "SettingsTestSupport.h"

#include <LogCapture.h>
#include <vdi/ThinClient.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>

using settingstest::eventually;
using settingstest::kWait;
using vdi::ThinClient;
using namespace std::chrono_literals;

namespace {

// Copies a received block's bytes into a std::string, so the block can be compared with text or
// handed to ParseFromString.
std::string text(const vdi::Block& block) {
    return std::string(block.begin(), block.end());
}

// A 16-byte version record: three version numbers and a build number.
std::string record(uint32_t a, uint32_t b, uint32_t c, uint32_t build) {
    // Each of the four values goes out as four bytes, lowest byte first. record(1, 2, 3, 4567) is
    // therefore 16 bytes, and 4567 (0x11D7) ends it as D7 11 00 00.
    std::string out;
    for (uint32_t v : {a, b, c, build})
        for (int i = 0; i < 4; ++i)
            out += static_cast<char>(v >> (8 * i));
    return out;
}

// Polls through eventually() until one captured log text equals the given text exactly; a line
// with anything added does not match. Returns false once the wait runs out.
bool logged(const vdtest::LogCapture& log, const std::string& text) {
    return eventually([&] {
        for (const std::string& line : log.texts())
            if (line == text)
                return true;
        return false;
    });
}

// The agent's settings stream. The stream tells its observers that a thin
// client came after it already answers isAvailable(), so a store made in
// between would hear of it twice, the second time from the stream's thread
// at any later moment: announced() waits for the stream's own round.
class SettingsStream : private DovrelCommunication::IStreamObserver {
public:
    // CreateStream must return 0. The subscription is made only when a stream came back, so after
    // a failed create get() is null and the destructor does nothing.
    SettingsStream() {
        EXPECT_EQ(0, CreateStream(&stream_, "DovrelSettingsQ", 0, 0, 1));
        if (stream_)
            stream_->subscribe(this);
    }
    // Undoes the constructor in reverse order, unsubscribing before the stream is released, and
    // only when a stream was made.
    ~SettingsStream() {
        if (stream_) {
            stream_->unsubscribe(this);
            ReleaseStream(stream_);
        }
    }
    DovrelCommunication::IStream* get() const { return stream_; }
    // True once this object's own state callback has reported the stream available, not merely
    // once isAvailable() answers true. A ConfigStore made after this returns is therefore not told
    // of the same start a second time.
    bool announced() {
        return eventually([&] { return available_.load(); });
    }

private:
    // Keeps only the latest state. A later stop sets it back to false, but announced() is called
    // right after a connect.
    void OnStreamStateChange(DovrelCommunication::IStream*, bool available) override {
        available_ = available;
    }
    void OnStreamData(DovrelCommunication::IStream*, const void*, unsigned) override {}

    DovrelCommunication::IStream* stream_ = nullptr;
    // Atomic because the stream's thread writes it while the test thread reads it.
    std::atomic<bool> available_{false};
};

// The flag set to true is kept only in memory. After the restart the new store sends the
// credentials that the first store wrote to the file, and they carry head 0.
TEST(ConfigStoreOnTheStream, StoredCredentialsReachTheThinClientAfterARestartWithTheFlagFalse) {
    ThinClient thin("DovrelSettingsQ");
    {
        SettingsStream stream;
        ASSERT_EQ(ThinClient::Connect::Connected, thin.connect(kWait));
        ASSERT_TRUE(stream.announced());
        ConfigStore store(stream.get());
        store.whenStreamIsAvailable_SendFollowing_UCClientIsPreferredHeadValue(true);
        store.storeEmCredentails("alice", "pw", "10.0.0.1");
    }
    // Leaving the scope destroys the store and then the stream, so the thin client sees the
    // desktop end go away.
    ASSERT_TRUE(thin.waitDisconnected(kWait));
    // Storing credentials on a stream that is already up sends nothing; they only travel when a
    // stream starts.
    EXPECT_FALSE(thin.receive(0ms)) << "nothing was sent before the restart";

    // The agent starts again: a fresh stream, a new store.
    SettingsStream stream;
    ASSERT_EQ(ThinClient::Connect::Connected, thin.connect(kWait));
    ASSERT_TRUE(stream.announced());
    ConfigStore store(stream.get());
    // This store was made after announced(), so no start notice reaches it. The block that arrives
    // is the one it sends for a stream that already answers isAvailable().
    auto block = thin.receive(kWait);
    ASSERT_TRUE(block);
    DovsMessage envelope;
    ASSERT_TRUE(envelope.ParseFromString(text(*block)));
    EXPECT_EQ("head 0 credentials alice pw 10.0.0.1", settingstest::describe(envelope));

    // Reconnecting the thin client sends them again.
    thin.disconnect();
    // Waits until the agent side sees the drop, so the next connect is a fresh start and not lost
    // inside the old session.
    ASSERT_TRUE(eventually([&] { return !stream.get()->isAvailable(); }));
    ASSERT_EQ(ThinClient::Connect::Connected, thin.connect(kWait));
    block = thin.receive(kWait);
    ASSERT_TRUE(block);
    ASSERT_TRUE(envelope.ParseFromString(text(*block)));
    EXPECT_EQ("head 0 credentials alice pw 10.0.0.1", settingstest::describe(envelope));
}

// Each stream is pinged as its thin-client end connects. A 15-byte block and any block on the send
// stream are ignored, each with a log line. A longer block on the receive stream is decoded from
// its first 16 bytes only.
TEST(MediaEngineCheck, PingsEachStreamAsItComesUpAndTakesOnlyWholeRecordsFromTheReceiveStream) {
    vdtest::LogCapture log("dovrel_settings");
    quintar::QuintarInfo info;
    ThinClient rx("Quintar Info RX"), tx("Quintar Info TX");
    ASSERT_EQ(ThinClient::Connect::Connected, rx.connect(kWait));
    ASSERT_EQ(ThinClient::Connect::Connected, tx.connect(kWait));
    // The receive stream is made with side 1 and the send stream with side 0. The loop below
    // checks that both use media engine 1 and flags 1.
    EXPECT_EQ(1, rx.desktopEnd().side);
    EXPECT_EQ(0, tx.desktopEnd().side);
    for (ThinClient* end : {&rx, &tx}) {
        SCOPED_TRACE(end->name());
        EXPECT_EQ(1, end->desktopEnd().mediaEngine);
        EXPECT_EQ(1, end->desktopEnd().flags);
        auto ping = end->receive(kWait);
        ASSERT_TRUE(ping);
        EXPECT_EQ("ping", text(*ping));
    }

    // One byte short of a whole record, the nearest size that must still be refused.
    const std::string shortRecord = record(9, 9, 9, 9).substr(0, 15);
    ASSERT_EQ(0, rx.send(shortRecord.data(), shortRecord.size()));
    EXPECT_TRUE(logged(log, "QuintarInfo: ignoring a version record of 15 bytes (16 expected)"));
    const std::string onSend = record(8, 8, 8, 8);
    ASSERT_EQ(0, tx.send(onSend.data(), onSend.size()));
    EXPECT_TRUE(logged(log, "QuintarInfo: ignoring 16 bytes on the send stream"));
    // Neither refused block changed anything: the flag stays false and the record keeps its
    // default build of 0.
    EXPECT_FALSE(info.isInfoReceived());
    EXPECT_EQ(0u, info.versionRecord().build);

    // Extra bytes after the 16-byte record do not make the block fail.
    const std::string answer = record(1, 2, 3, 4567) + "trailing bytes are not read";
    ASSERT_EQ(0, rx.send(answer.data(), answer.size()));
    ASSERT_TRUE(eventually([&] { return info.isInfoReceived(); }));
    const auto v = info.versionRecord();
    EXPECT_EQ(1u, v.version[0]);
    EXPECT_EQ(2u, v.version[1]);
    EXPECT_EQ(3u, v.version[2]);
    EXPECT_EQ(4567u, v.build);

    // A stop of either stream clears the flag.
    tx.disconnect();
    EXPECT_TRUE(eventually([&] { return !info.isInfoReceived(); }));
    ASSERT_EQ(0, rx.send(answer.data(), answer.size()));
    ASSERT_TRUE(eventually([&] { return info.isInfoReceived(); }));
    rx.disconnect();
    EXPECT_TRUE(eventually([&] { return !info.isInfoReceived(); }));
}

// Taking "Quintar Info RX" first leaves the check without its receive stream. The send stream must
// still ping, and the flag must stay false.
TEST(MediaEngineCheck, WithoutTheReceiveStreamTheSendStreamStillPings) {
    DovrelCommunication::IStream* taken = nullptr;
    ASSERT_EQ(0, CreateStream(&taken, "Quintar Info RX", 1, 1, 1));
    {
        quintar::QuintarInfo info;
        ThinClient tx("Quintar Info TX");
        ASSERT_EQ(ThinClient::Connect::Connected, tx.connect(kWait));
        auto ping = tx.receive(kWait);
        ASSERT_TRUE(ping);
        EXPECT_EQ("ping", text(*ping));
        EXPECT_FALSE(info.isInfoReceived());
    }
    // Released only after the first check is destroyed. The second check below can then make the
    // receive stream, which shows the first one released what it made.
    ReleaseStream(taken);

    // The check gives its streams back: another can be made.
    quintar::QuintarInfo again;
    ThinClient rx("Quintar Info RX");
    ASSERT_EQ(ThinClient::Connect::Connected, rx.connect(kWait));
    // Any block will do here: the only one expected is the ping.
    EXPECT_TRUE(rx.receive(kWait));
}

// Four workers cache pairs, set the flag and store credentials while a toggler flips the stream on
// and off as fast as it can. No pair may be sent twice. Cached pairs can be replaced before a
// start, so not every pair appears.
TEST(ConfigStoreThreads, PairsFromManyWorkersAcrossStreamStartsAreEachSentAtMostOnce) {
    settingstest::FakeStream stream;
    ConfigStore store(&stream);
    constexpr int kWorkers = 4;
    constexpr int kPerWorker = 200;
    std::atomic<bool> done{false};
    // The toggler ends by setting the stream available, so it finishes up.
    std::thread toggler([&] {
        bool up = false;
        while (!done.load()) {
            up = !up;
            stream.setAvailable(up);
        }
        stream.setAvailable(true);
    });
    std::vector<std::thread> workers;
    for (int w = 0; w < kWorkers; ++w)
        workers.emplace_back([&, w] {
            for (int i = 0; i < kPerWorker; ++i) {
                const std::string id = std::to_string(w) + "-" + std::to_string(i);
                // Device names are unique per call ("w-i"), so any repeat among the sent messages
                // is a resend, not a repeated input.
                store.sendAuthenticationDataOrCacheForStreamAvailable("SEP" + id, "10.0." + id);
                // i % 2 converts to bool, so each worker alternates the flag between false and
                // true.
                store.whenStreamIsAvailable_SendFollowing_UCClientIsPreferredHeadValue(i % 2);
                // Credentials are stored at i = 0, 50, 100 and 150: four per worker and sixteen in
                // all.
                if (i % 50 == 0)
                    store.storeEmCredentails("user" + id, "pw", "t");
            }
        });
    for (auto& t : workers)
        t.join();
    done = true;
    toggler.join();

    std::set<std::string> pairs;
    int credentials = 0;
    // Only messages the stream took are looked at. A device name inserted a second time fails the
    // test with that name.
    for (const DovsMessage& m : stream.messages()) {
        if (m.has_authenticationinfo()) {
            EXPECT_TRUE(pairs.insert(m.authenticationinfo().devicename()).second)
                << m.authenticationinfo().devicename() << " sent twice";
        }
        credentials += m.has_emcredentials();
    }
    // Guards against a run where nothing went out at all, which would pass the at-most-once check
    // without testing anything.
    EXPECT_FALSE(pairs.empty());
    EXPECT_GT(credentials, 0);
}

} // namespace
