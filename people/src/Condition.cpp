// fennic::Condition and fennic::Event.
#include <fennic/Condition.h>

namespace fennic {

int Condition::wait(Mutex& mutex, unsigned milliseconds) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
    return waitUntil(mutex, &deadline);
}

int Condition::wait(Mutex& mutex) {
    return waitUntil(mutex, nullptr);
}

int Condition::waitUntil(Mutex& mutex, const std::chrono::steady_clock::time_point* deadline) {
    std::unique_lock<std::mutex> guard(guard_);
    ++waiters_;
    const uint64_t arrival = generation_;
    // Registered as a waiter before the caller's mutex is released, so a signal
    // given right after cannot be missed.
    mutex.unlock();
    const auto granted = [&] { return pendingReleases_ != 0 && generation_ != arrival; };
    bool woken = true;
    if (deadline)
        woken = wake_.wait_until(guard, *deadline, granted);
    else
        wake_.wait(guard, granted);
    if (woken)
        --pendingReleases_;
    --waiters_;
    guard.unlock();
    mutex.lock();
    return woken ? 0 : 1;
}

int Condition::signal() {
    {
        std::lock_guard<std::mutex> guard(guard_);
        if (waiters_ <= pendingReleases_)
            return 0;
        ++pendingReleases_;
        ++generation_;
    }
    // Every waiter checks whether it may take the wake-up; those that came after
    // an earlier grant may not.
    wake_.notify_all();
    return 0;
}

int Condition::broadcast() {
    {
        std::lock_guard<std::mutex> guard(guard_);
        if (waiters_ <= pendingReleases_)
            return 0;
        pendingReleases_ = waiters_;
        ++generation_;
    }
    wake_.notify_all();
    return 0;
}

bool Event::set() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!signalled_) {
        signalled_ = true;
        if (autoReset_)
            condition_.notify_one();
        else
            condition_.notify_all();
    }
    return true;
}

bool Event::wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    condition_.wait(lock, [this] { return signalled_; });
    if (autoReset_)
        signalled_ = false;
    return true;
}

} // namespace fennic
