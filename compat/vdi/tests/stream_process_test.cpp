// The named stream component between processes: the desktop's end in this
// process, the thin client's in a child (vdi::ThinClient), or a peer that
// writes the transport's bytes by hand.
#include "vdi_test_support.h"

#include <vdi/ThinClient.h>
#include <vdi/control.h>
#include <win32/winerror.h>
#include <windows.h>

#include <win32_testing.h>

#include <gtest/gtest.h>

#include <linux/securebits.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

using namespace vditest;
using vdi::ThinClient;

namespace {

// Sized by the transport's block limit: blocks of exactly kMax are sent in the round trip, and
// kMax + 1 is the size that both ends' send must refuse.
constexpr uint32_t kMax = vdi::wire::kMaxBlock;

// Byte i is seed + 7·i + (i >> 8), truncated to 8 bits. For seed 2 and i = 300 that is 2 + 2100 +
// 1 = 2103, stored as 55. The i >> 8 term shifts each run of 256 bytes by one, so the runs are not
// copies of each other.
Bytes pattern(size_t size, uint8_t seed) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
    return b;
}

// Asks the component for the socket path of a named stream, so raw peers can connect to it without
// ThinClient.
std::string socketPath(const char* name) {
    char path[256];
    CompatVdi_StreamSocketPath(name, path, sizeof path);
    return path;
}

// --- Children: the thin client's end ----------------------------------------------

// Connects, checks the desktop end's side and arguments (args 1..3), and
// sends every block back until it receives "quit".
WIN32_TEST_CHILD(echo) {
    // args[0] is the stream name; args[1..3] must equal the side, media engine and flags the
    // parent passed to CreateStream. Each exit code from 10 to 14 marks the step that failed.
    ThinClient client(args[0]);
    if (client.connect(kWait) != ThinClient::Connect::Connected)
        return 10;
    vdi::StreamInfo end = client.desktopEnd();
    if (end.side != std::stoi(args[1]) || end.mediaEngine != std::stoi(args[2]) ||
        end.flags != std::stoi(args[3]))
        return 11;
    // The oversized block must be refused on the thin client's side with ERROR_INVALID_PARAMETER,
    // before any echo starts.
    Bytes over(kMax + 1);
    if (client.send(over) != ERROR_INVALID_PARAMETER)
        return 12;
    for (;;) {
        auto block = client.receive(kWait);
        if (!block)
            return 13;
        // "quit" is not echoed back, so the parent's observer sees only the echoes and then the
        // loss of availability.
        if (*block == bytesOf("quit"))
            return 0;
        if (client.send(*block) != 0)
            return 14;
    }
}

// Connects and disconnects args[1] times; each time waits for a block
// from the desktop before it goes.
WIN32_TEST_CHILD(cycle) {
    // Every round waits for one block before disconnecting. This is what lets the parent observe
    // each connection as available before it goes away: the parent sends "go" only after it sees
    // the change. The exit codes 10 + i and 20 + i identify the round.
    ThinClient client(args[0]);
    for (int i = 0; i < std::stoi(args[1]); ++i) {
        if (client.connect(kWait) != ThinClient::Connect::Connected)
            return 10 + i;
        if (!client.receive(kWait))
            return 20 + i;
        client.disconnect();
    }
    return 0;
}

// Sends "ping" and expects the desktop's answer "pong".
WIN32_TEST_CHILD(ask) {
    ThinClient client(args[0]);
    if (client.connect(kWait) != ThinClient::Connect::Connected)
        return 10;
    if (client.send(bytesOf("ping")) != 0)
        return 11;
    auto answer = client.receive(kWait);
    return answer && *answer == bytesOf("pong") ? 0 : 12;
}

// Sends "first" and "second", then waits for the desktop to end the
// connection (which it may do before "second" goes).
WIN32_TEST_CHILD(sendTwo) {
    ThinClient client(args[0]);
    if (client.connect(kWait) != ThinClient::Connect::Connected)
        return 10;
    if (client.send(bytesOf("first")) != 0)
        return 11;
    // The result is ignored because the desktop end may already have ended the connection when
    // "second" goes out; only the end of the connection decides the exit code.
    client.send(bytesOf("second"));
    return client.waitDisconnected(kWait) ? 0 : 12;
}

