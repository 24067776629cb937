// The scripted bridge and the test program's GetLyncModelHandler.
#include "FakeLyncBridge.h"

FakeLyncBridge& FakeLyncBridge::instance() {
    static FakeLyncBridge* bridge = new FakeLyncBridge;
    return *bridge;
}

void FakeLyncBridge::RegisterForPresenceEvents(
    std::weak_ptr<LyncBridge::PresenceObserver> observer) {
    std::lock_guard lock(mutex_);
    observers_.push_back(std::move(observer));
}

bool FakeLyncBridge::IsSignedIn() {
    std::lock_guard lock(mutex_);
    return signedIn_;
}

int FakeLyncBridge::reportPresence(const std::wstring& uri,
                                   FennicUnified::PresenceStateEnum::PresenceState state,
                                   const std::wstring& activity) {
    // Observers are called under the subscription lock, as the bridge does.
    std::lock_guard lock(mutex_);
    int called = 0;
    for (auto it = observers_.begin(); it != observers_.end();) {
        if (auto observer = it->lock()) {
            (*observer)(uri, state, activity, 0);
            ++called;
            ++it;
        } else {
            it = observers_.erase(it);
        }
    }
    return called;
}

std::size_t FakeLyncBridge::observerCount() {
    std::lock_guard lock(mutex_);
    return observers_.size();
}

void FakeLyncBridge::setSignedIn(bool signedIn) {
    std::lock_guard lock(mutex_);
    signedIn_ = signedIn;
}

std::vector<std::wstring> FakeLyncBridge::calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

void FakeLyncBridge::reset() {
    std::lock_guard lock(mutex_);
    signedIn_ = false;
    calls_.clear();
    observers_.clear();
}

void FakeLyncBridge::record(const std::wstring& call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(call);
}

extern "C" LyncBridge::ILyncModelHandler* GetLyncModelHandler() {
    return &FakeLyncBridge::instance();
}
