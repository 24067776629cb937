// The stream component under threads: several senders on each end of one
// stream, and observers that come and go while blocks are delivered.
#include "vdi_test_support.h"

#include <vdi/ThinClient.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>

using namespace vditest;
using vdi::ThinClient;

namespace {

constexpr int kDesktopSenders = 4;
constexpr int kThinSenders = 2;
constexpr int kPerSender = 300;

// A block of sender `who`, number `seq`: both in its first bytes, then a
// pattern that depends on them; its size varies from 8 to about 3000.
Bytes blockOf(int who, int seq) {
    size_t size = 8 + static_cast<size_t>((seq * 37 + who * 11) % 3000);
    Bytes b(size);
    std::memcpy(b.data(), &who, 4);
    std::memcpy(b.data() + 4, &seq, 4);
    for (size_t i = 8; i < size; ++i)
        b[i] = static_cast<uint8_t>(who * 31 + seq + i);
    return b;
}

// Checks that `blocks` hold every block of `senders` senders, each whole and
// each sender's in order: "" or what is wrong.
std::string checkBlocks(const std::vector<Bytes>& blocks, int senders) {
    std::map<int, int> next;
    for (const Bytes& b : blocks) {
        if (b.size() < 8)
            return "short block";
        int who, seq;
        std::memcpy(&who, b.data(), 4);
        std::memcpy(&seq, b.data() + 4, 4);
        if (who < 0 || who >= senders || seq != next[who]++)
            return "out of order: sender " + std::to_string(who) + " block " + std::to_string(seq);
        if (b != blockOf(who, seq))
            return "damaged block";
    }
    if (blocks.size() != static_cast<size_t>(senders * kPerSender))
        return "blocks missing";
    return "";
}

// The thin client: sends from two threads while it takes the desktop's
// blocks, then checks them; says "done" when all is well.
WIN32_TEST_CHILD(crossTraffic) {
    ThinClient client(args[0]);
    if (client.connect(kWait) != ThinClient::Connect::Connected)
        return 10;
    std::atomic<int> failures{0};
    std::vector<std::thread> senders;
    for (int who = 0; who < kThinSenders; ++who)
        senders.emplace_back([&, who] {
            for (int seq = 0; seq < kPerSender; ++seq)
                if (client.send(blockOf(who, seq)) != 0)
                    ++failures;
        });
    std::vector<Bytes> received;
    while (received.size() < static_cast<size_t>(kDesktopSenders * kPerSender)) {
        auto b = client.receive(kWait);
        if (!b)
            break;
        received.push_back(std::move(*b));
    }
    for (auto& t : senders)
        t.join();
    if (failures)
        return 11;
    std::string wrong = checkBlocks(received, kDesktopSenders);
    if (!wrong.empty()) {
        std::fprintf(stderr, "%s\n", wrong.c_str());
        return 12;
    }
    return client.send(bytesOf("done")) == 0 && client.waitDisconnected(kWait) ? 0 : 13;
}

TEST(StreamThreads, ConcurrentSendersOnBothEndsKeepEveryBlockWholeAndInOrder) {
    Recorder recorder;
    StreamHolder stream("Cross Traffic", 0);
    ASSERT_EQ(stream.result(), 0);
    stream->subscribe(&recorder);
    auto child = win32testing::spawnChild("crossTraffic", {"Cross Traffic"});
    ASSERT_TRUE(recorder.waitForEvents(1));

    // Meanwhile an observer is added and removed again and again.
    std::atomic<bool> stop{false};
    std::thread churn([&] {
        Recorder passing;
        while (!stop) {
            stream->subscribe(&passing);
            stream->unsubscribe(&passing);
        }
    });
    std::vector<std::thread> senders;
    std::atomic<int> failures{0};
    for (int who = 0; who < kDesktopSenders; ++who)
        senders.emplace_back([&, who] {
            for (int seq = 0; seq < kPerSender; ++seq) {
                Bytes b = blockOf(who, seq);
                if (stream->send(b.data(), static_cast<unsigned>(b.size())) != 0)
                    ++failures;
            }
        });
    for (auto& t : senders)
        t.join();
    EXPECT_EQ(failures.load(), 0);

    // The thin client's blocks, then its "done".
    ASSERT_TRUE(recorder.waitForEvents(1 + kThinSenders * kPerSender + 1));
    stop = true;
    churn.join();
    std::vector<Bytes> blocks = recorder.blocks();
    ASSERT_EQ(blocks.back(), bytesOf("done"));
    blocks.pop_back();
    EXPECT_EQ(checkBlocks(blocks, kThinSenders), "");
    stream.reset();
    EXPECT_EQ(child.wait(), 0);
}

} // namespace