// Holds the stream args[0] open as the desktop end until its stdin... until
// a thin client sends "quit" on it.
WIN32_TEST_CHILD(holdStream) {
    // Reports failure with 10 when the name is already taken or the arguments are refused.
    Recorder recorder;
    StreamHolder stream(args[0].c_str(), 0);
    if (stream.result() != 0)
        return 10;
    stream->subscribe(&recorder);
    // Only now may the thin client come: what comes before the subscription
    // reaches no observer.
    HANDLE subscribed = OpenEventW(EVENT_MODIFY_STATE, FALSE, L"Local\\StreamHolderSubscribed");
    // The event must already exist, made by the parent before it spawns this child; otherwise
    // OpenEventW fails and the child exits 12.
    if (!subscribed || !SetEvent(subscribed))
        return 12;
    CloseHandle(subscribed);
    // Each round waits for one event more than the last and then checks the latest block. For
    // example, with availability as event 1 and "quit" as event 2: round 0 waits for 1 event and
    // finds no block, and round 1 waits for 2 and finds "quit".
    for (size_t seen = 0;; ++seen) {
        if (!recorder.waitForEvents(seen + 1))
            return 11;
        auto blocks = recorder.blocks();
        if (!blocks.empty() && blocks.back() == bytesOf("quit"))
            break;
    }
    stream->unsubscribe(&recorder);
    return 0;
}

// Connects as another user (effective uid 65534, keeping the capabilities
// needed to reach the socket), says Hello and reports whether it was
// accepted: 0 when the desktop end closed the connection without an answer.
WIN32_TEST_CHILD(foreignUser) {
    // SECBIT_NO_SETUID_FIXUP keeps the process's capabilities when the effective uid leaves 0. The
    // -1 arguments to setresuid leave the real and saved uids unchanged.
    if (prctl(PR_SET_SECUREBITS, SECBIT_NO_SETUID_FIXUP) != 0)
        return 10;
    if (setresuid(static_cast<uid_t>(-1), 65534, static_cast<uid_t>(-1)) != 0)
        return 11;
    int fd = rawConnect(args[0]);
    if (fd < 0)
        return 12;
    rawHello(fd);
    std::vector<char> answer;
    // The child counts as refused only if the desktop end closed the socket and sent not a byte
    // back. An answer, or a connection still open after kWait, gives exit 1.
    bool closed = rawClosedByPeer(fd, &answer);
    close(fd);
    return closed && answer.empty() ? 0 : 1;
}

// --- Tests ----------------------------------------------------------------------------

