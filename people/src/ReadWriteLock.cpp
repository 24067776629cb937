// fennic::ReadWriteLock: writer-preferring reader/writer lock, on the
// library's own condition, so a thread the process's end stopped inside a
// wait holds up no destructor.
#include <fennic/ReadWriteLock.h>

namespace fennic {

void ReadWriteLock::readLock() {
    ScopedLock hold(&mutex_);
    while (state_ < 0 || waitingWriters_ != 0)
        readersGo_.wait(mutex_);
    ++state_;
}

int ReadWriteLock::writeLock() {
    ScopedLock hold(&mutex_);
    while (state_ != 0) {
        ++waitingWriters_;
        writerGo_.wait(mutex_);
        --waitingWriters_;
    }
    state_ = -1;
    return 0;
}

int ReadWriteLock::unlock() {
    bool wakeWriter = false;
    bool wakeReaders = false;
    {
        ScopedLock hold(&mutex_);
        if (state_ < 0)
            state_ = 0;
        else if (state_ > 0)
            --state_;
        wakeWriter = waitingWriters_ != 0 && state_ == 0;
        wakeReaders = waitingWriters_ == 0;
    }
    if (wakeWriter)
        writerGo_.signal();
    else if (wakeReaders)
        readersGo_.broadcast();
    return 0;
}

} // namespace fennic
