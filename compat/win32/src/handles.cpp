// The handle table, futex waits and WaitForSingleObject/MultipleObjects.
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <linux/futex.h>
#include <csignal>
#include <mutex>
#include <sys/syscall.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "internal/futex.h"
#include "internal/object.h"
#include "internal/process_end.h"

namespace win32 {

// ---- futexes -------------------------------------------------------------

static timespec relative(int64_t nanos) {
    // Splits a nanosecond count into whole seconds and the remainder. For example, 2500000000
    // gives {2, 500000000}.
    return timespec{time_t(nanos / 1000000000), long(nanos % 1000000000)};
}

// After a futex wait. ThreadSanitizer holds a signal that arrives while a
// thread is outside the C library until the thread next calls into it, and
// a futex wait is a bare system call, which the signal of the process's end
// restarts: the end wakes such a waiter instead, and the waiter asks the C
// library for its signal mask, so that a handler held for it runs now.
static void afterWait() {
#if defined(__SANITIZE_THREAD__)
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
#endif
}

void futexWait(std::atomic<uint32_t>* word, uint32_t expected, int64_t nanos) {
    timespec timeout = relative(nanos);
    // The word and expected value are noted just before the system call and cleared just after it,
    // so the note covers only the time the thread may sit in the wait.
    noteWait(word, expected, nanos);
    // FUTEX_WAIT takes a relative timeout, or no timeout when nanos is negative. It returns at
    // once if the word no longer holds `expected`, so a change made after the caller's load is not
    // slept through. The result is ignored because every caller loops and checks again.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected,
            nanos < 0 ? nullptr : &timeout, nullptr, 0);
    noteWait(nullptr, 0, 0);
    afterWait();
}

void futexWakeAll(std::atomic<uint32_t>* word) {
    // INT_MAX wakes every thread waiting on the word, not just one.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, INT_MAX, nullptr, nullptr, 0);
}

// Waits until any word differs from its matching entry in `expected` or the time runs out. The two
// spans are read in parallel, index by index.
void futexWaitAny(std::span<std::atomic<uint32_t>* const> words, std::span<const uint32_t> expected,
                  int64_t nanos) {
    // With nothing to wait on this is a plain sleep. An unlimited wait (negative nanos) becomes 1
    // ms so that the caller's loop polls again.
    if (words.empty()) {
        if (nanos < 0)
            nanos = 1000000;
        timespec pause = relative(nanos);
        nanosleep(&pause, nullptr);
        return;
    }
    if (words.size() == 1)
        return futexWait(words[0], expected[0], nanos);
#ifdef SYS_futex_waitv
    // Set after the first ENOSYS, so later calls skip the vector wait and go straight to the
    // fallback.
    static std::atomic<bool> unsupported{false};
    if (!unsupported.load(std::memory_order_relaxed)) {
        std::vector<futex_waitv> waiters(words.size());
        for (size_t i = 0; i < words.size(); ++i) {
            waiters[i] =
                futex_waitv{expected[i], reinterpret_cast<uintptr_t>(words[i]), FUTEX_32, 0};
        }
        timespec at;
        // futex_waitv wants an absolute time on the given clock, so the timeout becomes now plus
        // nanos. For example, now 5.9 s plus 200 ms gives total 6100000000, which is {6,
        // 100000000}.
        if (nanos >= 0) {
            clock_gettime(CLOCK_MONOTONIC, &at);
            int64_t total = int64_t(at.tv_sec) * 1000000000 + at.tv_nsec + nanos;
            at = relative(total);
        }
        long result = syscall(SYS_futex_waitv, waiters.data(), unsigned(waiters.size()), 0u,
                              nanos < 0 ? nullptr : &at, CLOCK_MONOTONIC);
        afterWait();
        // Any result except ENOSYS, including a timeout or a word that already changed, returns to
        // the caller, which checks its objects again.
        if (result >= 0 || errno != ENOSYS)
            return;
        unsupported.store(true, std::memory_order_relaxed);
    }
#endif
    // No vector wait: sleep on the first word in short slices.
    int64_t slice = 2000000;
    // Only the first word is watched, for at most 2 ms, so a change on another word is noticed on
    // the caller's next pass.
    futexWait(words[0], expected[0], nanos < 0 ? slice : std::min(nanos, slice));
}

// ---- waiting -------------------------------------------------------------