TEST(StreamProcesses, BlocksMakeTheRoundTripWholeAndInOrderAlsoEmptyAndAtTheLimit) {
    Recorder recorder;
    // Side 1, media engine 1 and flags 1 are passed to the echo child as "1", "1", "1", so its
    // desktopEnd check compares against these exact values.
    StreamHolder stream("Round Trip", 1, 1, 1);
    ASSERT_EQ(stream.result(), 0);
    stream->subscribe(&recorder);
    // With no thin client connected, the stream is unavailable and send fails with
    // ERROR_BROKEN_PIPE instead of queueing the block.
    EXPECT_FALSE(stream->isAvailable());
    EXPECT_EQ(stream->send("x", 1), ERROR_BROKEN_PIPE);

    auto child = win32testing::spawnChild("echo", {"Round Trip", "1", "1", "1"});
    // The first recorded event is the change to available when the child connects.
    ASSERT_TRUE(recorder.waitForEvents(1));
    EXPECT_TRUE(stream->isAvailable());

    const std::vector<Bytes> sent = {Bytes{}, pattern(1, 1), pattern(64, 2), Bytes{},
                                     pattern(65536, 3), pattern(kMax, 4), pattern(100, 5)};
    Bytes over(kMax + 1);
    // Neither refused call may reach the child or add an event. The event count awaited below
    // relies on that.
    EXPECT_EQ(stream->send(over.data(), kMax + 1), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(stream->send(nullptr, 1), ERROR_INVALID_PARAMETER);
    for (const Bytes& b : sent)
        ASSERT_EQ(stream->send(b.data(), static_cast<unsigned>(b.size())), 0);
    // One availability event plus one echo for each sent block.
    ASSERT_TRUE(recorder.waitForEvents(1 + sent.size()));
    EXPECT_EQ(recorder.blocks(), sent);

    ASSERT_EQ(stream->send("quit", 4), 0);
    EXPECT_EQ(child.wait(), 0);
    // After "quit" the only further event is the loss of availability, so the states are exactly
    // {true, false}.
    ASSERT_TRUE(recorder.waitForEvents(2 + sent.size()));
    EXPECT_EQ(recorder.states(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(stream->isAvailable());
}

TEST(StreamProcesses, AvailabilityReachesTheObserverOnceForEachChangeAndIsNeverReplayed) {
    Recorder recorder, late;
    StreamHolder stream("Cycles", 0);
    ASSERT_EQ(stream.result(), 0);
    stream->subscribe(&recorder);
    stream->subscribe(&recorder); // once is enough
    auto child = win32testing::spawnChild("cycle", {"Cycles", "3"});
    // In round i, event 2i+1 is the connection and event 2i+2 is the disconnection that follows
    // the "go". Round 2, for example, waits for 5 events and then 6.
    for (size_t i = 0; i < 3; ++i) {
        ASSERT_TRUE(recorder.waitForEvents(2 * i + 1)) << i;
        EXPECT_TRUE(stream->isAvailable());
        // The late observer, subscribed during round 1, gets only round 1's disconnection and
        // round 2's two changes. That gives the three states checked below.
        if (i == 1) {
            // Subscribed while available: told nothing until the next change.
            stream->subscribe(&late);
        }
        ASSERT_EQ(stream->send("go", 2), 0);
        ASSERT_TRUE(recorder.waitForEvents(2 * i + 2)) << i;
    }
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(recorder.states(), (std::vector<bool>{true, false, true, false, true, false}));
    // The last change reaches the observers one after the other: the late
    // one may not have been told yet when the first has.
    ASSERT_TRUE(late.waitForEvents(3));
    EXPECT_EQ(late.states(), (std::vector<bool>{false, true, false}));
    stream->unsubscribe(&late);
    stream->unsubscribe(&recorder);
}

TEST(StreamProcesses, AnObserverMaySendFromInsideItsCall) {
    struct Answerer : Recorder {
        // The reply is sent on the delivering thread, from inside the observer call. result starts
        // at -1, so a call that never ran is told apart from a failed send.
        void OnStreamData(DovrelCommunication::IStream* s, const void* d, unsigned n) override {
            Recorder::OnStreamData(s, d, n);
            result = s->send("pong", 4);
        }
        std::atomic<int> result{-1};
    } answerer;
    StreamHolder stream("Answers", 1);
    ASSERT_EQ(stream.result(), 0);
    stream->subscribe(&answerer);
    auto child = win32testing::spawnChild("ask", {"Answers"});
    EXPECT_EQ(child.wait(), 0);
    // The child may have its answer before the send returns to the call;
    // unsubscribing waits for the call to end.
    stream->unsubscribe(&answerer);
    // Read only after unsubscribe, because unsubscribe waits for a running call to finish writing
    // result.
    EXPECT_EQ(answerer.result.load(), 0);
}

TEST(StreamProcesses, ReleaseWaitsForARunningCallAndNoneFollows) {
    // releaseReturnedEarly starts true, so if the call never reaches its last line the test fails
    // instead of passing.
    struct Slow : Recorder {
        void OnStreamData(DovrelCommunication::IStream* s, const void* d, unsigned n) override {
            Recorder::OnStreamData(s, d, n);
            entered = true;
            // Until the release has begun elsewhere: it takes the stream's
            // availability at once, and then waits for this call.
            sawRelease = eventually([&] { return !s->isAvailable(); });
            // Records whether ReleaseStream had already returned while this call was still
            // running; the test expects false.
            releaseReturnedEarly = released.load();
        }
        std::atomic<bool> entered{false}, sawRelease{false}, released{false},
            releaseReturnedEarly{true};
    } slow;
    DovrelCommunication::IStream* stream = nullptr;
    // Made without StreamHolder because the stream is released on another thread and must not be
    // released a second time at the end.
    ASSERT_EQ(CreateStream(&stream, "Slow", 1, 0, 1), 0);
    stream->subscribe(&slow);
    auto child = win32testing::spawnChild("sendTwo", {"Slow"});
    ASSERT_TRUE(eventually([&] { return slow.entered.load(); }));
    std::thread releaser([&] {
        ReleaseStream(stream);
        slow.released = true;
    });
    releaser.join();
    EXPECT_TRUE(slow.sawRelease.load());
    EXPECT_FALSE(slow.releaseReturnedEarly.load());
    // After the release returns, no further event may arrive, even though the child may still send
    // "second" before it sees the end.
    const size_t seen = slow.events().size();
    EXPECT_EQ(child.wait(), 0); // the thin client saw the end
    EXPECT_EQ(slow.events().size(), seen);
    EXPECT_EQ(slow.blocks(), std::vector<Bytes>{bytesOf("first")});
}

TEST(StreamProcesses, ReleaseAndUnsubscribeFromInsideACallReturnAtOnce) {
    struct SelfReleasing : Recorder {
        void OnStreamData(DovrelCommunication::IStream* s, const void* d, unsigned n) override {
            Recorder::OnStreamData(s, d, n);
            // Unsubscribing, resubscribing and releasing from inside the observer's own call must
            // not wait for that call, or the thread would wait on itself.
            s->unsubscribe(this);
            s->subscribe(this);
            ReleaseStream(s);
            returned = true;
        }
        std::atomic<bool> returned{false};
    } observer;
    DovrelCommunication::IStream* stream = nullptr;
    ASSERT_EQ(CreateStream(&stream, "Self Release", 1, 0, 1), 0);
    stream->subscribe(&observer);
    auto child = win32testing::spawnChild("sendTwo", {"Self Release"});
    EXPECT_EQ(child.wait(), 0);
    // The thin client sees the end while the release is still under way in
    // the call, so its exit does not mean the call has returned: wait for that.
    EXPECT_TRUE(eventually([&] { return observer.returned.load(); }));
    EXPECT_EQ(observer.blocks(), std::vector<Bytes>{bytesOf("first")});
    // The name is free again once the stream is gone.
    ASSERT_TRUE(eventually([] {
        DovrelCommunication::IStream* again = nullptr;
        if (CreateStream(&again, "Self Release", 1, 0, 1) != 0)
            return false;
        ReleaseStream(again);
        return true;
    }));
}

TEST(StreamProcesses, CreationRefusesBadArgumentsAndANameInUse) {
    DovrelCommunication::IStream* s = reinterpret_cast<DovrelCommunication::IStream*>(1);
    const std::string longName(40, ' ');
    const struct {
        const char* what;
        DovrelCommunication::IStream** out;
        const char* name;
        int side;
        int expected;
    } cases[] = {
        {"no out-pointer", nullptr, "A", 0, ERROR_INVALID_PARAMETER},
        {"no name", &s, nullptr, 0, ERROR_INVALID_PARAMETER},
        {"empty name", &s, "", 0, ERROR_INVALID_PARAMETER},
        {"side 2", &s, "A", 2, ERROR_INVALID_PARAMETER},
        {"side -1", &s, "A", -1, ERROR_INVALID_PARAMETER},
        {"name too long once encoded", &s, longName.c_str(), 0, ERROR_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(CreateStream(c.out, c.name, c.side, 0, 1), c.expected);
        if (c.out) {
            EXPECT_EQ(*c.out, nullptr);
        }
    }

    StreamHolder first("In Use", 0);
    ASSERT_EQ(first.result(), 0);
    // The name is refused whatever the side: the first holder uses side 0, this one side 1.
    // Nothing is handed out on refusal.
    StreamHolder again("In Use", 1);
    EXPECT_EQ(again.result(), ERROR_ALREADY_EXISTS);
    EXPECT_EQ(again.get(), nullptr);

    // Held by another process of the user, which listens from its signal on.
    HANDLE subscribed = CreateEventW(nullptr, TRUE, FALSE, L"Local\\StreamHolderSubscribed");
    // The event was created before the spawn, with manual reset, so the child's OpenEventW finds
    // it and its SetEvent stays visible to the wait below.
    auto holder = win32testing::spawnChild("holdStream", {"Held Elsewhere"});
    ASSERT_EQ(WaitForSingleObject(subscribed, 30000), WAIT_OBJECT_0);
    CloseHandle(subscribed);
    StreamHolder elsewhere("Held Elsewhere", 0);
    EXPECT_EQ(elsewhere.result(), ERROR_ALREADY_EXISTS);
    ThinClient quitter("Held Elsewhere");
    ASSERT_EQ(quitter.connect(kWait), ThinClient::Connect::Connected);
    // Two desktop ends are listed: "In Use" held here and "Held Elsewhere" in the child.
    EXPECT_EQ(vdi::ThinClient::list().size(), 2u);
    ASSERT_EQ(quitter.send(bytesOf("quit")), 0);
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_TRUE(quitter.waitDisconnected(kWait));
    StreamHolder free("Held Elsewhere", 0);
    EXPECT_EQ(free.result(), 0);
}

TEST(StreamProcesses, TheThinClientWaitsForTheDesktopEndAndOnlyOneHoldsAStream) {
    ThinClient early("Late Desktop"), second("Late Desktop");
    // With no desktop end, a short connect reports NoStream. The longer connect below instead
    // waits until the stream is created.
    EXPECT_EQ(early.connect(50ms), ThinClient::Connect::NoStream);
    std::atomic<int> connected{-1};
    std::thread waiting([&] { connected = static_cast<int>(early.connect(kWait)); });
    StreamHolder stream("Late Desktop", 0, 0, 1);
    ASSERT_EQ(stream.result(), 0);
    waiting.join();
    EXPECT_EQ(connected.load(), static_cast<int>(ThinClient::Connect::Connected));
    // Only one thin client holds a stream; a second one is told Busy instead of waiting.
    EXPECT_EQ(second.connect(kWait), ThinClient::Connect::Busy);
    auto listed = ThinClient::list();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "Late Desktop");
    EXPECT_EQ(listed[0].side, 0);
    early.disconnect();
    // The second client may connect only after the stream has seen the first leave; before that it
    // would get Busy.
    ASSERT_TRUE(eventually([&] { return !stream->isAvailable(); }));
    EXPECT_EQ(second.connect(kWait), ThinClient::Connect::Connected);
    stream.reset();
    EXPECT_TRUE(second.waitDisconnected(kWait));
    EXPECT_TRUE(ThinClient::list().empty());
}

TEST(StreamProcesses, AMalformedPeerLosesItsConnectionAndTheStreamGoesOn) {
    using vdi::wire::Kind;
    auto kind = [](Kind k) { return static_cast<uint32_t>(k); };
    const vdi::wire::HelloPayload badMagic{0x12345678, vdi::wire::kVersion};
    // Cases with hello set first make the stream available with a valid Hello, so their loss of
    // connection must also appear as a state change. Where only a header is written with a length
    // and no payload, the expected close can only come from the header itself.
    const struct {
        const char* what;
        bool hello;                // a valid Hello first
        std::function<void(int)> write;
    } cases[] = {
        {"Hello with another magic number", false,
         [&](int fd) { rawFrame(fd, kind(Kind::Hello), sizeof badMagic, &badMagic, sizeof badMagic); }},
        {"a block before Hello", false, [&](int fd) { rawFrame(fd, kind(Kind::Block), 0); }},
        {"Hello of a wrong length", false, [&](int fd) { rawFrame(fd, kind(Kind::Hello), 4, "abcd", 4); }},
        {"an unknown kind", true, [&](int fd) { rawFrame(fd, 99, 0); }},
        {"a block above the limit", true, [&](int fd) { rawFrame(fd, kind(Kind::Block), kMax + 1); }},
        {"a length near 4 GiB", true, [&](int fd) { rawFrame(fd, kind(Kind::Block), 0xFFFFFFF0u); }},
        {"Hello again", true, [&](int fd) { rawHello(fd); }},
        {"an Accept from the thin client", true,
         [&](int fd) { rawFrame(fd, kind(Kind::Accept), 16, "0123456789abcdef", 16); }},
    };
    Recorder recorder;
    StreamHolder stream("Malformed", 1);
    ASSERT_EQ(stream.result(), 0);
    stream->subscribe(&recorder);
    Recorder bystanderRecorder;
    StreamHolder bystander("Bystander", 1);
    ASSERT_EQ(bystander.result(), 0);
    bystander->subscribe(&bystanderRecorder);
    // A second stream with its own connected thin client. At the end it must still be connected,
    // with its single availability change, whatever the malformed peers did to "Malformed".
    ThinClient watching("Bystander");
    ASSERT_EQ(watching.connect(kWait), ThinClient::Connect::Connected);
    ASSERT_TRUE(bystanderRecorder.waitForEvents(1));

    const std::string path = socketPath("Malformed");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = recorder.events().size();
        int fd = rawConnect(path);
        ASSERT_GE(fd, 0);
        if (c.hello) {
            rawHello(fd);
            ASSERT_TRUE(recorder.waitForEvents(before + 1));
        }
        // Each case must end with the desktop end closing the socket, and no block may reach the
        // observer.
        c.write(fd);
        EXPECT_TRUE(rawClosedByPeer(fd));
        close(fd);
        if (c.hello) {
            ASSERT_TRUE(recorder.waitForEvents(before + 2));
            EXPECT_EQ(recorder.states().back(), false);
        }
        EXPECT_TRUE(recorder.blocks().empty());

        // The stream takes the next thin client as before.
        ThinClient next("Malformed");
        ASSERT_EQ(next.connect(kWait), ThinClient::Connect::Connected);
        ASSERT_EQ(stream->send("ok", 2), 0);
        auto got = next.receive(kWait);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, bytesOf("ok"));
        next.disconnect();
        ASSERT_TRUE(eventually([&] { return !stream->isAvailable(); }));
    }
    EXPECT_TRUE(watching.isConnected());
    EXPECT_EQ(bystanderRecorder.states(), std::vector<bool>{true});
}

TEST(StreamProcesses, APeerOfAnotherUserIsRefused) {
    // Setting the effective uid to 65534 in the child needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "a peer of another user needs root to stage";
    Recorder recorder;
    StreamHolder stream("Foreign", 1);
    ASSERT_EQ(stream.result(), 0);
    stream->subscribe(&recorder);
    auto child = win32testing::spawnChild("foreignUser", {socketPath("Foreign")});
    EXPECT_EQ(child.wait(), 0);
    // The refused peer never made the stream available, so the observer was told nothing.
    EXPECT_TRUE(recorder.events().empty());
    EXPECT_FALSE(stream->isAvailable());
    // The user's own thin client still gets the stream.
    ThinClient own("Foreign");
    EXPECT_EQ(own.connect(kWait), ThinClient::Connect::Connected);
}

TEST(StreamProcesses, APeerThatStopsReadingHoldsASenderOnlyForTheSendTimeOut) {
    // The send time-out is set for this test and set back to 0 at its end.
    CompatVdi_SetSendTimeout(200);
    StreamHolder stream("Stopped Reader", 0);
    ASSERT_EQ(stream.result(), 0);
    int fd = rawConnect(socketPath("Stopped Reader"));
    ASSERT_GE(fd, 0);
    rawHello(fd);
    ASSERT_TRUE(eventually([&] { return stream->isAvailable(); }));
    // The peer reads nothing more: the socket's buffers fill, then a send
    // gives up.
    Bytes big(kMax);
    int result = 0;
    // The peer never reads again, so sends of kMax bytes fill the socket buffers until one gives
    // up. The 256-send bound ends the loop even if none does.
    for (int i = 0; i < 256 && result == 0; ++i)
        result = stream->send(big.data(), kMax);
    EXPECT_EQ(result, ERROR_TIMEOUT);
    close(fd);
    CompatVdi_SetSendTimeout(0);
}

TEST(StreamProcesses, TheSimulatorProgramConnectsSendsAndPrintsBlocks) {
    struct Answerer : Recorder {
        void OnStreamData(DovrelCommunication::IStream* s, const void* d, unsigned n) override {
            Recorder::OnStreamData(s, d, n);
            // Answers every block with the two bytes 08 01. These come back as the program's
            // "block ... 0801" line.
            s->send("\x08\x01", 2);
        }
    } answerer;
    StreamHolder stream("Quintar Info RX", 1, 1, 1);
    ASSERT_EQ(stream.result(), 0);
    stream->subscribe(&answerer);
    const std::string out = win32testing::machineRoot() + "/thinclient.out";
    const std::string program = win32testing::programFolder() + "/dovrel-thinclient";
    // Through the shell, "$0" is the program, "$1" the stream name and "$2" the output file. "send
    // ... -" sends an empty block, and "wait" holds on until the answer has been printed.
    auto child = win32testing::spawnProgram(
        "/bin/sh", {"-c", "\"$0\" timeout 30000 list connect \"$1\" send \"$1\" - wait \"$1\" "
                          "disconnect \"$1\" > \"$2\"",
                    program, "Quintar Info RX", out});
    EXPECT_EQ(child.wait(), 0);
    std::ifstream in(out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    // The answer may be printed before or after the line of the send.
    ASSERT_EQ(lines.size(), 5u);
    // The program prints side 1 as "receiving", followed by the media engine and flags given at
    // creation.
    EXPECT_EQ(lines[0], "stream \"Quintar Info RX\" receiving 1 1");
    EXPECT_EQ(lines[1], "connected \"Quintar Info RX\"");
    // The "block" line comes from the delivery handler's thread and may print before or after
    // "sent", so the two middle lines are compared sorted.
    std::vector<std::string> middle(lines.begin() + 2, lines.begin() + 4);
    std::sort(middle.begin(), middle.end());
    EXPECT_EQ(middle, (std::vector<std::string>{"block \"Quintar Info RX\" 0801",
                                                "sent \"Quintar Info RX\" 0"}));
    EXPECT_EQ(lines[4], "disconnected \"Quintar Info RX\"");
    // The answerer received exactly the one empty block.
    EXPECT_EQ(answerer.blocks(), std::vector<Bytes>{Bytes{}});
    auto usage = win32testing::spawnProgram(program, {"frobnicate"});
    EXPECT_EQ(usage.wait(), 2);
}

} // namespace

namespace {

TEST(StreamProcesses, TheSimulatorProgramExplainsItsUsageAndAnEmptyList) {
    const std::string program = win32testing::programFolder() + "/dovrel-thinclient";
    const std::string out = win32testing::machineRoot() + "/thinclient.out";
    const std::string err = win32testing::machineRoot() + "/thinclient.err";
    // Reads a whole file. The shell redirection rewrites both files for every case, so no case
    // sees another's output.
    auto read = [](const std::string& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const struct {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* onOutput; // on standard output, or "" for none
        const char* onErrors; // likewise on standard error
    } cases[] = {
        {"--help", {"--help"}, 0, "usage: dovrel-thinclient", ""},
        {"-h, after another command", {"timeout", "10", "-h"}, 0, "usage: dovrel-thinclient", ""},
        {"nothing open", {"list"}, 0, "no desktop end open\n", ""},
        {"no command", {}, 2, "", "usage: dovrel-thinclient"},
        {"unknown command", {"frobnicate"}, 2, "", "unknown command frobnicate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // "$@" passes the case's own arguments. With none, the program gets no command at all,
        // which is the usage-error case.
        std::vector<std::string> args{"-c", "\"$0\" \"$@\" > '" + out + "' 2> '" + err + "'", program};
        args.insert(args.end(), c.args.begin(), c.args.end());
        EXPECT_EQ(win32testing::spawnProgram("/bin/sh", args).wait(), c.exitCode);
        const std::string output = read(out), errors = read(err);
        // An expected text only has to appear somewhere in the stream; an empty expectation
        // requires the stream to be empty.
        if (*c.onOutput)
            EXPECT_NE(output.find(c.onOutput), std::string::npos) << output;
        else
            EXPECT_EQ(output, "");
        if (*c.onErrors)
            EXPECT_NE(errors.find(c.onErrors), std::string::npos) << errors;
        else
            EXPECT_EQ(errors, "");
    }
}

} // namespace
