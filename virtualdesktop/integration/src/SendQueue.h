// SendQueue.h - the one thread that sends the integration library's
// messages on the send stream "DovrelcLibQ", in the order they were queued.
// The client's calls and the stream callbacks only queue: a thin client that
// stops reading holds up this thread alone, for one send time-out per
// message, and never a caller.
//
// The queue is bounded (kCapacity messages, kCapacityBytes bytes; a message
// always fits into an empty queue). A message that finds it full is not
// queued and push() says so: the caller logs it as a failed send, and a
// kept value goes out again with the next replay, as after any failed send.
// What was queued is sent whole and in queue order; a message left out
// never reorders the others.
//
// Threads: push() from any thread; stop() from the owner, once no push()
// runs any more (a second stop() returns at once).
#ifndef SEND_QUEUE_H
#define SEND_QUEUE_H

#include <DovrelCommunication.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class SendQueue {
public:
    static constexpr size_t kCapacity = 128;
    static constexpr size_t kCapacityBytes = 8u << 20;
    // After stop() began, a queued message is still sent when it comes up
    // within this time and every send since stop() began succeeded.
    static constexpr std::chrono::milliseconds kStopWindow{5000};

    struct Message {
        std::vector<unsigned char> bytes; // one encoded DovrelCMessage
        std::string kind;                 // for the log: "CONFIGURATION TARNEL"
    };

    // The queue and its thread, which sends on `stream` (not owned; it must
    // outlive stop()); null when no thread could be started.
    static std::unique_ptr<SendQueue> start(DovrelCommunication::IStream* stream);
    // stop(), when it was not called.
    ~SendQueue();
    SendQueue(const SendQueue&) = delete;
    SendQueue& operator=(const SendQueue&) = delete;

    // Queues `message` behind the others; false when the queue is full or
    // stopping (nothing is queued then).
    bool push(Message message);
    // Sends what is queued while sends succeed, starting none later than
    // kStopWindow after the call, drops the rest (one error line), and
    // returns once the thread ended. With a thin client that takes nothing,
    // that is when the send running at the call (or the next one) timed out.
    void stop();

private:
    explicit SendQueue(DovrelCommunication::IStream* stream) : stream_(stream) {}
    void run();

    DovrelCommunication::IStream* const stream_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Message> queue_;
    size_t bytes_ = 0;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stopBy_{};
    std::thread thread_;
};

#endif // SEND_QUEUE_H
