// Kernel objects, the process's handle table and waiting, for every area of
// the library that hands out handles (threads, sync objects, processes,
// registry keys, and whatever else needs a HANDLE).
//
// An area derives its object from Object (or Waitable when one can wait on
// it), puts it in the table with insertHandle and finds it again with
// objectFromHandleAs<T>. CloseHandle drops the table's reference; the object
// dies with its last reference.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include <windows.h>

#include "clock.h"

namespace win32 {

class Object {
public:
    virtual ~Object() = default;
    // False for objects only their own function closes (a directory search
    // ends with FindClose): CloseHandle and DuplicateHandle refuse them.
    virtual bool plainHandle() const { return true; }
};

// An object WaitForSingleObject and friends accept.
class Waitable : public Object {
public:
    enum class Taken { No, Yes, Abandoned };

    // Takes the object when it is signalled, consuming what the type
    // consumes (a mutex's ownership, an auto-reset event, a semaphore count).
    virtual Taken tryTake() = 0;
    // Undoes a tryTake (a wait for all objects that could not take all).
    virtual void giveBack() {}
    // A word that changes, with a futex wake, whenever the object may have
    // become signalled; waiters sleep on it. May be null when polled().
    virtual std::atomic<uint32_t>* wakeWord() = 0;
    // True when the object can become signalled without its wake word
    // changing (an owner dying, a process ending): waiters poll it.
    virtual bool polled() const { return false; }
    // Waits for this object alone; the default sleeps on the wake word.
    virtual Taken waitAlone(const Deadline& deadline);
};

// An event; others in the library use it to make their own states waitable
// (a message queue that is not empty, for instance).
class Event : public Waitable {
public:
    struct State {
        std::atomic<uint32_t> seq{0};
        std::atomic<uint32_t> signalled{0};
        uint32_t manualReset = 0;
    };
    // An event of this process only.
    Event(bool manualReset, bool initiallySignalled);
    // An event in shared memory that `keepAlive` keeps mapped.
    Event(State* state, std::shared_ptr<void> keepAlive);

    void set();
    void reset();
    bool isSet() const;

    Taken tryTake() override;
    void giveBack() override;
    std::atomic<uint32_t>* wakeWord() override { return &state_->seq; }

private:
    State own_;
    State* state_;
    std::shared_ptr<void> keepAlive_;
};

// Handles. insertHandle never fails; lookups set ERROR_INVALID_HANDLE and
// return null for handles that are not open or name another kind of object.
HANDLE insertHandle(std::shared_ptr<Object> object);
std::shared_ptr<Object> objectFromHandle(HANDLE handle);
template <class T> std::shared_ptr<T> objectFromHandleAs(HANDLE handle) {
    auto object = std::dynamic_pointer_cast<T>(objectFromHandle(handle));
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}
bool removeHandle(HANDLE handle);

// The objects behind the pseudo-handles (threads.cpp, processes.cpp).
std::shared_ptr<Object> currentThreadObject();
std::shared_ptr<Object> currentProcessObject();

// WaitForMultipleObjects on objects; returns what it returns.
DWORD waitForObjects(std::span<Waitable* const> objects, bool waitAll, DWORD milliseconds);

} // namespace win32
