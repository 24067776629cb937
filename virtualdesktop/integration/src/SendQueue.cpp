// SendQueue.cpp - the sending thread and its bounded queue, and the lock
// that orders their callers.
#include "SendQueue.h"

#include "IntegrationLog.h"

#include <system_error>
#include <utility>

// The deadline is taken before the mutex is locked, so it counts from the moment the caller asked
// and not from when it got in; a nested lock() still computes it but then discards it and keeps
// the outer one.
void SendOrder::lock() {
    const auto deadline = std::chrono::steady_clock::now() + SendQueue::kSendTimeout;
    std::unique_lock lock(mutex_);
    // A thread that already holds the lock only deepens it, without drawing a ticket or moving its
    // deadline, which is what lets the owner lock recursively.
    if (depth_ > 0 && holder_ == std::this_thread::get_id()) {
        ++depth_;
        return;
    }
    // Each caller draws the next ticket under the mutex and waits until `serving_` reaches it;
    // with tickets 0, 1 and 2 handed out, the thread holding 2 gets in only after two outermost
    // unlocks.
    const uint64_t ticket = nextTicket_++;
    turn_.wait(lock, [&] { return serving_ == ticket; });
    holder_ = std::this_thread::get_id();
    depth_ = 1;
    deadline_ = deadline;
}

void SendOrder::unlock() {
    {
        std::lock_guard lock(mutex_);
        if (--depth_ > 0)
            return;
        holder_ = std::thread::id();
        // Advancing `serving_` hands the lock to the next ticket; notify_all, not notify_one, is
        // needed because only the waiter whose ticket matches may proceed.
        ++serving_;
    }
    turn_.notify_all();
}

std::unique_ptr<SendQueue> SendQueue::start(DovrelCommunication::IStream* stream) {
    std::unique_ptr<SendQueue> queue(new SendQueue(stream));
    try {
        // If the thread cannot be created, the queue is destroyed on return; its destructor's
        // stop() finds `thread_` not joinable and skips the join.
        queue->thread_ = std::thread(&SendQueue::run, queue.get());
    } catch (const std::system_error&) {
        return nullptr;
    }
    return queue;
}

SendQueue::~SendQueue() {
    stop();
}

bool SendQueue::hasRoomFor(const Message& message) const {
    // An empty queue takes a message of any size, so one above kCapacityBytes, say 9 MiB, is still
    // queued once the queue has drained.
    return queue_.size() < kCapacity &&
           (queue_.empty() || bytes_ + message.bytes.size() <= kCapacityBytes);
}

bool SendQueue::push(Message message, std::chrono::steady_clock::time_point deadline) {
    {
        std::unique_lock lock(mutex_);
        room_.wait_until(lock, deadline,
                         [&] { return stopping_ || noWaits_ || hasRoomFor(message); });
        // The predicate is tested again because wait_until also returns at the deadline; after
        // endWaits() a push that has room is still queued, while stopping rejects it even with
        // room.
        if (stopping_ || !hasRoomFor(message))
            return false;
        bytes_ += message.bytes.size();
        queue_.push_back(std::move(message));
    }
    changed_.notify_one();
    return true;
}

void SendQueue::endWaits() {
    {
        std::lock_guard lock(mutex_);
        noWaits_ = true;
    }
    room_.notify_all();
}

void SendQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            // Only the first stop() sets `stopBy_`, so a second call cannot stretch the window.
            stopBy_ = std::chrono::steady_clock::now() + kStopWindow;
        }
    }
    changed_.notify_one();
    room_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void SendQueue::run() {
    bool failedWhileStopping = false;
    size_t dropped = 0;
    for (;;) {
        Message message;
        {
            std::unique_lock lock(mutex_);
            changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            if (queue_.empty())
                break;
            // While stopping, the rest is dropped as soon as a send has failed since stop began or
            // the window has passed, and is counted for the one error line after the loop.
            if (stopping_ && (failedWhileStopping || std::chrono::steady_clock::now() >= stopBy_)) {
                dropped = queue_.size();
                queue_.clear();
                bytes_ = 0;
                break;
            }
            message = std::move(queue_.front());
            queue_.pop_front();
            bytes_ -= message.bytes.size();
        }
        room_.notify_all();
        const auto size = static_cast<unsigned>(message.bytes.size());
        // The send runs outside the mutex, so pushers and stop() are never held up by a slow far
        // end.
        const int result = stream_->send(message.bytes.data(), size);
        // The bytes may carry SRTP keys and certificates: only their kind
        // and size are logged.
        LOG4CXX_DEBUG(integrationLogger(), "CKorvaneUcClientsDovrelCIntegration::SendMessage( "
                                               << message.kind << ", " << size
                                               << " bytes ): message sent!");
        if (result != 0) {
            LOG4CXX_ERROR(integrationLogger(),
                          "CKorvaneUcClientsDovrelCIntegration::SendMessage failed: " << result);
            std::lock_guard lock(mutex_);
            // This records only whether the failure happened while stopping: a failure before
            // stop() leaves later sends unaffected, while a failure during stop makes the next
            // pass drop the rest.
            failedWhileStopping = stopping_;
        }
    }
    if (dropped > 0)
        LOG4CXX_ERROR(integrationLogger(),
                      "CKorvaneUcClientsDovrelCIntegration::SendMessage failed: "
                          << dropped << " queued messages dropped at shutdown");
}
