// fennic::Condition, a condition variable waited on with a fennic::Mutex in
// which a wake-up only reaches threads that were waiting when it was given,
// and fennic::Event, set once and passed by one waiter (auto-reset) or by all.
// Both are built on the system's kernel objects (a semaphore counts the
// wake-ups), so neither waits for its waiters when it goes: a thread that
// the process's end stopped inside a wait does not hold up the clean-up.
#pragma once

#include <fennic/Mutex.h>

namespace fennic {

class Condition {
public:
    Condition();
    ~Condition();
    Condition(const Condition&) = delete;
    Condition& operator=(const Condition&) = delete;

    // The caller holds mutex (once); it is released while waiting and held
    // again on return. 0 when woken by signal or broadcast, 1 on time-out.
    int wait(Mutex& mutex, unsigned milliseconds);
    // A wait "without a time limit": 0x7FFFFFFF ms (about 24.8 days), as
    // every such wait sits in a loop that checks its condition again.
    int wait(Mutex& mutex);

    // Wake one / every thread waiting at the time of the call; a thread that
    // starts waiting later is not woken by it. Both return 0.
    int signal();
    int broadcast();

private:
    struct Record; // the semaphore, its guard and the counters
    Record* record_;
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
    Mutex mutex_;
    Condition condition_;
};

} // namespace fennic
