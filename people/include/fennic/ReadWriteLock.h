// fennic::ReadWriteLock: a reader/writer lock that prefers writers and is not
// re-entrant, with scoped ReadLock and WriteLock guards.
#pragma once

#include <fennic/Condition.h>
#include <fennic/Mutex.h>

namespace fennic {

class ReadWriteLock {
public:
    ReadWriteLock() = default;
    ReadWriteLock(const ReadWriteLock&) = delete;
    ReadWriteLock& operator=(const ReadWriteLock&) = delete;

    // Waits while a writer holds the lock or any writer waits for it.
    void readLock();
    // Waits until no reader and no writer holds it. Returns 0.
    int writeLock();
    // Ends either kind of hold. Returns 0.
    int unlock();

private:
    Mutex mutex_;
    int state_ = 0; // 0 free, n readers, -1 a writer
    Condition readersGo_;
    unsigned waitingWriters_ = 0;
    Condition writerGo_;
};

class ReadLock {
public:
    explicit ReadLock(ReadWriteLock* lock) : lock_(lock) { lock_->readLock(); }
    explicit ReadLock(ReadWriteLock& lock) : ReadLock(&lock) {}
    ~ReadLock() { lock_->unlock(); }
    ReadLock(const ReadLock&) = delete;
    ReadLock& operator=(const ReadLock&) = delete;

private:
    ReadWriteLock* lock_;
};

class WriteLock {
public:
    explicit WriteLock(ReadWriteLock* lock) : lock_(lock) { lock_->writeLock(); }
    explicit WriteLock(ReadWriteLock& lock) : WriteLock(&lock) {}
    ~WriteLock() { lock_->unlock(); }
    WriteLock(const WriteLock&) = delete;
    WriteLock& operator=(const WriteLock&) = delete;

private:
    ReadWriteLock* lock_;
};

} // namespace fennic
