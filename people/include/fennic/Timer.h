// fennic::Timer: a derived class implements onTimeout, which a set timer runs
// on a thread of the process-wide Windows timer queue, once or periodically.
// A handler never overlaps itself (a firing that finds it running is
// skipped), a killed timer never runs it again, and killTimer waits for a
// handler that is running.
#pragma once

#include <fennic/Condition.h>
#include <fennic/Mutex.h>

#include <windows.h>

namespace fennic {

class Timer {
public:
    Timer();
    // The owner calls killTimer first: a timer destroyed while set ends the
    // process.
    virtual ~Timer();
    Timer(const Timer&) = delete;
    Timer& operator=(const Timer&) = delete;

    // 0 when set; -1 for a period of 0, a timer already set or a timer once
    // killed (it never runs again); the negative scheduling result when the
    // queue timer could not be made. The first run comes one period after the
    // call.
    int setTimer(unsigned periodMs, bool repeat);
    int setTimer(unsigned periodMs) { return setTimer(periodMs, true); }

    // Cancels the timer and returns once no handler run is in progress. Must
    // not be called from this timer's own handler; a handler may set or kill
    // other timers.
    void killTimer();

    // Runs on a timer-queue thread, with no timer lock held.
    virtual void onTimeout() = 0;

    // Entry of the queue timers: runs the handler of the timer set under id.
    static void callback(int id);

private:
    struct QueueTimer {
        HANDLE handle = nullptr;
    };

    QueueTimer queueTimer_;
    int id_ = -1;
    int inCallback_ = 0;
    bool killed_ = false;
    Mutex mutex_;
    Condition callbackDone_;
};

} // namespace fennic