Waitable::Taken Waitable::waitAlone(const Deadline& deadline) {
    for (;;) {
        std::atomic<uint32_t>* word = wakeWord();
        // The word is read before tryTake. A signal that lands between the take attempt and the
        // wait then changes the word, and the futex wait returns at once instead of sleeping.
        uint32_t seen = word ? word->load() : 0;
        Taken taken = tryTake();
        if (taken != Taken::No)
            return taken;
        // The deadline is checked only after a take attempt, so a zero timeout still tries once.
        if (deadline.passed())
            return Taken::No;
        int64_t left = deadline.remaining();
        // Objects that are polled or have no wake word may change without touching a word, so
        // their waits are cut into slices of at most 2 ms. A negative `left` means no limit.
        if (polled() || !word)
            left = left < 0 ? 2000000 : std::min<int64_t>(left, 2000000);
        if (word) {
            futexWait(word, seen, left);
        } else {
            std::span<std::atomic<uint32_t>* const> none;
            futexWaitAny(none, {}, left);
        }
    }
}

DWORD waitForObjects(std::span<Waitable* const> objects, bool waitAll, DWORD milliseconds) {
    if (objects.empty() || objects.size() > MAXIMUM_WAIT_OBJECTS) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    Deadline deadline = Deadline::after(milliseconds);
    std::vector<std::atomic<uint32_t>*> words;
    std::vector<uint32_t> seen;
    // Declared outside the loop. Once any object needs polling, every later wait in this call is
    // sliced.
    bool poll = false;
    for (;;) {
        words.clear();
        seen.clear();
        for (Waitable* object : objects) {
            // Words are read before any tryTake, for the same reason as in waitAlone.
            if (auto* word = object->wakeWord()) {
                words.push_back(word);
                seen.push_back(word->load());
            }
            poll = poll || object->polled() || !object->wakeWord();
        }
        if (!waitAll) {
            // Objects are tried in order, so the lowest ready index wins and is added to
            // WAIT_OBJECT_0 or WAIT_ABANDONED_0.
            for (size_t i = 0; i < objects.size(); ++i) {
                switch (objects[i]->tryTake()) {
                case Waitable::Taken::Yes:
                    return WAIT_OBJECT_0 + DWORD(i);
                case Waitable::Taken::Abandoned:
                    return WAIT_ABANDONED_0 + DWORD(i);
                case Waitable::Taken::No:
                    break;
                }
            }
        } else {
            size_t taken = 0;
            bool abandoned = false;
            // Takes objects in order and stops at the first that is not ready. Abandoned counts as
            // taken.
            for (; taken < objects.size(); ++taken) {
                Waitable::Taken result = objects[taken]->tryTake();
                if (result == Waitable::Taken::No)
                    break;
                abandoned = abandoned || result == Waitable::Taken::Abandoned;
            }
            if (taken == objects.size())
                return abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
            // Gives back what was taken, in reverse, so nothing stays held when the set is not
            // complete. For example, with three objects where the third is not ready, taken is 2,
            // and objects 1 and 0 are given back.
            while (taken > 0)
                objects[--taken]->giveBack();
        }
        if (deadline.passed())
            return WAIT_TIMEOUT;
        int64_t left = deadline.remaining();
        if (poll)
            left = left < 0 ? 2000000 : std::min<int64_t>(left, 2000000);
        futexWaitAny(words, seen, left);
    }
}

// ---- events --------------------------------------------------------------

Event::Event(bool manualReset, bool initiallySignalled) : state_(&own_) {
    // An event made this way uses its own state. The other constructor points at a State owned
    // elsewhere and holds keepAlive so that memory lives as long as the event.
    own_.manualReset = manualReset ? 1 : 0;
    own_.signalled.store(initiallySignalled ? 1 : 0);
}

Event::Event(State* state, std::shared_ptr<void> keepAlive)
    : state_(state), keepAlive_(std::move(keepAlive)) {}

void Event::set() {
    // `signalled` is stored before `seq` changes, so a waiter woken by the change sees the event
    // set when it tries to take it.
    state_->signalled.store(1);
    state_->seq.fetch_add(1);
    futexWakeAll(&state_->seq);
}

void Event::reset() {
    // Does not touch `seq` or wake anyone, since no waiter waits for an event to become unset.
    state_->signalled.store(0);
}

bool Event::isSet() const {
    return state_->signalled.load() != 0;
}

Waitable::Taken Event::tryTake() {
    // A manual-reset event stays signalled when taken, so every waiter passes. The
    // compare-exchange below lets only one waiter consume a single set of an auto-reset event.
    if (state_->manualReset)
        return state_->signalled.load() ? Taken::Yes : Taken::No;
    uint32_t expected = 1;
    return state_->signalled.compare_exchange_strong(expected, 0) ? Taken::Yes : Taken::No;
}

void Event::giveBack() {
    // Only an auto-reset take cleared the state, so only that case is restored. set also wakes the
    // other waiters.
    if (!state_->manualReset)
        set();
}

// ---- the handle table ----------------------------------------------------

