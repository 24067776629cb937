// SendQueue.cpp - the sending thread and its bounded queue.
#include "SendQueue.h"

#include "IntegrationLog.h"

#include <system_error>
#include <utility>

std::unique_ptr<SendQueue> SendQueue::start(DovrelCommunication::IStream* stream) {
    std::unique_ptr<SendQueue> queue(new SendQueue(stream));
    try {
        queue->thread_ = std::thread(&SendQueue::run, queue.get());
    } catch (const std::system_error&) {
        return nullptr;
    }
    return queue;
}

SendQueue::~SendQueue() {
    stop();
}

bool SendQueue::push(Message message) {
    {
        std::lock_guard lock(mutex_);
        if (stopping_ || queue_.size() >= kCapacity ||
            (!queue_.empty() && bytes_ + message.bytes.size() > kCapacityBytes))
            return false;
        bytes_ += message.bytes.size();
        queue_.push_back(std::move(message));
    }
    changed_.notify_one();
    return true;
}

void SendQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        if (!stopping_) {
            stopping_ = true;
            stopBy_ = std::chrono::steady_clock::now() + kStopWindow;
        }
    }
    changed_.notify_one();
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
        const auto size = static_cast<unsigned>(message.bytes.size());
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
            failedWhileStopping = stopping_;
        }
    }
    if (dropped > 0)
        LOG4CXX_ERROR(integrationLogger(),
                      "CKorvaneUcClientsDovrelCIntegration::SendMessage failed: "
                          << dropped << " queued messages dropped at shutdown");
}
