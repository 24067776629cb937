// Person timers: a PersonTimer calls its callback once or periodically, on a
// thread of its own, with a resolution of 100 ms. One PersonTimerController
// ticks every 100 ms and keeps the running timers in a list ordered by due
// time, each entry holding its distance in ticks from the entry before it;
// a timer that falls due has its thread woken, never runs on the tick thread.
#pragma once

#include <fennic/Condition.h>
#include <fennic/Mutex.h>
#include <fennic/Thread.h>
#include <fennic/Timer.h>

#include <memory>
#include <string>
#include <vector>

namespace fennic::person {

class PersonTimer;
class PersonTimerList;

class PersonTimerCallback {
public:
    virtual void onTimer(PersonTimer* timer) = 0;
    virtual ~PersonTimerCallback();
};

struct PersonTimerNode {
    PersonTimerNode* prev = nullptr;
    PersonTimerNode* next = nullptr;
    PersonTimerList* list = nullptr;
    PersonTimer* timer = nullptr;
    int remainingTicks = 0; // distance from the previous entry while listed
};

// Intrusive doubly linked list of timer nodes, and the delta-tick operations
// the controller performs on it (under its lock).
class PersonTimerList {
public:
    PersonTimerList() = default;
    ~PersonTimerList() { clear(); }
    PersonTimerList(const PersonTimerList&) = delete;
    PersonTimerList& operator=(const PersonTimerList&) = delete;

    // Link operations; each ignores a node that already belongs to a list.
    void append(PersonTimerNode* node);
    void insertBefore(PersonTimerNode* node, PersonTimerNode* before); // null: append
    void insertAfter(PersonTimerNode* node, PersonTimerNode* after);   // null: make first
    // Ignored unless the node belongs to this list.
    void remove(PersonTimerNode* node);
    void clear();

    PersonTimerNode* first() const { return first_; }
    PersonTimerNode* last() const { return last_; }
    unsigned count() const { return count_; }

    // Inserts the node to fall due `ticks` ticks from now; when an entry is due
    // in the same tick, directly after the first such entry.
    void addDue(PersonTimerNode* node, int ticks);
    // Takes the node out, handing its distance on to its successor.
    void removeDue(PersonTimerNode* node);
    // One tick: counts the first entry down and takes out every entry now due,
    // in order.
    std::vector<PersonTimerNode*> tick();

private:
    PersonTimerNode* first_ = nullptr;
    PersonTimerNode* last_ = nullptr;
    unsigned count_ = 0;
};

class PersonTimerController : public Timer {
public:
    static constexpr unsigned kTickMs = 100;

    // The one controller of the process, made at the first call and kept until
    // the process ends.
    static std::shared_ptr<PersonTimerController> getInstance();
    ~PersonTimerController() override;

    void add(PersonTimer* timer);
    void remove(PersonTimer* timer);

    void onTimeout() override;

private:
    PersonTimerController();

    bool running_ = false;
    Mutex lock_;
    PersonTimerList list_;
};

// The thread on which one timer's callback runs.
class PersonTimerThread : public Runnable {
public:
    PersonTimerThread(PersonTimerCallback* callback, PersonTimer* argument, const std::string& name,
                      bool repeat);
    ~PersonTimerThread() override;

    // Starts the thread, which waits to be woken.
    void launch();
    // Clears a stop request; does not start a new thread.
    void start();
    // Ends the thread (after a running callback) and joins it.
    void stop();
    // Wakes the thread for one callback; lost while the callback runs.
    void wake();
    void run() override;

private:
    Mutex lock_;
    Condition wake_;
    Thread thread_;
    PersonTimerCallback* callback_;
    PersonTimer* argument_;
    std::string name_;
    bool stopRequested_ = false;
    bool repeat_;
    bool skipWait_ = false;
};

class PersonTimer {
public:
    // The callback is not owned and must outlive the timer. The timer does not
    // run until restart.
    PersonTimer(PersonTimerCallback* callback, int periodMs, bool repeat, std::string name);
    // Stops the timer for good and ends its thread (after a running callback:
    // never destroy a timer from its own callback).
    virtual ~PersonTimer();
    PersonTimer(const PersonTimer&) = delete;
    PersonTimer& operator=(const PersonTimer&) = delete;

    // Starts or restarts the timer; a period above 0 replaces the current one.
    void restart(int periodMs);
    // Takes the timer out of the controller; restart runs it again.
    void stop();
    bool isActive();

    const std::string& getName() const { return name_; }
    PersonTimerCallback* getCallback() const { return callback_; }
    bool isRepeating() const { return repeat_; }

    // Ticks of a period: rounded to the nearest 100 ms, at least one.
    static int ticksFor(int periodMs);

private:
    friend class PersonTimerController;

    int periodMs_;
    int periodTicks_;
    const bool repeat_;
    bool active_ = false;
    bool destroyed_ = false;
    const std::string name_;
    PersonTimerThread thread_;
    PersonTimerCallback* const callback_;
    PersonTimerNode node_;
    std::shared_ptr<PersonTimerController> controller_;
    Mutex lock_;
};

// Replaces the timer in the slot by a new one with the same callback, repeat
// flag and name and the given period, started; an empty slot is left alone.
void replacePersonTimer(PersonTimer** slot, int periodMs);

} // namespace fennic::person
