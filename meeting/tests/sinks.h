// Host sinks for the tests: objects that register on connection points and
// record what they are told.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <mtgxmlbridge/conconnection.h>
#include <mtgxmlbridge/meetingapievents.h>

namespace sinks {

struct Delivery {
    int sink;
    LONG callType;
    std::wstring text;
};

// Deliveries to several sinks, in the order they arrived.
class DeliveryLog {
public:
    // Notifies under the lock: a waiter that then ends the log finds add
    // done with it.
    void add(Delivery delivery) {
        std::lock_guard<std::mutex> guard(lock_);
        deliveries_.push_back(std::move(delivery));
        arrived_.notify_all();
    }
    // Waits until at least `count` deliveries have arrived; gives them all.
    std::vector<Delivery> waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock_);
        arrived_.wait(guard, [&] { return deliveries_.size() >= count; });
        return deliveries_;
    }
    std::vector<Delivery> all() {
        std::lock_guard<std::mutex> guard(lock_);
        return deliveries_;
    }
    std::vector<int> sinkOrder() {
        std::vector<int> order;
        for (const Delivery& delivery : all())
            order.push_back(delivery.sink);
        return order;
    }

private:
    std::mutex lock_;
    std::condition_variable arrived_;
    std::vector<Delivery> deliveries_;
};

// A sink with a reference count of its own. It gives IMeetingApiEvents
// unless it refuses to; with deleteAtZero it goes at its last Release, as a
// host's heap object does.
class RecordingSink final : public IMeetingApiEvents {
public:
    explicit RecordingSink(int id, DeliveryLog* log = nullptr) : id_(id), log_(log) {}

    bool refuses = false;
    bool deleteAtZero = false;
    // Runs inside OnResponse, after the delivery is recorded.
    std::function<void()> onResponse;

    HRESULT QueryInterface(const GUID& iid, void** out) override {
        if (iid == IID_conIUnknown || (!refuses && iid == IID_IMeetingApiEvents)) {
            *out = static_cast<IMeetingApiEvents*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT QueryInterfaceByName(const wchar_t*, const wchar_t*, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ULONG(++refs_); }
    ULONG Release() override {
        LONG count = --refs_;
        if (count == 0 && deleteAtZero)
            delete this;
        return ULONG(count);
    }
    HRESULT OnResponse(LONG callType, const std::wstring* text) override {
        ++calls_;
        if (log_)
            log_->add({id_, callType, text ? *text : std::wstring()});
        if (onResponse)
            onResponse();
        return S_OK;
    }

    LONG refs() const { return refs_; }
    int calls() const { return calls_; }

private:
    int id_;
    DeliveryLog* log_;
    std::atomic<LONG> refs_{0};
    std::atomic<int> calls_{0};
};

} // namespace sinks
