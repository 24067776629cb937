// SendQueue.h - the one thread that sends the integration library's
// messages on the send stream "DovrelcLibQ", in the order they were queued.
// The client's calls and the stream callbacks queue; the thread sends, so a
// thin client that reads slowly or not at all holds up this thread for one
// send time-out per message at most, and a caller only while the queue is
// full.
//
// The queue is bounded (kCapacity messages, kCapacityBytes bytes; a message
// always fits into an empty queue). A message that finds it full waits for
// room until the caller's deadline (at most one send time-out after the
// call began): while the thin client reads, every message is queued, and
// so sent, in the order of the calls. Room that does not come by then means
// the thin client takes nothing: push() fails, the caller logs it as a
// failed send, and a kept value goes out again with the next replay, as
// after any failed send. What was queued is sent whole and in queue order;
// a message left out never reorders the others.
//
// Threads: push() from one thread at a time, under the owner's SendOrder
// (so the messages keep the order of the calls and no waiting push is
// overtaken); endWaits() and stop() from the owner, also while a push waits
// (a second stop() returns at once).
#ifndef SEND_QUEUE_H
#define SEND_QUEUE_H

#include <DovrelCommunication.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The lock under which the owner keeps its values and queues their
// messages: recursive, and it lets its callers in in the order they asked
// for it, so a caller waits for those that asked before it alone. The
// outermost lock() on a thread sets the deadline of the holder's waits for
// room: one send time-out (SendQueue::kSendTimeout) after it asked. Every
// caller before it has an earlier deadline and so ends its own waits
// first: the waits for the lock and for room together end by that
// deadline, but for the short work of the callers before it. Meets
// BasicLockable (std::lock_guard).
class SendOrder {
public:
    void lock();
    void unlock();
    // The deadline of the holder's waits for room; asked by the holder.
    std::chrono::steady_clock::time_point deadline() const { return deadline_; }

private:
    std::mutex mutex_;
    std::condition_variable turn_;
    uint64_t nextTicket_ = 0; // the ticket of the next caller to ask
    uint64_t serving_ = 0;    // the ticket of the holder, or of the next one
    std::thread::id holder_;
    int depth_ = 0;
    std::chrono::steady_clock::time_point deadline_{}; // written by the holder
};

class SendQueue {
public:
    static constexpr size_t kCapacity = 128;
    static constexpr size_t kCapacityBytes = 8u << 20;
    // How long the stream component lets one send wait for the far end
    // before it refuses the block: the longest a send of the library takes,
    // and so the longest a caller waits for room.
    static constexpr std::chrono::milliseconds kSendTimeout{5000};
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

    // Queues `message` behind the others, waiting while the queue is full
    // until there is room or `deadline` passed. False when there was no room
    // by then, or waits were ended (endWaits, stop) while the queue was full,
    // or stop() began: nothing is queued then.
    bool push(Message message, std::chrono::steady_clock::time_point deadline);
    // From now on a push that finds the queue full fails at once, and one
    // that waits for room fails now; a push that finds room is still queued.
    // The start of the owner's shutdown, which waits for callers that push.
    void endWaits();
    // Sends what is queued while sends succeed, starting none later than
    // kStopWindow after the call, drops the rest (one error line), and
    // returns once the thread ended. With a thin client that takes nothing,
    // that is when the send running at the call (or the next one) timed out.
    // A push waiting for room fails at once, and every later one fails.
    void stop();

private:
    explicit SendQueue(DovrelCommunication::IStream* stream) : stream_(stream) {}
    void run();
    bool hasRoomFor(const Message& message) const; // mutex_ held

    DovrelCommunication::IStream* const stream_;
    std::mutex mutex_;
    std::condition_variable changed_; // a message queued, or stopping
    std::condition_variable room_;    // a message taken, or waits ended
    std::deque<Message> queue_;
    size_t bytes_ = 0;
    bool noWaits_ = false;
    bool stopping_ = false;
    std::chrono::steady_clock::time_point stopBy_{};
    std::thread thread_;
};

#endif // SEND_QUEUE_H
