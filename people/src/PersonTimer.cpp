// Person timers: the 100 ms controller, its delta-tick list, and the timers
// with their callback threads.
#include <fennic/person/PersonTimer.h>

#include "PersonLog.h"

#include <algorithm>

namespace fennic::person {

PersonTimerCallback::~PersonTimerCallback() = default;

namespace {

// Frames an operation of a timer or its thread with debug lines
// "(%p) %s - Enter" and "(%p) %s - Exit", both naming the operation and the
// line where the frame is declared.
class EnterExit {
public:
    EnterExit(const char* function, const void* object, const std::string& name,
              int line = __builtin_LINE())
        : function_(function), line_(line), object_(object), name_(name) {
        PERSON_LOG_AT(FennicLogLevel_Debug, line_, function_, "(%p) %s - Enter", object_,
                      name_.c_str());
    }
    ~EnterExit() {
        PERSON_LOG_AT(FennicLogLevel_Debug, line_, function_, "(%p) %s - Exit", object_,
                      name_.c_str());
    }

private:
    const char* function_;
    int line_;
    const void* object_;
    // This is a reference, not a copy, so the string must outlive the frame; every caller here
    // passes a member name_ of the object being framed.
    const std::string& name_;
};

} // namespace

// --- list ---------------------------------------------------------------------

void PersonTimerList::append(PersonTimerNode* node) {
    // A node already in any list is ignored, so a node can never be linked twice.
    if (node->list)
        return;
    node->list = this;
    node->prev = last_;
    node->next = nullptr;
    if (last_)
        last_->next = node;
    else
        first_ = node;
    last_ = node;
    ++count_;
}

void PersonTimerList::insertBefore(PersonTimerNode* node, PersonTimerNode* before) {
    if (node->list)
        return;
    if (!before) {
        append(node);
        return;
    }
    node->list = this;
    node->next = before;
    node->prev = before->prev;
    if (before->prev)
        before->prev->next = node;
    else
        first_ = node;
    before->prev = node;
    ++count_;
}

// A null anchor inserts at the front, and a last anchor appends, so first_ and last_ stay correct.
void PersonTimerList::insertAfter(PersonTimerNode* node, PersonTimerNode* after) {
    if (node->list)
        return;
    if (!after) {
        insertBefore(node, first_);
        return;
    }
    if (!after->next) {
        append(node);
        return;
    }
    insertBefore(node, after->next);
}

void PersonTimerList::remove(PersonTimerNode* node) {
    // A node that belongs to another list, or to none, is left untouched.
    if (node->list != this)
        return;
    if (node->prev)
        node->prev->next = node->next;
    else
        first_ = node->next;
    if (node->next)
        node->next->prev = node->prev;
    else
        last_ = node->prev;
    node->prev = node->next = nullptr;
    node->list = nullptr;
    --count_;
}

void PersonTimerList::clear() {
    while (first_)
        remove(first_);
}

// The list is kept as deltas, with each node's remainingTicks counted after its predecessor. With
// deltas 3,2 (due at 3 and 5), adding 4 skips the 3, leaving 1, then splits the 2 into 1 and 1,
// giving 3,1,1 (due at 3, 4 and 5).
void PersonTimerList::addDue(PersonTimerNode* node, int ticks) {
    if (node->list)
        return;
    for (PersonTimerNode* n = first_; n; n = n->next) {
        // An equal due time gives the node delta 0 right after n, so both fire in the same tick.
        if (n->remainingTicks == ticks) {
            // Due in the same tick: directly after n.
            node->remainingTicks = 0;
            insertAfter(node, n);
            return;
        }
        if (n->remainingTicks > ticks) {
            n->remainingTicks -= ticks;
            node->remainingTicks = ticks;
            insertBefore(node, n);
            return;
        }
        ticks -= n->remainingTicks;
    }
    node->remainingTicks = ticks;
    append(node);
}

void PersonTimerList::removeDue(PersonTimerNode* node) {
    if (node->list != this)
        return;
    // The removed node's delta is folded into its successor, so later nodes keep their absolute
    // due times.
    if (node->next)
        node->next->remainingTicks += node->remainingTicks;
    remove(node);
}

std::vector<PersonTimerNode*> PersonTimerList::tick() {
    std::vector<PersonTimerNode*> due;
    if (!first_)
        return due;
    // Only the head is decremented. Once it reaches 0 it is popped along with every following
    // zero-delta node, which are due in the same tick.
    --first_->remainingTicks;
    while (first_ && first_->remainingTicks <= 0) {
        PersonTimerNode* node = first_;
        removeDue(node);
        due.push_back(node);
    }
    return due;
}

// --- controller -----------------------------------------------------------------

std::shared_ptr<PersonTimerController> PersonTimerController::getInstance() {
    // Released by the library's static destructor at the process's end; a
    // person timer still alive then keeps it.
    static const std::shared_ptr<PersonTimerController> instance(new PersonTimerController);
    return instance;
}

PersonTimerController::PersonTimerController() {
    {
        ScopedLock lock(&lock_);
        // running_ is set before the tick timer starts, so the first onTimeout is not discarded.
        running_ = true;
    }
    setTimer(kTickMs);
}

PersonTimerController::~PersonTimerController() {
    {
        ScopedLock lock(&lock_);
        running_ = false;
    }
    // Outside lock_: killTimer waits for a tick in progress, which takes it.
    killTimer();
    ScopedLock lock(&lock_);
    // This unlinks the remaining nodes without touching their timers.
    list_.clear();
}

void PersonTimerController::add(PersonTimer* timer) {
    ScopedLock lock(&lock_);
    // Called from PersonTimer::restart while that timer's lock_ is held, so locks are always taken
    // timer first and controller second.
    list_.addDue(&timer->node_, timer->periodTicks_);
}

void PersonTimerController::remove(PersonTimer* timer) {
    ScopedLock lock(&lock_);
    list_.removeDue(&timer->node_);
}

void PersonTimerController::onTimeout() {
    ScopedLock lock(&lock_);
    if (!running_)
        return;
    // All due timers are taken out before the repeating ones go back in, so a
    // re-added timer is never met again in the same tick.
    for (PersonTimerNode* node : list_.tick()) {
        PersonTimer* timer = node->timer;
        if (timer->repeat_)
            list_.addDue(node, timer->periodTicks_);
        // The callback runs on the timer's own thread, not under the controller's lock_.
        timer->thread_.wake();
    }
}

// --- timer thread ---------------------------------------------------------------

PersonTimerThread::PersonTimerThread(PersonTimerCallback* callback, PersonTimer* argument,
                                     const std::string& name, bool repeat)
    : thread_("PersonTimer"), callback_(callback), argument_(argument), name_(name),
      repeat_(repeat) {}

PersonTimerThread::~PersonTimerThread() = default;

void PersonTimerThread::launch() {
    const EnterExit frame("fennic::person::PersonTimerThread::launch", this, name_);
    thread_.start(this);
}

// This only clears the stop request; the thread itself is started once, by launch from the timer's
// constructor.
void PersonTimerThread::start() {
    const EnterExit frame("fennic::person::PersonTimerThread::start", this, name_);
    {
        ScopedLock lock(&lock_);
        stopRequested_ = false;
    }
}

// The stop flag is set under lock_. A running thread is woken, and skipWait_ keeps it from waiting
// again, before the join.
void PersonTimerThread::stop() {
    const EnterExit frame("fennic::person::PersonTimerThread::stop", this, name_);
    {
        ScopedLock lock(&lock_);
        stopRequested_ = true;
        if (thread_.isRunning()) {
            wake_.signal();
            skipWait_ = true;
        }
    }
    thread_.join();
}

void PersonTimerThread::wake() {
    wake_.signal();
}

// If skipWait_ is already set on entry, the thread exits without waiting or calling back.
// Otherwise it waits for a wake, calls back outside lock_, and for a non-repeating timer stops
// after the first callback.
void PersonTimerThread::run() {
    const EnterExit frame("fennic::person::PersonTimerThread::run", this, name_);
    lock_.lock();
    if (skipWait_) {
        skipWait_ = false;
    } else {
        wake_.wait(lock_);
        while (callback_ && !stopRequested_) {
            lock_.unlock();
            callback_->onTimer(argument_);
            lock_.lock();
            if (!repeat_) {
                stopRequested_ = true;
                break;
            }
            if (!skipWait_)
                wake_.wait(lock_);
        }
    }
    lock_.unlock();
}

// --- timer ----------------------------------------------------------------------

int PersonTimer::ticksFor(int periodMs) {
    // The period is rounded to 100 ms ticks, with remainders of exactly 50 rounded down: 250 gives
    // 2, 260 gives 3, 151 gives 2. The result is never below 1, so 0 or negative periods give one
    // tick.
    const int ticks = periodMs / 100 + (periodMs % 100 > 50 ? 1 : 0);
    return std::max(1, ticks);
}

// Holding the controller keeps the singleton alive. The constructor launches the thread but does
// not schedule the timer; nothing fires until restart adds it to the controller.
PersonTimer::PersonTimer(PersonTimerCallback* callback, int periodMs, bool repeat, std::string name)
    : periodMs_(periodMs), periodTicks_(ticksFor(periodMs)), repeat_(repeat),
      name_(std::move(name)), thread_(callback, this, name_, repeat), callback_(callback),
      controller_(PersonTimerController::getInstance()) {
    const EnterExit frame("fennic::person::PersonTimer::PersonTimer", this, name_);
    node_.timer = this;
    thread_.launch();
}

PersonTimer::~PersonTimer() {
    const EnterExit frame("fennic::person::PersonTimer::~PersonTimer", this, name_);
    {
        ScopedLock lock(&lock_);
        active_ = false;
        // destroyed_ makes any later restart a no-op, so a dying timer cannot be put back on the
        // controller's list.
        destroyed_ = true;
        controller_->remove(this);
    }
    // Joined outside lock_, so that a callback still running may ask its timer
    // whether it is active without blocking for good.
    thread_.stop();
}

void PersonTimer::restart(int periodMs) {
    const EnterExit frame("fennic::person::PersonTimer::restart", this, name_);
    {
        ScopedLock lock(&lock_);
        if (!destroyed_) {
            controller_->remove(this);
            // A period of 0 or less keeps the previous period; the ticks are recomputed either
            // way.
            if (periodMs > 0)
                periodMs_ = periodMs;
            periodTicks_ = ticksFor(periodMs_);
            thread_.start();
            controller_->add(this);
            active_ = true;
        }
    }
}

// This only takes the timer off the schedule; its thread stays alive, waiting for a wake that no
// longer comes.
void PersonTimer::stop() {
    const EnterExit frame("fennic::person::PersonTimer::stop", this, name_);
    {
        ScopedLock lock(&lock_);
        active_ = false;
        controller_->remove(this);
    }
}

bool PersonTimer::isActive() {
    const EnterExit frame("fennic::person::PersonTimer::isActive", this, name_);
    ScopedLock lock(&lock_);
    return active_;
}

// The new timer copies the old one's callback, repeat flag and name, and is scheduled before the
// old one is deleted. The old destructor joins its thread, and the slot is updated last. A null
// slot content leaves everything unchanged.
void replacePersonTimer(PersonTimer** slot, int periodMs) {
    PersonTimer* old = *slot;
    if (!old)
        return;
    auto* fresh = new PersonTimer(old->getCallback(), periodMs, old->isRepeating(), old->getName());
    fresh->restart(periodMs);
    delete old;
    *slot = fresh;
}

} // namespace fennic::person
