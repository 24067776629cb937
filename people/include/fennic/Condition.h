// fennic::Condition, a condition variable waited on with a fennic::Mutex in
// which a wake-up only reaches threads that were waiting when it was given,
// and fennic::Event, set once and passed by one waiter (auto-reset) or by all.
#pragma once

#include <fennic/Mutex.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace fennic {

class Condition {
public:
    Condition() = default;
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // The caller holds mutex (once); it is released while waiting and held
    // again on return. 0 when woken by signal or broadcast, 1 on time-out.
    int wait(Mutex& mutex, unsigned milliseconds);
    int wait(Mutex& mutex);

    // Wake one / every thread waiting at the time of the call; a thread that
    // starts waiting later is not woken by it. Both return 0.
    int signal();
    int broadcast();

private:
    int waitUntil(Mutex& mutex, const std::chrono::steady_clock::time_point* deadline);

    std::mutex guard_;
    std::condition_variable wake_;
    unsigned waiters_ = 0;
    unsigned pendingReleases_ = 0; // wake-ups granted, not yet taken
    uint64_t generation_ = 0;      // raised by every granting signal/broadcast
};

class Event {
public:
    explicit Event(bool autoReset) : autoReset_(autoReset) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;

    // Setting a set event does nothing. Always true.
    bool set();
    // Returns once the event is set; an auto-reset event is cleared by the
    // waiter that passes. Always true.
    bool wait();

private:
    const bool autoReset_;
    bool signalled_ = false;
    std::mutex mutex_;
    std::condition_variable condition_;
};

} // namespace fennic