namespace {

struct HandleTable {
    KeptLock lock;
    // Holds shared_ptrs, so a lookup returns a reference that keeps the object alive after its
    // handle is removed.
    std::unordered_map<uintptr_t, std::shared_ptr<Object>> entries;
    uintptr_t next = 0x1000;
};

HandleTable& table() {
    static HandleTable* instance = new HandleTable; // outlives every static destructor
    return *instance;
}

// These pseudo-handle values are resolved before any table lookup and are never stored in the
// table.
constexpr uintptr_t kCurrentProcess = uintptr_t(-1);
constexpr uintptr_t kCurrentThread = uintptr_t(-2);

} // namespace

HANDLE insertHandle(std::shared_ptr<Object> object) {
    HandleTable& t = table();
    std::lock_guard guard(t.lock);
    uintptr_t value;
    // Values go up by 4 and wrap to 0x1000 before 0x7ffffff0, skipping any value still in use. For
    // example, a `next` of 0x7fffffec is handed out, and then `next` returns to 0x1000.
    do {
        value = t.next;
        t.next += 4;
        if (t.next >= 0x7ffffff0)
            t.next = 0x1000;
    } while (t.entries.count(value));
    t.entries.emplace(value, std::move(object));
    return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> objectFromHandle(HANDLE handle) {
    uintptr_t value = reinterpret_cast<uintptr_t>(handle);
    // A handle that is neither a pseudo handle nor in the table sets ERROR_INVALID_HANDLE and
    // yields null.
    if (value == kCurrentProcess)
        return currentProcessObject();
    if (value == kCurrentThread)
        return currentThreadObject();
    HandleTable& t = table();
    std::lock_guard guard(t.lock);
    auto found = t.entries.find(value);
    if (found == t.entries.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return found->second;
}

bool removeHandle(HANDLE handle) {
    // Declared before the guard, so it is destroyed after the guard unlocks. The object's
    // destructor therefore runs without the table lock held.
    std::shared_ptr<Object> object; // released outside the lock
    HandleTable& t = table();
    std::lock_guard guard(t.lock);
    auto found = t.entries.find(reinterpret_cast<uintptr_t>(handle));
    if (found == t.entries.end())
        return false;
    object = std::move(found->second);
    t.entries.erase(found);
    return true;
}

} // namespace win32

using namespace win32;

BOOL WINAPI CloseHandle(HANDLE object) {
    uintptr_t value = reinterpret_cast<uintptr_t>(object);
    // Closing a pseudo handle succeeds and changes nothing.
    if (value == uintptr_t(-1) || value == uintptr_t(-2))
        return TRUE;
    auto found = objectFromHandle(object);
    // Objects that are not plain handles cannot be closed here. removeHandle also fails if another
    // thread removed the entry after the lookup.
    if (!found || !found->plainHandle() || !removeHandle(object)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

BOOL WINAPI DuplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess,
                            LPHANDLE target, DWORD, BOOL, DWORD options) {
    // Only within this process: other processes' handle tables are theirs.
    if (sourceProcess != GetCurrentProcess() || targetProcess != GetCurrentProcess()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    auto object = objectFromHandle(source);
    if (!object || !object->plainHandle()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    // The new value maps to the same object, so both handles share it. Access and inherit
    // arguments are ignored. With a null target no handle is made, but DUPLICATE_CLOSE_SOURCE
    // still closes the source.
    if (target)
        *target = insertHandle(object);
    if (options & DUPLICATE_CLOSE_SOURCE)
        CloseHandle(source);
    return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds) {
    return WaitForMultipleObjects(1, &object, FALSE, milliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll,
                                    DWORD milliseconds) {
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    // `held` keeps each object alive for the whole wait even if its handle is closed meanwhile.
    // `objects` gives waitForObjects plain pointers.
    std::vector<std::shared_ptr<Waitable>> held;
    std::vector<Waitable*> objects;
    for (DWORD i = 0; i < count; ++i) {
        // Any handle that yields no Waitable fails the whole call before anything is waited on.
        auto object = objectFromHandleAs<Waitable>(handles[i]);
        if (!object)
            return WAIT_FAILED;
        objects.push_back(object.get());
        held.push_back(std::move(object));
    }
    // A single object takes the waitAlone path. Any other count goes to waitForObjects.
    if (count == 1) {
        switch (objects[0]->waitAlone(Deadline::after(milliseconds))) {
        case Waitable::Taken::Yes:
            return WAIT_OBJECT_0;
        case Waitable::Taken::Abandoned:
            return WAIT_ABANDONED_0;
        case Waitable::Taken::No:
            return WAIT_TIMEOUT;
        }
    }
    return waitForObjects(objects, waitAll, milliseconds);
}

// This pseudo handle value is the one CloseHandle and objectFromHandle treat as the current
// process.
HANDLE WINAPI GetCurrentProcess(void) {
    return reinterpret_cast<HANDLE>(uintptr_t(-1));
}
HANDLE WINAPI GetCurrentThread(void) {
    return reinterpret_cast<HANDLE>(uintptr_t(-2));
}
